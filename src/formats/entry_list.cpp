// A group's chunks of entries: appending, room reserved, stored chunks taken and given back
// (entry_list.h).

#include "formats/entry_list.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/bytes.h"

namespace converter::formats {

namespace {

// Chunks are of the sizes that the arena hands out again once given back, unless an entry needs
// more. They double up to 8 KiB and stay there: a group leaves at most that much unused, and
// groups written out again and again reuse each other's chunks. With 1,200 groups growing side by
// side to the size they are written out at (payroll), 64 KiB chunks left up to half of each last
// chunk unused, and the peak memory at 0.45 of the corpus against 0.33 now; the summaries are
// written from a buffer of their own all the same.
constexpr std::size_t k_smallest_chunk = Arena::k_smallest_reused;
constexpr std::size_t k_largest_chunk = std::size_t{8} << 10;
static_assert(k_largest_chunk <= Arena::k_largest_reused);

}  // namespace

StoredBlocks::Chunk& EntryList::new_chunk(std::size_t needed) {
  std::vector<StoredBlocks::Chunk>& chunks = m_stored.m_chunks;
  // Chunks grow with the group: small groups waste little, large ones need few chunks.
  std::size_t capacity =
      chunks.empty() ? std::bit_ceil(std::clamp(2 * needed, k_smallest_chunk, k_largest_chunk))
                     : std::min(chunks.back().capacity * 2, k_largest_chunk);
  capacity = Arena::round_up(std::max(capacity, needed));
  // Room first, so that a failure leaves the list as it was.
  chunks.reserve(chunks.size() + 1);
  chunks.push_back(StoredBlocks::Chunk{m_arena->allocate(capacity), 0, capacity});
  return chunks.back();
}

void EntryList::append(std::string_view entry) {
  const std::size_t needed = entry.size() + m_line_end.size();
  std::vector<StoredBlocks::Chunk>& chunks = m_stored.m_chunks;
  StoredBlocks::Chunk& chunk =
      chunks.empty() || chunks.back().capacity - chunks.back().size < needed ? new_chunk(needed)
                                                                             : chunks.back();
  char* out = chunk.data + chunk.size;
  copy_entry(out, entry);
  std::memcpy(out + entry.size(), m_line_end.data(), m_line_end.size());
  chunk.size += needed;
  m_stored.m_bytes += needed;
  ++m_count;
}

void EntryList::reserve(std::uint64_t bytes, std::uint64_t count,
                        std::vector<std::span<char>>& room) {
  std::vector<StoredBlocks::Chunk>& chunks = m_stored.m_chunks;
  std::uint64_t left = bytes;
  while (left > 0) {
    // The rest of the last chunk first; then chunks of the usual sizes, the entries cut across
    // them, so that every chunk is of a size the arena hands out again.
    StoredBlocks::Chunk& chunk =
        !chunks.empty() && chunks.back().capacity > chunks.back().size
            ? chunks.back()
            : new_chunk(static_cast<std::size_t>(std::min<std::uint64_t>(left, k_largest_chunk)));
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.capacity - chunk.size));
    room.emplace_back(chunk.data + chunk.size, take);
    chunk.size += take;
    left -= take;
  }
  m_stored.m_bytes += bytes;
  m_count += count;
}

void EntryList::give_back_stored() {
  for (const StoredBlocks::Chunk& chunk : m_stored.m_chunks) {
    m_arena->give_back(chunk.data, chunk.capacity);
  }
  m_stored.m_chunks.clear();
  m_written_out_bytes += m_stored.m_bytes;
  m_stored.m_bytes = 0;
}

StoredBlocks EntryList::take_stored() noexcept {
  StoredBlocks taken = std::move(m_stored);
  m_stored = StoredBlocks();
  m_written_out_bytes += taken.m_bytes;
  return taken;
}

std::uint64_t StoredBlocks::capacity() const noexcept {
  std::uint64_t total = 0;
  for (const Chunk& chunk : m_chunks) total += chunk.capacity;
  return total;
}

void StoredBlocks::give_back_later(Arena& arena) noexcept {
  for (const Chunk& chunk : m_chunks) arena.give_back_later(chunk.data, chunk.capacity);
  m_chunks.clear();
  m_bytes = 0;
}

std::uint64_t entry_count(const EntryList& list) noexcept {
  // Every entry is a non-empty text without a line feed, so each one counts exactly one line.
  return list.size();
}

}  // namespace converter::formats
