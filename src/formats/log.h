#pragma once

// Emitting log records. Records carry a level, the emitting module as target and a message; where
// they go is decided by the logging set-up of the program. Until that set-up has run, no level is
// enabled and records cost one comparison.

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

namespace spdlog {
class logger;
}

namespace converter::log {

enum class Level { off, error, warn, info, debug, trace };

enum class Target { entry, formats, tessaro };
inline constexpr int k_target_count = 3;

std::string_view target_name(Target target) noexcept;

// The process-wide maximum level; records above it are dropped before their message is built.
bool enabled(Level level) noexcept;
void set_max_level(Level level) noexcept;

// The logger that receives the records of `target`; nullptr drops them.
void install(Target target, std::shared_ptr<spdlog::logger> logger);

void emit(Level level, Target target, std::string_view message);

template <typename... Args>
void info(Target target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::info))
    emit(Level::info, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void warn(Target target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::warn))
    emit(Level::warn, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace converter::log
