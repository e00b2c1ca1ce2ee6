// The waits before trying again and the errors that call for them (retry.h).

#include "platform/retry.h"

namespace converter::platform {

namespace {

constexpr int k_retries = 7;
constexpr std::chrono::milliseconds k_first_wait{10};

constexpr unsigned long k_access_denied = 5;       // ERROR_ACCESS_DENIED
constexpr unsigned long k_sharing_violation = 32;  // ERROR_SHARING_VIOLATION
constexpr unsigned long k_lock_violation = 33;     // ERROR_LOCK_VIOLATION

}  // namespace

std::optional<std::chrono::milliseconds> wait_before_retry(int failures) noexcept {
  if (failures < 1 || failures > k_retries) return std::nullopt;
  return k_first_wait * (1 << (failures - 1));
}

bool may_be_held_briefly(unsigned long code) noexcept {
  return code == k_access_denied || source_may_be_held_briefly(code);
}

bool source_may_be_held_briefly(unsigned long code) noexcept {
  return code == k_sharing_violation || code == k_lock_violation;
}

}  // namespace converter::platform
