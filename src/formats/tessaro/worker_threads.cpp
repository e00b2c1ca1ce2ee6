// Stopping the workers (worker_threads.h).

#include "formats/tessaro/worker_threads.h"

namespace converter::formats::tessaro {

// The caller must not hold `mutex`: it is locked here, and waiting workers need it to wake.
void stop_and_join(std::span<std::jthread> threads, platform::Mutex& mutex,
                   platform::Condition& wake) noexcept {
  for (std::jthread& thread : threads) thread.request_stop();
  { std::lock_guard<platform::Mutex> lock(mutex); }
  wake.notify_all();
  for (std::jthread& thread : threads) {
    // join() on an already joined thread throws, which noexcept would turn into std::terminate.
    if (thread.joinable()) thread.join();
  }
}

}  // namespace converter::formats::tessaro
