// The collector's groups, found by key (collector.h).

#include "formats/collector.h"

namespace converter::formats {

EntryList& Collector::list_for(KeyTexts key, std::uint64_t hash) {
  // Comparing the hash first spares the text comparison for most other keys; the texts still
  // decide, since different keys can share a hash.
  if (m_last != nullptr && m_last_hash == hash && m_last->key.equals(key)) return m_last->entries;
  const std::uint32_t place = m_index.find_or_add(
      hash, [&](std::uint32_t known) { return m_groups[known].key.equals(key); },
      [&] {
        m_groups.push_back(Group{GroupKey(key), EntryList(m_arena, m_shape.line_end)});
        // The group is already added here, so its place is the new count less one: 0 for the
        // first.
        return static_cast<std::uint32_t>(m_groups.size() - 1);
      });
  m_last = &m_groups[place];
  m_last_hash = hash;
  return m_last->entries;
}

}  // namespace converter::formats
