#include "bin/tessaro/run.h"

#include <memory>
#include <new>
#include <optional>

#include "bin/tessaro/logging.h"
#include "bin/tessaro/run_error.h"
#include "formats/collector.h"
#include "formats/log.h"
#include "formats/read_files.h"
#include "formats/tessaro/summary_writer.h"
#include "platform/platform.h"

namespace converter {

namespace {

constexpr std::string_view k_version = TESSARO_VERSION;

std::optional<RunError> run_phases() {
  auto logging = start_logging();
  if (!logging) return RunError(std::move(logging.error()));
  LoggerHandle logger = std::move(logging.value());

  log::info(log::Target::entry, "Starting Norvik Tessaro converter (version {})", k_version);
  auto collector = std::make_unique<formats::Collector>();
  std::optional<formats::ReadError> error = formats::read_files(*collector);
  if (!error) error = formats::tessaro::write_files(*collector);
  if (error) {
    RunError run_error(std::move(*error));
    collector.reset();
    logger.release();
    return run_error;
  }
  logger.flush();
  collector.reset();
  logger.release();
  return std::nullopt;
}

}  // namespace

int run() {
  std::optional<RunError> error;
  try {
    error = run_phases();
  } catch (const std::bad_alloc&) {
    // Everything held is released by now, logging included; the report needs little memory.
    platform::write_stderr("Error: not enough memory to complete the run\n");
    return 1;
  }
  if (!error) return 0;
  // Logging is shut down by now, so the report never mixes with log output.
  platform::write_stderr("Error: " + error->report() + "\n");
  return 1;
}

}  // namespace converter
