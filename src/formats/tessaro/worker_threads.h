#pragma once

// The threads the Tessaro reader and writer start beside the main thread: work run on a thread of
// its own where one can be had and here where none can (a process limit), and the stop of workers
// that wait for work on a condition. Without a thread the same work is done in the same order.

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/sync.h"

namespace converter::formats::tessaro {

// Runs `work` on a thread of its own, its result (or what it throws) in the future, which waits
// for the thread when it goes, as std::async's does. Where no thread can be had, `work` runs here
// before this returns, and what it throws comes out of this call.
template <typename Work>
std::future<std::invoke_result_t<Work&>> run_on_thread_or_here(Work work) {
  using Result = std::invoke_result_t<Work&>;
  // Shared with the thread, so that a start that fails leaves the work whole for this one.
  auto shared = std::make_shared<Work>(std::move(work));
  try {
    return std::async(std::launch::async, [shared] { return (*shared)(); });
  } catch (const std::system_error&) {
    std::promise<Result> here;
    if constexpr (std::is_void_v<Result>) {
      (*shared)();
      here.set_value();
    } else {
      here.set_value((*shared)());
    }
    return here.get_future();
  }
}

// A thread that runs `body` with its stop token, or nothing where none can be had.
template <typename Body>
std::optional<std::jthread> try_start_thread(Body&& body) {
  try {
    return std::jthread(std::forward<Body>(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Asks each of `threads` to stop, wakes them and joins them. Each waits on `wake` under `mutex`
// and looks at its token whenever it wakes, so taking the mutex once after asking means each has
// either seen the request or is waiting for the notice: no stop callback is needed.
void stop_and_join(std::span<std::jthread> threads, platform::Mutex& mutex,
                   platform::Condition& wake) noexcept;

}  // namespace converter::formats::tessaro
