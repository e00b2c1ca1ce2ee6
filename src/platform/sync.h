#pragma once

// Locks and waits between the run's threads, as each system does them best: on POSIX the C++
// library's mutex and condition variable; on Windows the system's slim reader/writer lock and
// condition variable, which wait within the process. The C++ library of the Windows build makes
// its mutex and condition variable of kernel events and semaphores: a system call for every wait
// and wake-up, and under Wine a round trip to its server each.

#include <chrono>
#include <cstddef>
#include <mutex>

namespace converter::platform {

// A mutex (Lockable: std::lock_guard and std::unique_lock take it). Not recursive.
class Mutex {
 public:
  Mutex() noexcept;
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() noexcept;
  bool try_lock() noexcept;
  void unlock() noexcept;

 private:
  friend class Condition;
  // The system's lock, made in place: std::mutex on POSIX, an SRWLOCK on Windows.
  alignas(std::max_align_t) unsigned char m_storage[64];
};

// A condition variable waited on with a Mutex held by a std::unique_lock.
class Condition {
 public:
  Condition() noexcept;
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Gives up the lock until woken (or woken spuriously), then takes it again.
  void wait(std::unique_lock<Mutex>& lock) noexcept;
  // Waits until `ready()` holds, tested with the lock held.
  template <typename Ready>
  void wait(std::unique_lock<Mutex>& lock, Ready ready) {
    while (!ready()) wait(lock);
  }
  // As wait, but for `most` at the longest (on Windows whole milliseconds, one at the least).
  void wait_for(std::unique_lock<Mutex>& lock, std::chrono::microseconds most) noexcept;
  void notify_one() noexcept;
  void notify_all() noexcept;

 private:
  // The system's condition variable, made in place: std::condition_variable on POSIX, a
  // CONDITION_VARIABLE on Windows.
  alignas(std::max_align_t) unsigned char m_storage[64];
};

}  // namespace converter::platform
