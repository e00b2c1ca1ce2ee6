#pragma once

// Emitting log records. Records carry a level, the emitting module as target and a message; where
// they go is decided by the logging set-up of the program. Until that set-up has run, no level is
// enabled and records cost one comparison.

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

namespace spdlog {
class logger;
}

namespace converter::log {

enum class Level { off, error, warn, info, debug, trace };

// The module that emits a record, by its name. Each module defines its own (the framework's is
// below); the program's logging set-up installs a logger for each of those it knows.
struct Target {
  std::string_view name;
};

// The process-wide maximum level; records above it are dropped before their message is built.
bool enabled(Level level) noexcept;
void set_max_level(Level level) noexcept;

// The logger that receives the records of `target`; nullptr drops them, as they are dropped for a
// target that no logger was installed for. Not while records are emitted.
void install(Target target, std::shared_ptr<spdlog::logger> logger);

void emit(Level level, Target target, std::string_view message);

// Waits until every record emitted so far is written by the outputs that write on a thread of
// their own (the console), so that the file the log writes is there and holds what it would had
// each record been written as it came. Nothing to do where none was installed.
void settle() noexcept;
// The same before the file at `path` (below the working directory) is read, where that is the
// file the log writes; nothing to do for any other.
void settle_before_reading(const std::filesystem::path& path) noexcept;
using Settle = void (*)() noexcept;
using WritesFile = bool (*)(const std::filesystem::path& path) noexcept;
void install_settle(Settle settle, WritesFile writes) noexcept;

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

namespace converter::formats {

// The records of the format framework (the reading phase).
inline constexpr log::Target k_framework_log_target{"converter::formats"};

}  // namespace converter::formats
