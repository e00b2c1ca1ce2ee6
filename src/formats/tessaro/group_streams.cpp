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
  auto found = m_files.find(index);
  if (found == m_files.end()) {
    // A key that makes no plain file name fails at its turn; its entries stay where they are.
    if (m_output == nullptr || m_no_more || m_files.size() >= m_limits.files ||
        platform::forbidden_name_character(summary_file_name(group.key, std::nullopt))) {
      return;
    }
    // The descriptors the sources need are set aside: without a lease, the group stays in memory.
    std::optional<platform::DescriptorBudget::Lease> lease = m_budget.try_take();
    if (!lease) return;
    auto created = SummaryFile::create(*m_output, m_names.source(), std::move(*lease));
    if (!created) {
      // A directory that takes no new files, say: the writing phase meets that at the group's
      // turn, as it would without this.
      m_no_more = true;
      return;
    }
    found = m_files.emplace(index, std::move(created.value())).first;
  }
  SummaryFile& file = found->second;
  if (file.state() == SummaryFile::State::failed) return;
  if (file.write_out(group.entries)) return;  // fails the group at its turn
  group.entries.give_back_stored();
}

SummaryFile GroupStreams::take(std::size_t index) {
  auto found = m_files.find(index);
  if (found == m_files.end()) return SummaryFile();
  SummaryFile file = std::move(found->second);
  m_files.erase(found);
  return file;
}

}  // namespace converter::formats::tessaro
