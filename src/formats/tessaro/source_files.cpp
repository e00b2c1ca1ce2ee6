#include "formats/tessaro/source_files.h"

#include "formats/tessaro/file_names.h"
#include "formats/tessaro/group_streams.h"

namespace converter::formats::tessaro {

// A summary file is never read as a source.
static_assert(k_summary_prefix.starts_with(k_skip_prefix));

SourceFiles::SourceFiles(Collector& collector, GroupStreams* streams)
    : m_streams(streams), m_ahead([&collector] { return collector.prepare_ahead(); }) {}

std::optional<ReadError> SourceFiles::add_oldest(Collector& collector, SourceRegistry& sources) {
  ReadAhead::Oldest oldest = m_ahead.take_oldest();
  std::optional<ReadError> error =
      SourceReader::add_prepared(collector, sources, oldest.prepared(), oldest.path());
  if (!error && m_streams != nullptr) m_streams->after_file(collector);
  return error;
}

}  // namespace converter::formats::tessaro
