// The Windows side of sync.h: the slim reader/writer lock and the condition variable, which wait
// within the process.

#include <algorithm>
#include <chrono>
#include <new>

#include "platform/sync.h"
#include "platform/windows_api.h"

namespace converter::platform {

namespace {

SRWLOCK* native(unsigned char* storage) noexcept {
  // m_storage is declared as bytes, so std::launder is needed to reach the SRWLOCK the constructor
  // made there.
  return std::launder(reinterpret_cast<SRWLOCK*>(storage));
}
CONDITION_VARIABLE* native_condition(unsigned char* storage) noexcept {
  return std::launder(reinterpret_cast<CONDITION_VARIABLE*>(storage));
}

}  // namespace

// A system type too large or too strictly aligned for m_storage stops the build here.
static_assert(sizeof(SRWLOCK) <= sizeof(Mutex) && alignof(SRWLOCK) <= alignof(Mutex));
static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(Condition) &&
              alignof(CONDITION_VARIABLE) <= alignof(Condition));

Mutex::Mutex() noexcept {
  ::InitializeSRWLock(new (m_storage) SRWLOCK);
}
Mutex::~Mutex() = default;  // an SRWLOCK holds nothing to free
void Mutex::lock() noexcept {
  ::AcquireSRWLockExclusive(native(m_storage));
}
// Never blocks; also gives false when the calling thread itself holds the lock.
bool Mutex::try_lock() noexcept {
  return ::TryAcquireSRWLockExclusive(native(m_storage)) != 0;
}
void Mutex::unlock() noexcept {
  ::ReleaseSRWLockExclusive(native(m_storage));
}

Condition::Condition() noexcept {
  ::InitializeConditionVariable(new (m_storage) CONDITION_VARIABLE);
}
// Windows has no call that destroys a CONDITION_VARIABLE.
Condition::~Condition() = default;
// The closing 0 says the lock is held exclusively, as lock() takes it; `lock` still owns it on
// return.
void Condition::wait(std::unique_lock<Mutex>& lock) noexcept {
  ::SleepConditionVariableSRW(native_condition(m_storage), native(lock.mutex()->m_storage),
                              INFINITE, 0);
}
void Condition::wait_for(std::unique_lock<Mutex>& lock, std::chrono::microseconds most) noexcept {
  // Rounded up, so 1500 microseconds become 2 ms; zero or less becomes 1 ms.
  const auto milliseconds = std::max<std::chrono::milliseconds::rep>(
      1, std::chrono::ceil<std::chrono::milliseconds>(most).count());
  ::SleepConditionVariableSRW(native_condition(m_storage), native(lock.mutex()->m_storage),
                              static_cast<DWORD>(milliseconds), 0);
}
// A wake-up with no waiter is not kept, so waiters must test state changed under the mutex.
void Condition::notify_one() noexcept {
  ::WakeConditionVariable(native_condition(m_storage));
}
void Condition::notify_all() noexcept {
  ::WakeAllConditionVariable(native_condition(m_storage));
}

}  // namespace converter::platform
