#include "formats/log.h"

#include <spdlog/logger.h>

#include <array>
#include <atomic>

namespace converter::log {

namespace {

std::atomic<Level> g_max_level{Level::off};
std::array<std::shared_ptr<spdlog::logger>, k_target_count> g_loggers;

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

std::string_view target_name(Target target) noexcept {
  switch (target) {
    case Target::entry: return "norvik_converter_tessaro";
    case Target::formats: return "converter::formats";
    case Target::tessaro: return "converter::formats::tessaro";
  }
  return "";
}

bool enabled(Level level) noexcept {
  return level != Level::off && level <= g_max_level.load(std::memory_order_relaxed);
}

void set_max_level(Level level) noexcept {
  g_max_level.store(level, std::memory_order_relaxed);
}

void install(Target target, std::shared_ptr<spdlog::logger> logger) {
  g_loggers[static_cast<std::size_t>(target)] = std::move(logger);
}

void emit(Level level, Target target, std::string_view message) {
  const auto& logger = g_loggers[static_cast<std::size_t>(target)];
  if (logger) logger->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace converter::log
