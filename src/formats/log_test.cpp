// Tests of emitting records: each target's records reach its own logger.

#include "formats/log.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

namespace converter::log {
namespace {

// Each target's records reach the logger installed for it, found by the target's name; a target
// without one, or whose logger was taken away, drops its records.
TEST(Log, RecordsReachTheLoggerOfTheirTarget) {
  constexpr Target first{"test::first"};
  constexpr Target second{"test::second"};
  constexpr Target none{"test::none"};
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%n %l %v", spdlog::pattern_time_type::local, std::string("\n")));
  auto logger_for = [&](Target target) {
    return std::make_shared<spdlog::logger>(std::string(target.name), sink);
  };
  install(first, logger_for(first));
  install(second, logger_for(second));
  set_max_level(Level::info);
  info(first, "one {}", 1);
  warn(second, "two");
  info(none, "dropped");
  // The same name elsewhere in memory, as another module's copy of the target has it.
  const std::string copy(second.name);
  info(Target{copy}, "three");
  install(first, nullptr);
  info(first, "dropped too");
  set_max_level(Level::off);
  info(second, "not enabled");
  install(second, nullptr);
  EXPECT_EQ(out.str(),
            "test::first info one 1\ntest::second warning two\ntest::second info three\n");
}

}  // namespace
}  // namespace converter::log
