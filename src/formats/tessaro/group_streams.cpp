// Large groups written into their pending files while reading (group_streams.h).

#include "formats/tessaro/group_streams.h"

#include <algorithm>

#include "platform/directory.h"

namespace converter::formats::tessaro {

GroupStreams::GroupStreams(const platform::Directory* output, platform::DescriptorBudget& budget,
                           StreamLimits limits)
    : m_output(output), m_budget(budget), m_limits(limits) {
  m_limits.files = std::min(m_limits.files, budget.total() / 4);
  m_next_look = m_limits.stored_bytes;
}

void GroupStreams::after_file(Collector& collector, const Post& post) {
  collector.take_back_written();
  // Memory the writes under way give back soon counts as given back.
  const std::uint64_t in_flight =
      std::min(m_in_flight.load(std::memory_order_relaxed), collector.bytes_stored());
  if (collector.bytes_stored() - in_flight <= m_next_look) return;
  std::deque<Collector::Group>& groups = collector.groups();
  std::uint64_t posted = 0;  // memory that the writes posted give back
  for (std::size_t index = 0; index < groups.size(); ++index) {
    Collector::Group& group = groups[index];
    if (group.entries.byte_size() >= m_limits.smallest_write) {
      posted += write_out(index, collector, group, post);
    }
  }
  // What could not be written out (groups that store less than the smallest write, or beyond the
  // open files) is not looked at again until as much again is stored.
  const std::uint64_t stays =
      collector.bytes_stored() - std::min(posted + in_flight, collector.bytes_stored());
  m_next_look = std::max(m_limits.stored_bytes, stays + m_limits.stored_bytes / 2);
}

std::uint64_t GroupStreams::write_out(std::size_t index, Collector& collector,
                                      Collector::Group& group, const Post& post) {
  auto found = m_files.find(index);
  if (found == m_files.end()) {
    // A key that makes no plain file name fails at its turn; its entries stay where they are.
    if (m_output == nullptr || m_no_more || m_files.size() >= m_limits.files ||
        platform::forbidden_name_character(summary_file_name(group.key, std::nullopt))) {
      return 0;
    }
    // The descriptors the sources need are set aside: without a lease, the group stays in memory.
    std::optional<platform::DescriptorBudget::Lease> lease = m_budget.try_take();
    if (!lease) return 0;
    auto created = SummaryFile::create(*m_output, m_names.source(), std::move(*lease));
    if (!created) {
      // A directory that takes no new files, say: the writing phase meets that at the group's
      // turn, as it would without this.
      m_no_more = true;
      return 0;
    }
    found = m_files.try_emplace(index).first;
    found->second.file = std::move(created.value());
  }
  Stream& stream = found->second;
  if (stream.busy.load(std::memory_order_acquire)) return 0;  // the next time
  SummaryFile& file = stream.file;
  if (file.state() == SummaryFile::State::failed) return 0;
  if (!post) {
    if (file.write_out(group.entries)) return 0;  // fails the group at its turn
    group.entries.give_back_stored();
    return 0;
  }
  // A failed write fails the group at its turn, whose entries taken here are lost then.
  StoredBlocks blocks = group.entries.take_stored();
  const std::uint64_t memory = blocks.capacity();
  stream.busy.store(true, std::memory_order_relaxed);
  m_in_flight.fetch_add(memory, std::memory_order_relaxed);
  post([this, &stream, &arena = collector.arena(), blocks = std::move(blocks), memory]() mutable {
    (void)stream.file.write_out(blocks);
    blocks.give_back_later(arena);
    m_in_flight.fetch_sub(memory, std::memory_order_relaxed);
    stream.busy.store(false, std::memory_order_release);
  });
  return memory;
}

SummaryFile GroupStreams::take(std::size_t index) {
  auto found = m_files.find(index);
  if (found == m_files.end()) return SummaryFile();
  SummaryFile file = std::move(found->second.file);
  m_files.erase(found);
  return file;
}

}  // namespace converter::formats::tessaro
