#pragma once

// Memory for the entries of a run, taken in large slabs from the system.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/sync.h"

namespace converter::formats {

// Memory for entries: large slabs, handed out in pieces that live as long as the arena, or until
// they are given back. Slabs are filled front to back, so pages that are never handed out are
// never touched; pieces of a reused size (a power of two from k_smallest_reused to
// k_largest_reused) given back are handed out again, for that size, before fresh memory is.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // Every piece is a multiple of this long, and begins at such a multiple: a cache line, so that
  // the system copies a piece to a file at full speed.
  static constexpr std::size_t k_alignment = 64;
  static constexpr std::size_t round_up(std::size_t size, std::size_t unit = k_alignment) {
    return (size + unit - 1) / unit * unit;
  }

  static constexpr std::size_t k_smallest_reused = 256;
  static constexpr std::size_t k_largest_reused = std::size_t{64} << 10;

  // Throws std::bad_alloc when memory is exhausted.
  char* allocate(std::size_t size);

  // Gives back a piece that allocate(size) returned; only pieces of a reused size are used again.
  void give_back(char* piece, std::size_t size);

  // The same from any thread, while the owner goes on using the arena: the piece is handed out
  // again once the owner takes it back (take_back_later_pieces, or its next allocate).
  void give_back_later(char* piece, std::size_t size) noexcept;
  // Takes back what was given back later; on the owner's thread.
  void take_back_later_pieces() noexcept;

  // The bytes handed out and not given back (or given back later, not yet taken back).
  std::uint64_t bytes_in_use() const noexcept { return m_in_use; }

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
  // Pieces given back, by size: k_smallest_reused << i.
  static constexpr std::size_t k_reused_sizes = 9;
  std::vector<char*> m_reusable[k_reused_sizes];
  std::uint64_t m_in_use = 0;
  char* m_next = nullptr;
  std::size_t m_left = 0;

  // Pieces given back later, until the owner takes them back.
  struct Piece {
    char* data;
    std::size_t size;
  };
  platform::Mutex m_later_mutex;
  std::vector<Piece> m_later;            // guarded by m_later_mutex
  std::uint64_t m_later_bytes = 0;       // guarded by m_later_mutex
  std::atomic<bool> m_any_later{false};  // whether m_later_bytes is not 0

  // What prepare_ahead needs to know, shared with the thread that calls it.
  platform::Mutex m_slab_mutex;
  char* m_slab_begin = nullptr;  // the slab being filled; guarded by m_slab_mutex
  char* m_slab_end = nullptr;
  std::atomic<char*> m_frontier{nullptr};  // m_next, published
  char* m_prepared = nullptr;              // prepare_ahead's own: ready up to here
};

}  // namespace converter::formats
