// The run sequence (run.h): logging, the reading and writing phases, the releases in order, the
// final report.

#include "bin/tessaro/run.h"

#include <memory>
#include <new>
#include <optional>

#include "bin/tessaro/closing_wait.h"
#include "bin/tessaro/logging.h"
#include "bin/tessaro/progress_title.h"
#include "bin/tessaro/run_error.h"
#include "formats/collector.h"
#include "formats/log.h"
#include "formats/reading_phase.h"
#include "formats/source_registry.h"
#include "formats/tessaro/group_streams.h"
#include "formats/tessaro/line_format.h"
#include "formats/tessaro/source_files.h"
#include "formats/tessaro/writing_phase.h"
#include "platform/console.h"
#include "platform/descriptor_budget.h"
#include "platform/directory.h"
#include "platform/durability.h"
#include "platform/interruption.h"

namespace converter {

namespace {

constexpr std::string_view k_version = TESSARO_VERSION;

// Descriptors wanted beyond the batches and the groups written out while reading: the walk, the
// files read ahead, the log, the standard streams.
constexpr std::size_t k_other_descriptors = 256;
constexpr std::size_t k_wanted_descriptors = 2 * formats::tessaro::BatchLimits{}.files +
                                             formats::tessaro::StreamLimits{}.files +
                                             k_other_descriptors;

std::optional<RunError> run_phases(formats::Progress* progress) {
  // Before the first thread (the log's flusher) starts.
  platform::reserve_descriptor_table(k_wanted_descriptors);
  auto logging = start_logging();
  if (!logging) return RunError(std::move(logging.error()));
  LoggerHandle logger = std::move(logging.value());

  log::info(k_program_log_target, "Starting Norvik Tessaro converter (version {})", k_version);
  auto collector = std::make_unique<formats::Collector>(formats::tessaro::k_group_shape);
  formats::SourceRegistry sources;
  std::optional<formats::ReadError> error;
  // Summary files go into the working directory, opened once. Large groups go into their
  // pending files there while the files are read: memory stays bounded.
  auto output = platform::Directory::open(".");
  // The descriptors the run may hold for files of its own, counted once, the inherited ones
  // among those already taken.
  platform::DescriptorBudget budget(
      platform::DescriptorBudget::of_this_process(k_wanted_descriptors));
  formats::tessaro::GroupStreams streams(output ? &*output : nullptr, budget);
  // The reader's thread and memory last as long as the reading phase.
  auto read = [&] {
    formats::tessaro::SourceFiles files(*collector, budget, &streams);
    return formats::read_files(*collector, sources, files, progress);
  }();
  if (read) {
    auto durability = platform::system_durability();
    error = formats::tessaro::write_files(output, *collector, sources, read->extension, *durability,
                                          budget, {}, &streams, progress);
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

// What the console window of a run shows besides the log: the progress in its title, the window's
// own selection mode and title given back at the end, and, where a person double-clicked the
// program, a wait for a key before the window closes when there is something to read.
class ConsoleWindow final : public formats::Progress {
 public:
  ConsoleWindow() : m_facts(platform::console_facts()), m_language(platform::user_language()) {
    m_selection_off = m_facts && holds_selection_off(*m_facts);
    if (m_selection_off) platform::allow_console_selection(false);
    if (shows_progress_in_title(m_facts)) m_title.emplace(m_language);
  }

  void files_read(std::size_t count) noexcept override {
    if (m_title) m_title->files_read(count);
  }
  void file_skipped(const std::filesystem::path& path) noexcept override {
    if (skip_is_news(path)) m_skipped = true;
  }
  void summaries_written(std::size_t done, std::size_t total) noexcept override {
    if (m_title) m_title->summaries_written(done, total);
  }

  // How a run that did not fail went.
  Outcome outcome_of_success() const noexcept {
    return m_skipped || logging_diagnosed() ? Outcome::warned : Outcome::clean;
  }

  // The run is over: what the window had comes back, and where a person waits to read how it
  // went, the window waits for a key.
  void end(Outcome outcome) {
    if (m_title) m_title->restore();
    if (m_selection_off) platform::allow_console_selection(true);
    if (m_facts && waits_before_closing(*m_facts, outcome)) {
      wait_before_closing(m_language, outcome, log_file_holds_every_record());
      // Asked to stop while it waited: ended as an interruption ends a run.
      if (platform::interruption_requested()) platform::end_interrupted();
    }
  }

 private:
  std::optional<platform::ConsoleFacts> m_facts;
  platform::Language m_language;
  bool m_selection_off = false;
  bool m_skipped = false;  // a file other than the log file
  std::optional<TitleProgress> m_title;
};

}  // namespace

int run() {
  ConsoleWindow window;
  std::optional<RunError> error;
  try {
    error = run_phases(&window);
  } catch (const std::bad_alloc&) {
    // Everything held is released by now, logging included; the report needs little memory.
    platform::write_stderr("Error: not enough memory to complete the run\n");
    window.end(Outcome::failed);
    return 1;
  }
  // Asked to stop: what the run held is undone by now (no pending file is left, the names given
  // are durable), and it ends as the interruption would have ended it, without a report or a
  // wait.
  if (platform::interruption_requested()) {
    window.end(Outcome::clean);
    platform::end_interrupted();
  }
  if (!error) {
    window.end(window.outcome_of_success());
    return 0;
  }
  // Logging is shut down by now, so the report never mixes with log output.
  platform::write_stderr("Error: " + error->report() + "\n");
  window.end(Outcome::failed);
  return 1;
}

}  // namespace converter
