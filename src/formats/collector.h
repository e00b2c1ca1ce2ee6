#pragma once

// The state a run carries from reading to writing: the entries of every source file read
// successfully, grouped by key, and the extension of the last such file.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace converter::formats {

// The number of line feeds in `text`, plus one when the text does not end with one and is not
// empty.
std::uint64_t count_lines(std::string_view text) noexcept;

// The key of a group; two keys are equal when both texts are equal byte for byte.
struct GroupKey {
  std::string mandantennummer;
  std::string abrechnungszeitraum;

  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// "Mandantennummer: <first>; Abrechnungszeitraum: <second>".
std::string display(const GroupKey& key);

// Memory for entries: large slabs, handed out in pieces that live as long as the arena. Slabs are
// filled front to back, so pages that are never handed out are never touched.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // Throws std::bad_alloc when memory is exhausted.
  char* allocate(std::size_t size);

  // Makes a stretch of the memory that the next pieces will take ready for use (the system's work
  // of providing fresh pages), so that the thread filling the arena does not wait for it. Safe to
  // call from another thread while the arena is in use. False when nothing is left to do for now.
  bool prepare_ahead() noexcept;

 private:
  struct Slab {
    char* data;
    std::size_t size;
  };
  std::vector<Slab> m_slabs;
  char* m_next = nullptr;
  std::size_t m_left = 0;

  // What prepare_ahead needs to know, shared with the thread that calls it.
  std::mutex m_slab_mutex;
  char* m_slab_begin = nullptr;  // the slab being filled; guarded by m_slab_mutex
  char* m_slab_end = nullptr;
  std::atomic<char*> m_frontier{nullptr};  // m_next, published
  char* m_prepared = nullptr;              // prepare_ahead's own: ready up to here
};

// The entries of one group, each an owned copy of a data line, in the order of addition. They are
// stored in chunks taken from the collector's arena, each entry followed by CR LF, so that the
// group's summary file can be written straight from the chunks.
class EntryList {
 public:
  explicit EntryList(Arena& arena) : m_arena(&arena) {}

  // `entry` must not be empty and must not hold a line feed.
  void append(std::string_view entry);

  std::uint64_t size() const noexcept { return m_count; }

  // The stored bytes: every entry followed by CR LF, in order, cut into chunks.
  template <typename F>
  void for_each_block(F&& f) const {
    for (const Chunk& chunk : m_chunks) f(std::string_view(chunk.data, chunk.size));
  }

  // Every entry, without its line end, in order.
  std::vector<std::string_view> entries() const;

 private:
  struct Chunk {
    char* data;
    std::size_t size;
    std::size_t capacity;
  };
  Arena* m_arena;
  std::vector<Chunk> m_chunks;
  std::uint64_t m_count = 0;
};

// The sum of `count_lines` over the entries of `list`.
std::uint64_t entry_count(const EntryList& list) noexcept;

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

  const Group* find(std::string_view mandantennummer, std::string_view abrechnungszeitraum) const;

  // The groups in the order of their first entry.
  const std::deque<Group>& groups() const noexcept { return m_groups; }
  std::uint64_t group_count() const noexcept { return m_groups.size(); }

  // See Arena::prepare_ahead: safe from another thread.
  bool prepare_ahead() noexcept { return m_arena.prepare_ahead(); }

  // Extension (without dot) of the last source file read successfully, if it had one.
  std::optional<std::string> extension;

  // The files opened as source files in this run, whether they were usable or not, with the path
  // each was found under: no summary file may replace one of them.
  void note_source(const platform::FileIdentity& id, const std::filesystem::path& path);
  const std::filesystem::path* source_at(const platform::FileIdentity& id) const;
  using Sources =
      std::unordered_map<platform::FileIdentity, std::filesystem::path, platform::FileIdentityHash>;
  const Sources& sources() const noexcept { return m_sources; }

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
  Sources m_sources;
};

}  // namespace converter::formats
