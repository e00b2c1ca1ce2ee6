#pragma once

// The entries of one group, stored ready to be written.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "formats/arena.h"

namespace converter::formats {

// Stored bytes taken from an arena: the chunks in order, each used from its start. What a group
// stores, or what it stored before it was taken for writing out (EntryList::take_stored).
class StoredBlocks {
 public:
  struct Chunk {
    char* data;
    std::size_t size;
    std::size_t capacity;
  };

  // Every stored byte in order, cut into blocks; a block need not end with a whole entry.
  template <typename F>
  void for_each_block(F&& f) const {
    for (const Chunk& chunk : m_chunks) f(std::string_view(chunk.data, chunk.size));
  }
  std::uint64_t byte_size() const noexcept { return m_bytes; }
  // The memory the chunks take.
  std::uint64_t capacity() const noexcept;

  // Gives the chunks' memory back to `arena` from any thread (Arena::give_back_later); they are
  // empty then.
  void give_back_later(Arena& arena) noexcept;

 private:
  friend class EntryList;
  std::vector<Chunk> m_chunks;
  std::uint64_t m_bytes = 0;
};

// The entries of one group, each an owned copy of a data line, in the order of addition. They are
// stored in chunks taken from the collector's arena, each entry followed by the format's line end,
// so that the group's summary file can be written straight from the chunks. The entries stored so
// far may be written out and their memory given back (give_back_stored, or take_stored): those that
// follow are stored anew, and the list still counts them all.
class EntryList {
 public:
  // `line_end` (the format's constant, which outlives the list) is stored after every entry; it
  // holds one line feed, at its end.
  EntryList(Arena& arena, std::string_view line_end) : m_arena(&arena), m_line_end(line_end) {}

  std::string_view line_end() const noexcept { return m_line_end; }

  // `entry` must not be empty and must not hold a line feed.
  void append(std::string_view entry);

  // Room for `count` entries of `bytes` bytes in all, their line ends included, after those stored:
  // the pieces, in order, are added to `room`, to be filled with the entries in order (on any
  // thread) before the stored bytes are read. The entries count as stored from here on; an entry
  // may be cut across two pieces. Throws std::bad_alloc when memory runs out; the list is unusable
  // then.
  void reserve(std::uint64_t bytes, std::uint64_t count, std::vector<std::span<char>>& room);

  // Every entry added, stored or written out.
  std::uint64_t size() const noexcept { return m_count; }

  // The stored bytes: every entry stored followed by the line end, in order, cut into chunks.
  template <typename F>
  void for_each_block(F&& f) const {
    m_stored.for_each_block(f);
  }
  const StoredBlocks& stored() const noexcept { return m_stored; }

  // The number of stored bytes, line ends included: with the bytes written out, the size of the
  // group's summary file.
  std::uint64_t byte_size() const noexcept { return m_stored.m_bytes; }

  // The bytes given back after they were written out, line ends included.
  std::uint64_t written_out_bytes() const noexcept { return m_written_out_bytes; }

  // Gives the memory of the stored entries back to the arena once they have been written out
  // (for_each_block); they no longer count as stored.
  void give_back_stored();
  // The stored entries, taken to be written out elsewhere and given back from there
  // (StoredBlocks::give_back_later); they count as written out from here on.
  StoredBlocks take_stored() noexcept;

 private:
  // A chunk for at least `needed` more bytes, after the last one.
  StoredBlocks::Chunk& new_chunk(std::size_t needed);

  Arena* m_arena;
  std::string_view m_line_end;
  StoredBlocks m_stored;
  std::uint64_t m_count = 0;
  std::uint64_t m_written_out_bytes = 0;
};

// The number of lines that the entries of `list` make: one each, since no entry is empty or holds
// a line feed.
std::uint64_t entry_count(const EntryList& list) noexcept;

}  // namespace converter::formats
