#include "formats/tessaro/group_streams.h"

#include <algorithm>

#include "formats/tessaro/write_ahead.h"
#include "platform/platform.h"

namespace converter::formats::tessaro {

namespace {

// Descriptors left to everything else a run holds open while it reads and writes: the standard
// streams, the log, the walk's directories, the files read ahead, the batches of the writing phase.
constexpr std::size_t k_left_to_others = 256;

}  // namespace

GroupStreams::GroupStreams(const platform::Directory* output, StreamLimits limits)
    : m_output(output), m_limits(limits) {
  const std::size_t open_at_most = platform::allow_open_files(m_limits.files + k_left_to_others);
  // At most a quarter of what is left, so that the writing phase's batches keep most of it.
  const std::size_t left = open_at_most > k_left_to_others ? open_at_most - k_left_to_others : 0;
  m_limits.files = std::min(m_limits.files, left / 4);
  m_next_look = m_limits.stored_bytes;
}

void GroupStreams::after_file(Collector& collector) {
  if (collector.bytes_stored() <= m_next_look) return;
  std::deque<Collector::Group>& groups = collector.groups();
  for (std::size_t index = 0; index < groups.size(); ++index) {
    Collector::Group& group = groups[index];
    if (group.entries.byte_size() >= m_limits.smallest_write) write_out(index, group);
  }
  // What could not be written out (groups that store less than the smallest write, or beyond the
  // open files) is not looked at again until as much again is stored.
  m_next_look =
      std::max(m_limits.stored_bytes, collector.bytes_stored() + m_limits.stored_bytes / 2);
}

void GroupStreams::write_out(std::size_t index, Collector::Group& group) {
  auto found = m_streams.find(index);
  if (found == m_streams.end()) {
    // A key that makes no plain file name fails at its turn; its entries stay where they are.
    if (m_output == nullptr || m_no_more || m_open >= m_limits.files ||
        platform::forbidden_name_character(summary_file_name(group.key, std::nullopt))) {
      return;
    }
    auto created = platform::PendingFile::create(*m_output, m_names.source());
    if (!created) {
      // No descriptors, or a directory that takes no new files: the writing phase meets that at
      // the group's turn, as it would without this.
      m_no_more = true;
      return;
    }
    found = m_streams.emplace(index, Stream{std::move(created.value()), std::nullopt}).first;
    ++m_open;
  }
  Stream& stream = found->second;
  if (stream.error || !stream.file) return;
  std::uint64_t written = 0;
  if (auto error = write_group(stream.file->file(), group.entries, written)) {
    stream.error = std::move(error);
    return;
  }
  group.entries.give_back_stored();
}

GroupStreams::Stream* GroupStreams::find(std::size_t index) noexcept {
  auto found = m_streams.find(index);
  return found == m_streams.end() ? nullptr : &found->second;
}

std::optional<platform::PendingFile> GroupStreams::take_file(std::size_t index) {
  Stream* stream = find(index);
  if (stream == nullptr || !stream->file) return std::nullopt;
  std::optional<platform::PendingFile> file = std::move(stream->file);
  stream->file.reset();
  --m_open;
  return file;
}

}  // namespace converter::formats::tessaro
