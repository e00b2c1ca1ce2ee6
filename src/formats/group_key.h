#pragma once

// What a format's groups are made of: the texts of a key, one for each key field, and the shape
// that names those fields and ends every stored entry.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace converter::formats {

// The texts of a key, one for each of the format's key fields, in their order.
using KeyTexts = std::span<const std::string_view>;

// A format's groups: the names of its key fields, in order, as the statistics show them, and the
// line end stored after every entry, as its summary files end each line. Both are the format's
// constants, which outlive every collector.
struct GroupShape {
  std::span<const std::string_view> key_names;
  std::string_view line_end;
};

// The key of a group: its own copy of each text. Two keys are equal when they have the same
// texts, byte for byte.
class GroupKey {
 public:
  // The most key fields a format may have.
  static constexpr std::size_t k_max_fields = 4;

  explicit GroupKey(KeyTexts texts);
  GroupKey(std::initializer_list<std::string_view> texts)
      : GroupKey(KeyTexts(texts.begin(), texts.size())) {}

  std::size_t size() const noexcept { return m_size; }
  std::string_view operator[](std::size_t field) const noexcept {
    const std::size_t begin = field == 0 ? 0 : m_ends[field - 1];
    return std::string_view(m_texts.data() + begin, end_of(field) - begin);
  }
  // Whether these are the key's texts.
  bool equals(KeyTexts texts) const noexcept {
    if (texts.size() != m_size) return false;
    const char* data = m_texts.data();
    std::size_t begin = 0;
    for (std::size_t field = 0; field < m_size; ++field) {
      const std::size_t end = end_of(field);
      if (!same_text(std::string_view(data + begin, end - begin), texts[field])) return false;
      begin = end;
    }
    return true;
  }

  friend bool operator==(const GroupKey& a, const GroupKey& b) noexcept {
    return a.m_size == b.m_size && a.m_ends == b.m_ends && a.m_texts == b.m_texts;
  }

 private:
  // Where a text ends: the last one where the texts do.
  std::size_t end_of(std::size_t field) const noexcept {
    return field + 1 == m_size ? m_texts.size() : m_ends[field];
  }

  std::string m_texts;  // one after another: a common key fits the string's own room
  // Where each text but the last ends; 0 past them. A group's key takes 64 bytes.
  std::array<std::size_t, k_max_fields - 1> m_ends{};
  std::size_t m_size = 0;
};

// "<name>: <text>" for each key field, joined by "; ".
std::string display(const GroupShape& shape, const GroupKey& key);

}  // namespace converter::formats
