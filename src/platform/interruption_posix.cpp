// The POSIX side of interruption.h: SIGINT and SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "platform/interruption.h"

namespace converter::platform {

namespace {

// Set by the handler, on whichever thread the signal comes to, and read on every thread: an atomic
// that needs no lock, which a handler may use.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_signal(int number) {
  g_signal.store(number, std::memory_order_relaxed);
}

}  // namespace

void catch_interruptions() noexcept {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // every call the program makes goes on as before
  for (int number : {SIGINT, SIGTERM}) {
    // A signal the parent ignores stays ignored, as a shell leaves it for a job in the
    // background: a Ctrl+C meant for the shell is not this run's.
    struct sigaction before {};
    if (::sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(number, &action, nullptr);
  }
}

bool interruption_requested() noexcept {
  return g_signal.load(std::memory_order_relaxed) != 0;
}

void end_interrupted() noexcept {
  const int number = g_signal.load(std::memory_order_relaxed);
  ::signal(number, SIG_DFL);
  ::raise(number);
  ::_exit(128 + number);
}

}  // namespace converter::platform
