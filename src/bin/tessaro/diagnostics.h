#pragma once

// The logging outputs' own diagnostics on the standard error stream (a console that cannot be
// written, a log file that cannot be opened). A cause that comes with every record would give one
// line per record: each is said once, when first met, and how often it came again is said when
// logging ends, "… (repeated 6,009 times)".

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace converter {

class Diagnostics {
 public:
  // Writes one line, its line end included; failures are ignored.
  using Writer = void (*)(std::string_view line) noexcept;

  explicit Diagnostics(Writer write) noexcept : m_write(write) {}

  // `line` (without its line end) at once when it is new; counted when it was said before. From
  // any thread.
  void say(std::string_view line) noexcept;
  // Each line said again since, once, with how often; then they count from nothing again.
  void say_repeats() noexcept;
  // Whether anything was said.
  bool any() const noexcept;

 private:
  // Distinct lines kept for counting; past these a new line is said each time, so that memory
  // stays bounded whatever the causes.
  static constexpr std::size_t k_kept = 16;
  struct Said {
    std::string line;
    std::uint64_t repeats = 0;
  };

  mutable std::mutex m_mutex;
  Writer m_write;
  std::vector<Said> m_said;  // guarded by m_mutex
  bool m_any = false;        // guarded by m_mutex
};

}  // namespace converter
