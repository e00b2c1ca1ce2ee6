// The Windows side of system.h: the local time and the processors the process may use.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

#include "platform/system.h"
#include "platform/windows_api.h"

namespace converter::platform {

std::size_t usable_cores() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::tm local_time(std::time_t time) noexcept {
  // The system's time zone, not the C runtime's, which follows a TZ variable when one is set.
  std::int64_t ticks = (static_cast<std::int64_t>(time) + 11644473600LL) * 10000000LL;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc_fields{};
  SYSTEMTIME local{};
  std::tm result{};
  if (!::FileTimeToSystemTime(&utc, &utc_fields) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc_fields, &local)) {
    ::localtime_s(&result, &time);
    return result;
  }
  result.tm_year = local.wYear - 1900;
  result.tm_mon = local.wMonth - 1;
  result.tm_mday = local.wDay;
  result.tm_hour = local.wHour;
  result.tm_min = local.wMinute;
  result.tm_sec = local.wSecond;
  result.tm_wday = local.wDayOfWeek;
  result.tm_isdst = -1;
  return result;
}

}  // namespace converter::platform
