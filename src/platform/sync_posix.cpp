// The POSIX side of sync.h: the C++ library's mutex and condition variable.

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

#include "platform/sync.h"

namespace converter::platform {

namespace {

std::mutex& native(unsigned char* storage) noexcept {
  return *std::launder(reinterpret_cast<std::mutex*>(storage));
}
std::condition_variable& native_condition(unsigned char* storage) noexcept {
  return *std::launder(reinterpret_cast<std::condition_variable*>(storage));
}

}  // namespace

static_assert(sizeof(std::mutex) <= sizeof(Mutex) && alignof(std::mutex) <= alignof(Mutex));
static_assert(sizeof(std::condition_variable) <= sizeof(Condition) &&
              alignof(std::condition_variable) <= alignof(Condition));

Mutex::Mutex() noexcept {
  new (m_storage) std::mutex();
}
Mutex::~Mutex() {
  native(m_storage).~mutex();
}
void Mutex::lock() noexcept {
  // Fails only on a deadlock the program would have made itself.
  try {
    native(m_storage).lock();
  } catch (...) {
    std::terminate();
  }
}
bool Mutex::try_lock() noexcept {
  return native(m_storage).try_lock();
}
void Mutex::unlock() noexcept {
  native(m_storage).unlock();
}

Condition::Condition() noexcept {
  new (m_storage) std::condition_variable();
}
Condition::~Condition() {
  native_condition(m_storage).~condition_variable();
}
void Condition::wait(std::unique_lock<Mutex>& lock) noexcept {
  // The lock is handed over as the C++ library's own for the wait, and back.
  std::unique_lock<std::mutex> own(native(lock.mutex()->m_storage), std::adopt_lock);
  native_condition(m_storage).wait(own);
  own.release();
}
void Condition::wait_for(std::unique_lock<Mutex>& lock, std::chrono::microseconds most) noexcept {
  std::unique_lock<std::mutex> own(native(lock.mutex()->m_storage), std::adopt_lock);
  native_condition(m_storage).wait_for(own, most);
  own.release();
}
void Condition::notify_one() noexcept {
  native_condition(m_storage).notify_one();
}
void Condition::notify_all() noexcept {
  native_condition(m_storage).notify_all();
}

}  // namespace converter::platform
