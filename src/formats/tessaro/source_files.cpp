// The Tessaro reader as the reading phase drives it (source_files.h).

#include "formats/tessaro/source_files.h"

#include "formats/tessaro/file_names.h"
#include "formats/tessaro/group_streams.h"
#include "platform/directory.h"

namespace converter::formats::tessaro {

namespace {

// The walk's open directories, the files waiting to be read ahead, the one being opened and the
// log file reopened.
std::size_t reading_descriptors() noexcept {
  return platform::directories_kept_open() + ReadAhead::k_default_depth + 4;
}

// A write on a reading thread ran out of memory: the run ends, as on the main thread.
ReadError out_of_memory_on_the_side() {
  return ReadError(
      io::Error::custom(io::ErrorKind::OutOfMemory, "not enough memory to write the entries out"));
}

}  // namespace

SourceFiles::SourceFiles(Collector& collector, platform::DescriptorBudget& budget,
                         GroupStreams* streams)
    : m_for_reading(budget.set_aside(reading_descriptors())),
      m_streams(streams),
      m_ahead([&collector] { return collector.prepare_ahead(); }),
      m_post([this](std::function<void()> task) { m_ahead.post(std::move(task)); }) {}

bool SourceFiles::accepts(std::string_view name) const noexcept {
  return is_source_name(name);
}

std::optional<ReadError> SourceFiles::add_oldest(Collector& collector, SourceRegistry& sources) {
  std::optional<ReadError> error;
  {
    // Its lines are copied into their groups once it goes, on a worker.
    ReadAhead::Oldest oldest = m_ahead.take_oldest();
    error = SourceReader::add_prepared(collector, sources, oldest.prepared(), oldest.path());
  }
  if (m_ahead.ran_out_of_memory()) return out_of_memory_on_the_side();
  if (!error && m_streams != nullptr) m_streams->after_file(collector, m_post);
  return error;
}

std::optional<ReadError> SourceFiles::stop() {
  m_ahead.stop();
  // The groups written out after the last file, too.
  if (m_ahead.ran_out_of_memory()) return out_of_memory_on_the_side();
  return std::nullopt;
}

}  // namespace converter::formats::tessaro
