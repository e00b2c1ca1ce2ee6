// The arena's slabs, the pieces given back and handed out again, the memory made present ahead
// (arena.h).

#include "formats/arena.h"

#include <algorithm>
#include <bit>
#include <new>
#include <optional>

#include "platform/pages.h"

namespace converter::formats {

namespace {

constexpr std::size_t k_slab_size = std::size_t{32} << 20;

static_assert(Arena::k_smallest_reused << 8 == Arena::k_largest_reused);

// The index of the reused size `size` is, or none.
std::optional<std::size_t> reused_index(std::size_t size) noexcept {
  if (size < Arena::k_smallest_reused || size > Arena::k_largest_reused) return std::nullopt;
  if (!std::has_single_bit(size)) return std::nullopt;
  return static_cast<std::size_t>(std::countr_zero(size) -
                                  std::countr_zero(Arena::k_smallest_reused));
}

}  // namespace

Arena::~Arena() {
  for (const Slab& slab : m_slabs) platform::free_pages(slab.data, slab.size);
}

char* Arena::allocate(std::size_t size) {
  take_back_later_pieces();
  size = round_up(size, k_alignment);
  if (auto index = reused_index(size); index && !m_reusable[*index].empty()) {
    char* piece = m_reusable[*index].back();
    m_reusable[*index].pop_back();
    m_in_use += size;
    return piece;
  }
  if (size > m_left) {
    // A piece too large for a slab of its own gets one of its size; the current slab stays open.
    bool oversized = size > k_slab_size / 4;
    std::size_t slab_size = oversized ? round_up(size, std::size_t{2} << 20) : k_slab_size;
    auto* data = static_cast<char*>(platform::allocate_pages(slab_size));
    if (data == nullptr) throw std::bad_alloc();
    m_slabs.push_back(Slab{data, slab_size});
    if (oversized) {
      m_in_use += size;
      return data;
    }
    {
      std::lock_guard<platform::Mutex> lock(m_slab_mutex);
      m_slab_begin = data;
      m_slab_end = data + slab_size;
    }
    m_next = data;
    m_left = slab_size;
  }
  char* piece = m_next;
  m_next += size;
  m_left -= size;
  m_in_use += size;
  m_frontier.store(m_next, std::memory_order_release);
  return piece;
}

void Arena::give_back(char* piece, std::size_t size) {
  size = round_up(size, k_alignment);
  // May throw, before anything has changed.
  if (auto index = reused_index(size)) m_reusable[*index].push_back(piece);
  m_in_use -= size;
}

void Arena::give_back_later(char* piece, std::size_t size) noexcept {
  size = round_up(size, k_alignment);
  std::lock_guard<platform::Mutex> lock(m_later_mutex);
  try {
    if (reused_index(size)) m_later.push_back(Piece{piece, size});
  } catch (const std::bad_alloc&) {
    // Not handed out again, but no longer counted as in use.
  }
  m_later_bytes += size;
  m_any_later.store(true, std::memory_order_release);
}

void Arena::take_back_later_pieces() noexcept {
  if (!m_any_later.load(std::memory_order_acquire)) return;
  std::lock_guard<platform::Mutex> lock(m_later_mutex);
  for (const Piece& piece : m_later) {
    try {
      m_reusable[*reused_index(piece.size)].push_back(piece.data);
    } catch (const std::bad_alloc&) {
      break;  // the rest is not handed out again
    }
  }
  m_later.clear();
  m_in_use -= m_later_bytes;
  m_later_bytes = 0;
  m_any_later.store(false, std::memory_order_relaxed);
}

bool Arena::prepare_ahead() noexcept {
  constexpr std::size_t k_step = std::size_t{2} << 20;
  constexpr std::size_t k_distance = std::size_t{2} << 20;
  char* frontier = m_frontier.load(std::memory_order_acquire);
  char* begin = nullptr;
  char* end = nullptr;
  {
    std::lock_guard<platform::Mutex> lock(m_slab_mutex);
    begin = m_slab_begin;
    end = m_slab_end;
  }
  // Between slabs, or a slab not yet in use: wait for the next round.
  if (frontier == nullptr || frontier < begin || frontier >= end) return false;
  if (m_prepared < frontier || m_prepared > end) m_prepared = frontier;
  char* limit =
      frontier + std::min<std::size_t>(k_distance, static_cast<std::size_t>(end - frontier));
  if (m_prepared >= limit) return false;
  char* stop =
      m_prepared + std::min<std::size_t>(k_step, static_cast<std::size_t>(limit - m_prepared));
  if (!platform::prepare_pages(m_prepared, static_cast<std::size_t>(stop - m_prepared))) {
    m_prepared = end;  // not offered here: nothing more to do in this slab
    return false;
  }
  m_prepared = stop;
  return true;
}

}  // namespace converter::formats
