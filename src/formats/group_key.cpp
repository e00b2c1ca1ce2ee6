// A group's key and its display form (group_key.h).

#include "formats/group_key.h"

#include <cassert>

namespace converter::formats {

// Packs the texts back to back in one string, reserved once at full length.
GroupKey::GroupKey(KeyTexts texts) : m_size(texts.size()) {
  assert(texts.size() <= k_max_fields);
  std::size_t total = 0;
  for (std::string_view text : texts) total += text.size();
  m_texts.reserve(total);
  for (std::size_t field = 0; field < m_size; ++field) {
    m_texts += texts[field];
    // The last end is not stored, as end_of takes it from m_texts.size(): "ab", "c", "de" give
    // m_ends {2, 3, 0}.
    if (field + 1 < m_size) m_ends[field] = m_texts.size();
  }
}

std::string display(const GroupShape& shape, const GroupKey& key) {
  std::string out;
  for (std::size_t field = 0; field < key.size(); ++field) {
    if (field != 0) out += "; ";
    out += shape.key_names[field];
    out += ": ";
    out += key[field];
  }
  return out;
}

}  // namespace converter::formats
