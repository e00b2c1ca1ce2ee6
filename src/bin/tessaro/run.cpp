#include "bin/tessaro/run.h"

#include <memory>
#include <new>
#include <optional>

#include "bin/tessaro/closing_wait.h"
#include "bin/tessaro/logging.h"
#include "bin/tessaro/run_error.h"
#include "formats/collector.h"
#include "formats/log.h"
#include "formats/reading_phase.h"
#include "formats/source_registry.h"
#include "formats/tessaro/group_streams.h"
#include "formats/tessaro/source_files.h"
#include "formats/tessaro/writing_phase.h"
#include "platform/descriptor_budget.h"
#include "platform/durability.h"
#include "platform/interruption.h"
#include "platform/platform.h"

namespace converter {

namespace {

constexpr std::string_view k_version = TESSARO_VERSION;

// Descriptors wanted beyond the batches and the groups written out while reading: the walk, the
// files read ahead, the log, the standard streams.
constexpr std::size_t k_other_descriptors = 256;

std::optional<RunError> run_phases() {
  auto logging = start_logging();
  if (!logging) return RunError(std::move(logging.error()));
  LoggerHandle logger = std::move(logging.value());

  log::info(log::Target::entry, "Starting Norvik Tessaro converter (version {})", k_version);
  auto collector = std::make_unique<formats::Collector>();
  formats::SourceRegistry sources;
  std::optional<formats::ReadError> error;
  // Summary files go into the working directory, opened once. Large groups go into their
  // pending files there while the files are read: memory stays bounded.
  auto output = platform::Directory::open(".");
  // The descriptors the run may hold for files of its own, counted once, the inherited ones
  // among those already taken.
  platform::DescriptorBudget budget(platform::DescriptorBudget::of_this_process(
      2 * formats::tessaro::BatchLimits{}.files + formats::tessaro::StreamLimits{}.files +
      k_other_descriptors));
  formats::tessaro::GroupStreams streams(output ? &*output : nullptr, budget);
  // The reader's thread and memory last as long as the reading phase.
  auto read = [&] {
    formats::tessaro::SourceFiles files(*collector, budget, &streams);
    return formats::read_files(*collector, sources, files);
  }();
  if (read) {
    auto durability = platform::system_durability();
    error = formats::tessaro::write_files(output, *collector, sources, read->extension, *durability,
                                          budget, {}, &streams);
  } else {
    error = std::move(read.error());
  }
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

namespace {

// The report of a failed run; a person who double-clicked the program gets to read it, and to
// select and copy it, before the window closes.
int failed(const std::string& report, bool own_window) {
  platform::write_stderr(report);
  if (own_window) {
    platform::allow_console_selection(true);
    platform::write_stderr(k_closing_prompt);
    platform::wait_for_key(k_closing_wait);
  }
  return 1;
}

}  // namespace

int run() {
  const std::optional<platform::ConsoleFacts> facts = platform::console_facts();
  const bool own_window = facts && waits_before_closing(*facts);
  const bool selection_off = facts && holds_selection_off(*facts);
  if (selection_off) platform::allow_console_selection(false);
  std::optional<RunError> error;
  try {
    error = run_phases();
  } catch (const std::bad_alloc&) {
    // Everything held is released by now, logging included; the report needs little memory.
    return failed("Error: not enough memory to complete the run\n", own_window);
  }
  // Asked to stop: what the run held is undone by now (no pending file is left, the names given
  // are durable), and it ends as the interruption would have ended it, without a report.
  if (platform::interruption_requested()) {
    if (selection_off) platform::allow_console_selection(true);
    platform::end_interrupted();
  }
  if (!error) {
    if (selection_off) platform::allow_console_selection(true);
    return 0;
  }
  // Logging is shut down by now, so the report never mixes with log output.
  return failed("Error: " + error->report() + "\n", own_window);
}

}  // namespace converter
