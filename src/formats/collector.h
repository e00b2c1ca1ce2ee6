#pragma once

// The entries of every source file read successfully, grouped by key: what the reading phase
// fills and the writing phase writes. One thread fills it; see prepare_ahead for the one call
// another thread may make meanwhile.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/arena.h"
#include "formats/entry_list.h"

namespace converter::formats {

// The key of a group; two keys are equal when both texts are equal byte for byte.
struct GroupKey {
  std::string mandantennummer;
  std::string abrechnungszeitraum;

  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// "Mandantennummer: <first>; Abrechnungszeitraum: <second>".
std::string display(const GroupKey& key);

class Collector {
 public:
  struct Group {
    GroupKey key;
    EntryList entries;
  };

  Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // The list of the group with this key, created (with its own copy of the key) when missing.
  // Callers append to it at once, so that no group stays empty.
  EntryList& list_for(std::string_view mandantennummer, std::string_view abrechnungszeitraum) {
    return list_for(mandantennummer, abrechnungszeitraum,
                    hash_of(mandantennummer, abrechnungszeitraum));
  }
  // The same with the key's hash_of, worked out beforehand (on another thread, say).
  EntryList& list_for(std::string_view mandantennummer, std::string_view abrechnungszeitraum,
                      std::uint64_t hash);

  static std::uint64_t hash_of(std::string_view first, std::string_view second) noexcept;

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
  // Open addressing over the groups: a slot holds a group (nullptr: empty) and its key's hash.
  struct Slot {
    std::uint64_t hash = 0;
    Group* group = nullptr;
  };
  std::size_t find_slot(std::string_view first, std::string_view second,
                        std::uint64_t hash) const noexcept;
  void grow_index();

  Arena m_arena;
  // A deque, so that a list handed out stays valid while later groups are added.
  std::deque<Group> m_groups;
  std::vector<Slot> m_index;
  Group* m_last = nullptr;  // the group used last: consecutive lines mostly share a key
  std::uint64_t m_last_hash = 0;
};

}  // namespace converter::formats
