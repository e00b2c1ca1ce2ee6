#pragma once

// The entries of every source file read successfully, grouped by key: what the reading phase
// fills and the writing phase writes. One thread fills it; see prepare_ahead for the one call
// another thread may make meanwhile.

#include <cstdint>
#include <deque>
#include <string>

#include "formats/arena.h"
#include "formats/entry_list.h"
#include "formats/group_key.h"
#include "formats/key_index.h"

namespace converter::formats {

class Collector {
 public:
  struct Group {
    GroupKey key;
    EntryList entries;
  };

  explicit Collector(const GroupShape& shape) : m_shape(shape) {}
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // The list of the group with this key (its texts, one for each of the shape's key fields),
  // created with its own copy of the key when missing. Callers append to it at once, so that no
  // group stays empty.
  EntryList& list_for(KeyTexts key) { return list_for(key, hash_key(key)); }
  // The same with the key's hash_key, worked out beforehand (on another thread, say).
  EntryList& list_for(KeyTexts key, std::uint64_t hash);
  // Fetches what list_for will look at first for a key with `hash`, ahead of the call.
  void prefetch(std::uint64_t hash) const noexcept { m_index.prefetch(hash); }

  // "<name>: <text>" for each key field of `key`, joined by "; ".
  std::string display(const GroupKey& key) const { return formats::display(m_shape, key); }

  // The groups in the order of their first entry.
  const std::deque<Group>& groups() const noexcept { return m_groups; }
  // The same, for writing groups out while the collector is filled (EntryList::give_back_stored).
  std::deque<Group>& groups() noexcept { return m_groups; }

  // The bytes of memory the stored entries take.
  std::uint64_t bytes_stored() const noexcept { return m_arena.bytes_in_use(); }
  std::uint64_t group_count() const noexcept { return m_groups.size(); }

  // The memory the entries are stored in, for giving pieces back from another thread
  // (Arena::give_back_later).
  Arena& arena() noexcept { return m_arena; }
  // Takes back what was given back from another thread, so that bytes_stored counts it no more.
  void take_back_written() noexcept { m_arena.take_back_later_pieces(); }

  // See Arena::prepare_ahead: the one call that another thread, a single one, may make while the
  // owner fills the collector.
  bool prepare_ahead() noexcept { return m_arena.prepare_ahead(); }

 private:
  GroupShape m_shape;
  Arena m_arena;
  // A deque, so that a list handed out stays valid while later groups are added.
  std::deque<Group> m_groups;
  KeyIndex m_index;         // the groups by key, by their place in m_groups
  Group* m_last = nullptr;  // the group used last: consecutive lines mostly share a key
  std::uint64_t m_last_hash = 0;
};

}  // namespace converter::formats
