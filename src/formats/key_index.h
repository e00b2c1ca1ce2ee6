#pragma once

// Finding keys by their hash: the one open-addressing index that the collector keeps over its
// groups and a reading thread over the keys of one file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "formats/group_key.h"

namespace converter::formats {

namespace key_hash {

inline std::uint64_t mix(std::uint64_t h, std::uint64_t word) noexcept {
  h ^= word;
  h *= 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 29);
}

inline std::uint64_t add_text(std::uint64_t h, std::string_view text) noexcept {
  h = mix(h, text.size());
  const char* p = text.data();
  std::size_t left = text.size();
  for (; left >= 8; p += 8, left -= 8) h = mix(h, load_word<8>(p));
  if (left != 0) h = mix(h, tail_word(p, left));
  return h;
}

// Spreads every bit of `h` over all bits, the low ones (which place a key in an index) too.
inline std::uint64_t finish(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 33);
}

}  // namespace key_hash

// The hash of a key's texts, whichever thread works it out: the same texts, the same hash.
inline std::uint64_t hash_key(KeyTexts texts) noexcept {
  std::uint64_t h = 0x243F6A8885A308D3ULL;
  for (std::string_view text : texts) h = key_hash::add_text(h, text);
  return key_hash::finish(h);
}

// An index of keys that its owner keeps in a list of its own: each slot holds a key's place in
// that list and the low half of the key's hash, and the owner says whether the key at a place is
// the one looked for. Kept at most half full, so that probe sequences stay short. Its memory is
// kept when it is cleared, so that an index used for one file after another takes none after the
// first few. Used from one thread at a time.
class KeyIndex {
 public:
  // Empty, without memory yet.
  KeyIndex() noexcept = default;

  // Forgets every key, without taking memory. Keeps the slots the keys it had would need, so that
  // an index used for one file after another with about as many keys does not grow again for each
  // (payroll: 1,050 keys a file, six growths each).
  void clear() noexcept {
    std::size_t keep = k_first_slots;
    while (keep < m_slots.size() && m_size * 2 > keep) keep *= 2;
    m_slots.resize(std::min(m_slots.size(), keep));
    std::fill(m_slots.begin(), m_slots.end(), Slot{});
    m_size = 0;
  }
  std::size_t size() const noexcept { return m_size; }

  // Fetches the slot where a search for `hash` begins.
  void prefetch(std::uint64_t hash) const noexcept {
    if (!m_slots.empty())
      __builtin_prefetch(&m_slots[static_cast<std::uint32_t>(hash) & (m_slots.size() - 1)]);
  }

  // The place of the key with `hash` for which `same(place)` holds. When there is none, `add()`
  // adds the key to the owner's list and returns its place (below 2^32 - 1), which is then
  // indexed under `hash`. Throws std::bad_alloc when the index cannot grow; what either throws
  // leaves the index as it was.
  template <typename Same, typename Add>
  std::uint32_t find_or_add(std::uint64_t hash, Same&& same, Add&& add) {
    if ((m_size + 1) * 2 > m_slots.size()) grow();
    const auto tag = static_cast<std::uint32_t>(hash);
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = tag & mask;
    for (;; i = (i + 1) & mask) {
      const Slot& slot = m_slots[i];
      if (slot.place == k_empty) break;
      if (slot.tag == tag && same(slot.place)) return slot.place;
    }
    const std::uint32_t place = add();
    m_slots[i] = Slot{tag, place};
    ++m_size;
    return place;
  }

 private:
  static constexpr std::uint32_t k_empty = ~std::uint32_t{0};
  static constexpr std::size_t k_first_slots = 64;
  // Slots are placed by the low bits of the hash, which the tag keeps.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t place = k_empty;
  };

  // Twice the slots (the first ones when there are none), every key placed again; into the
  // memory of the slots before, where it is large enough.
  void grow() {
    m_spare.assign(std::max(k_first_slots, m_slots.size() * 2), Slot{});
    const std::size_t mask = m_spare.size() - 1;
    for (const Slot& slot : m_slots) {
      if (slot.place == k_empty) continue;
      std::size_t i = slot.tag & mask;
      while (m_spare[i].place != k_empty) i = (i + 1) & mask;
      m_spare[i] = slot;
    }
    m_slots.swap(m_spare);
  }

  std::vector<Slot> m_slots;
  std::vector<Slot> m_spare;  // what grow fills next
  std::size_t m_size = 0;
};

}  // namespace converter::formats
