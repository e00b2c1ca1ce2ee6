// The collector's open-addressing index and its groups (collector.h).

#include "formats/collector.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "base/bytes.h"

namespace converter::formats {

std::string display(const GroupKey& key) {
  std::string out = "Mandantennummer: ";
  out += key.mandantennummer;
  out += "; Abrechnungszeitraum: ";
  out += key.abrechnungszeitraum;
  return out;
}

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t word) noexcept {
  h ^= word;
  h *= 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 29);
}

std::uint64_t load(const char* p, std::size_t size) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, p, size);  // a constant size: one load
  return word;
}

// The `left` bytes at `p` (1 to 7) as the low bytes of a word, in memory order, the rest zero;
// read without a copy of variable length, and within those bytes only. Overlapping reads put the
// same byte at the same place.
std::uint64_t tail_word(const char* p, std::size_t left) noexcept {
  if (left >= 4) return load(p, 4) | load(p + left - 4, 4) << ((left - 4) * 8);
  return load(p, 1) | load(p + left / 2, 1) << (left / 2 * 8) |
         load(p + left - 1, 1) << ((left - 1) * 8);
}

std::uint64_t hash_bytes(std::uint64_t h, std::string_view text) noexcept {
  h = mix(h, text.size());
  const char* p = text.data();
  std::size_t left = text.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = mix(h, word);
  }
  if (left != 0) h = mix(h, tail_word(p, left));
  return h;
}

}  // namespace

std::uint64_t Collector::hash_of(std::string_view first, std::string_view second) noexcept {
  return hash_bytes(hash_bytes(0x243F6A8885A308D3ULL, first), second);
}

std::size_t Collector::find_slot(std::string_view first, std::string_view second,
                                 std::uint64_t hash) const noexcept {
  std::size_t mask = m_index.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = m_index[i];
    if (slot.group == nullptr) return i;
    if (slot.hash == hash) {
      const GroupKey& key = slot.group->key;
      if (same_text(key.mandantennummer, first) && same_text(key.abrechnungszeitraum, second)) {
        return i;
      }
    }
  }
}

void Collector::grow_index() {
  std::vector<Slot> old = std::move(m_index);
  m_index.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  std::size_t mask = m_index.size() - 1;
  for (const Slot& slot : old) {
    if (slot.group == nullptr) continue;
    std::size_t i = slot.hash & mask;
    while (m_index[i].group != nullptr) i = (i + 1) & mask;
    m_index[i] = slot;
  }
}

EntryList& Collector::list_for(std::string_view mandantennummer,
                               std::string_view abrechnungszeitraum, std::uint64_t hash) {
  if (m_last != nullptr && m_last_hash == hash &&
      same_text(m_last->key.mandantennummer, mandantennummer) &&
      same_text(m_last->key.abrechnungszeitraum, abrechnungszeitraum)) {
    return m_last->entries;
  }
  // Kept at most half full, so that probe sequences stay short.
  if ((m_groups.size() + 1) * 2 > m_index.size()) grow_index();
  Slot& slot = m_index[find_slot(mandantennummer, abrechnungszeitraum, hash)];
  if (slot.group == nullptr) {
    m_groups.push_back(
        Group{GroupKey{std::string(mandantennummer), std::string(abrechnungszeitraum)},
              EntryList(m_arena)});
    slot = Slot{hash, &m_groups.back()};
  }
  m_last = slot.group;
  m_last_hash = hash;
  return m_last->entries;
}

}  // namespace converter::formats
