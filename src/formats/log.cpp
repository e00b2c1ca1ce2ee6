// The installed loggers by target and the process-wide level (log.h).

#include "formats/log.h"

#include <spdlog/logger.h>

#include <atomic>
#include <string>
#include <vector>

namespace converter::log {

namespace {

// Routes each record to the logger installed for its target, behind one process-wide level check.
// The info and warn templates ask enabled() before they format, and emit() does not check the
// level again. The logger list has no lock, whereas the level and the two settle hooks are
// atomics.
std::atomic<Level> g_max_level{Level::off};
// One per target installed, a few at most.
struct Installed {
  std::string target;
  std::shared_ptr<spdlog::logger> logger;
};
std::vector<Installed> g_loggers;

spdlog::level::level_enum to_spdlog(Level level) noexcept {
  switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
    case Level::off: break;
  }
  return spdlog::level::off;
}

}  // namespace

bool enabled(Level level) noexcept {
  // Level::off is the lowest enumerator, so without the first test it would pass every maximum.
  // With the maximum at warn (2), error (1) passes and info (3) does not.
  return level != Level::off && level <= g_max_level.load(std::memory_order_relaxed);
}

namespace {
std::atomic<Settle> g_settle{nullptr};
std::atomic<WritesFile> g_writes{nullptr};
}  // namespace

void settle() noexcept {
  if (Settle settle = g_settle.load(std::memory_order_acquire)) settle();
}

void settle_before_reading(const std::filesystem::path& path) noexcept {
  WritesFile writes = g_writes.load(std::memory_order_acquire);
  // Either hook may be null: without `writes` nothing is waited for, and settle() checks its own.
  if (writes != nullptr && writes(path)) settle();
}

void install_settle(Settle settle, WritesFile writes) noexcept {
  g_writes.store(writes, std::memory_order_release);
  g_settle.store(settle, std::memory_order_release);
}

void set_max_level(Level level) noexcept {
  g_max_level.store(level, std::memory_order_relaxed);
}

void install(Target target, std::shared_ptr<spdlog::logger> logger) {
  for (Installed& installed : g_loggers) {
    if (installed.target == target.name) {
      installed.logger = std::move(logger);
      return;
    }
  }
  // A null logger for a known target stays as an empty entry above; for an unknown one nothing is
  // added.
  if (logger) g_loggers.push_back(Installed{std::string(target.name), std::move(logger)});
}

void emit(Level level, Target target, std::string_view message) {
  for (const Installed& installed : g_loggers) {
    if (installed.target != target.name) continue;
    if (const auto& logger = installed.logger) {
      // Passed as finished text with its length, so braces in the message are not formatted again.
      logger->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    }
    return;
  }
}

}  // namespace converter::log
