// The logging outputs' own diagnostics, each cause said once (diagnostics.h).

#include "bin/tessaro/diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "base/text.h"

namespace converter {

// The lock is held through the write too, so lines from two threads cannot mix.
void Diagnostics::say(std::string_view line) noexcept {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_any = true;
  auto said = std::find_if(m_said.begin(), m_said.end(),
                           [&](const Said& each) { return each.line == line; });
  if (said != m_said.end()) {
    ++said->repeats;
    return;
  }
  try {
    // Starts at 0 because the first saying is no repeat: 6,010 calls give 6,009. With 16 lines
    // kept, a new one is only written.
    if (m_said.size() < k_kept) m_said.push_back(Said{std::string(line), 0});
    m_write(fmt::format("{}\n", line));
  } catch (const std::bad_alloc&) {
    // m_write cannot throw, so nothing of the line has been written yet.
    m_write(line);
    m_write("\n");
  }
}

void Diagnostics::say_repeats() noexcept {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (Said& each : m_said) {
    if (each.repeats == 0) continue;
    try {
      m_write(fmt::format("{} (repeated {} {})\n", each.line, group_digits(each.repeats, ','),
                          each.repeats == 1 ? "time" : "times"));
    } catch (const std::bad_alloc&) {
      m_write(each.line);
      m_write(" (repeated)\n");
    }
  }
  // m_any stays set, so any() still answers for the lines forgotten here.
  m_said.clear();
}

bool Diagnostics::any() const noexcept {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_any;
}

}  // namespace converter
