#include "formats/entry_list.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace converter::formats {

namespace {

// Chunks are of the sizes that the arena hands out again once given back, unless an entry needs
// more.
constexpr std::size_t k_smallest_chunk = Arena::k_smallest_reused;
constexpr std::size_t k_largest_chunk = Arena::k_largest_reused;

// Copies `entry` to `out`: entries are short, and a call to the C library's memcpy costs more
// than the copy where that is not inlined (msvcrt, which the Windows build uses).
void copy_entry(char* out, std::string_view entry) noexcept {
  const char* in = entry.data();
  std::size_t size = entry.size();
  if (size < 16) {
    std::memcpy(out, in, size);
    return;
  }
  for (std::size_t done = 0; done + 16 <= size; done += 16) std::memcpy(out + done, in + done, 16);
  std::memcpy(out + size - 16, in + size - 16, 16);  // the rest, overlapping what is copied
}

}  // namespace

std::uint64_t count_lines(std::string_view text) noexcept {
  auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++feeds;
  return feeds;
}

void EntryList::append(std::string_view entry) {
  std::size_t needed = entry.size() + 2;
  if (m_chunks.empty() || m_chunks.back().capacity - m_chunks.back().size < needed) {
    // Chunks grow with the group: small groups waste little, large ones need few chunks.
    std::size_t capacity =
        m_chunks.empty() ? std::bit_ceil(std::clamp(2 * needed, k_smallest_chunk, k_largest_chunk))
                         : std::min(m_chunks.back().capacity * 2, k_largest_chunk);
    capacity = Arena::round_up(std::max(capacity, needed));
    m_chunks.push_back(Chunk{m_arena->allocate(capacity), 0, capacity});
  }
  Chunk& chunk = m_chunks.back();
  char* out = chunk.data + chunk.size;
  copy_entry(out, entry);
  out[entry.size()] = '\r';
  out[entry.size() + 1] = '\n';
  chunk.size += needed;
  m_stored_bytes += needed;
  ++m_count;
}

void EntryList::give_back_stored() {
  for (const Chunk& chunk : m_chunks) m_arena->give_back(chunk.data, chunk.capacity);
  m_chunks.clear();
  m_written_out_bytes += m_stored_bytes;
  m_stored_bytes = 0;
}

std::uint64_t entry_count(const EntryList& list) noexcept {
  // Every entry is a non-empty text without a line feed, so each one counts exactly one line.
  return list.size();
}

}  // namespace converter::formats
