// Tests of the arena: alignment, counts, pieces given back and handed out again.

#include "formats/arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace converter::formats {
namespace {

constexpr std::size_t k_mib = std::size_t{1} << 20;

std::uintptr_t address(const char* piece) {
  return reinterpret_cast<std::uintptr_t>(piece);
}
bool aligned(const char* piece) {
  return address(piece) % Arena::k_alignment == 0;
}

// A piece given back is handed out again for a request of the same reused size, both rounded to
// the alignment first, and only then; the bytes in use count rounded sizes.
TEST(Arena, APieceGivenBackIsReusedOnlyForItsPowerOfTwoSize) {
  struct Case {
    std::size_t given;  // the size the piece was asked for and given back with
    std::size_t asked;  // the next request
    bool reused;
  };
  const Case cases[] = {
      {256, 256, true},               // the smallest reused size
      {200, 256, true},               // given back rounded up to 256
      {256, 193, true},               // asked rounded up to 256
      {64 << 10, 64 << 10, true},     // the largest reused size
      {512, 256, false},              // each size apart
      {256, 512, false},              //
      {320, 320, false},              // a multiple of the alignment, no power of two
      {128, 128, false},              // below the reused range
      {128 << 10, 128 << 10, false},  // above it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.given << " given back, " << c.asked << " asked");
    Arena arena;
    char* first = arena.allocate(c.given);
    EXPECT_EQ(arena.bytes_in_use(), Arena::round_up(c.given));
    arena.give_back(first, c.given);
    EXPECT_EQ(arena.bytes_in_use(), 0u);
    char* second = arena.allocate(c.asked);
    EXPECT_EQ(second == first, c.reused);
    EXPECT_TRUE(aligned(second));
    EXPECT_EQ(arena.bytes_in_use(), Arena::round_up(c.asked));
  }
}

// Each piece given back is handed out once, then fresh memory follows.
TEST(Arena, APieceGivenBackIsHandedOutOnce) {
  Arena arena;
  char* a = arena.allocate(1024);
  char* b = arena.allocate(1024);
  arena.give_back(a, 1024);
  arena.give_back(b, 1024);
  char* first = arena.allocate(1024);
  char* second = arena.allocate(1024);
  char* fresh = arena.allocate(1024);
  EXPECT_NE(first, second);
  EXPECT_TRUE((first == a && second == b) || (first == b && second == a));
  EXPECT_NE(fresh, a);
  EXPECT_NE(fresh, b);
  EXPECT_EQ(arena.bytes_in_use(), 3u * 1024);
}

// Pieces of every size, across the end of a slab and with pieces too large for a slab between
// them: each begins at a multiple of the alignment, none overlaps another, and the bytes in use
// are their rounded sizes. A piece too large for a slab leaves the slab being filled open.
TEST(Arena, PiecesAreAlignedApartAndCounted) {
  // The first slab holds the pieces up to the third of 8 MiB and the one of 1 byte; the fourth
  // of 8 MiB goes into the next.
  const std::size_t sizes[] = {1,         63,        64,        65, 100,       4097, 8 * k_mib,
                               8 * k_mib, 8 * k_mib, 9 * k_mib, 1,  8 * k_mib, 300,  64 << 10};
  Arena arena;
  struct Piece {
    char* data;
    std::size_t size;
  };
  std::vector<Piece> pieces;
  std::uint64_t in_use = 0;
  for (std::size_t size : sizes) {
    char* data = arena.allocate(size);
    EXPECT_TRUE(aligned(data)) << size;
    in_use += Arena::round_up(size);
    EXPECT_EQ(arena.bytes_in_use(), in_use) << size;
    pieces.push_back({data, size});
  }
  for (const Piece& piece : pieces) std::memset(piece.data, 'x', piece.size);  // all writable
  std::vector<Piece> by_address = pieces;
  std::sort(by_address.begin(), by_address.end(),
            [](const Piece& a, const Piece& b) { return address(a.data) < address(b.data); });
  for (std::size_t i = 1; i < by_address.size(); ++i) {
    EXPECT_LE(address(by_address[i - 1].data) + by_address[i - 1].size, address(by_address[i].data))
        << "a piece of " << by_address[i - 1].size << " bytes overlaps one of "
        << by_address[i].size;
  }
  // Around the piece of 9 MiB, too large for a slab: the next piece follows the one before it.
  EXPECT_EQ(pieces[10].data, pieces[8].data + 8 * k_mib);

  for (const Piece& piece : pieces) arena.give_back(piece.data, piece.size);
  EXPECT_EQ(arena.bytes_in_use(), 0u);
}

}  // namespace
}  // namespace converter::formats
