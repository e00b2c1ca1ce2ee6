// The vector UTF-8 check, written once for every vector width: utf8_check.cpp includes this file
// once per instruction set, in a namespace that defines `Vector` and the operations below on it.
// No include guard, on purpose.
//
// Every byte is checked against the bytes before it, a whole vector at a time:
//  - a continuation byte (0x80-0xBF) stands exactly where a lead before it asks for one: one
//    byte after a lead of 0xC0 or more, two after 0xE0 or more, three after 0xF0 or more;
//  - no byte is 0xC0, 0xC1 (overlong two-byte forms) or 0xF5-0xFF;
//  - after 0xE0 the next byte is at least 0xA0 (overlong), after 0xED at most 0x9F (surrogates),
//    after 0xF0 at least 0x90 (overlong), after 0xF4 at most 0x8F (above U+10FFFF).
// ASCII after ASCII needs none of that. The bytes after the end count as
// zeros, so that a sequence cut short by the end is one that lacks its continuation.
//
// Needs, from the including namespace: k_width; Vector load(const unsigned char*); zero();
// splat(signed char); shifted_in<k>(Vector now, Vector before) (the vector k bytes earlier);
// greater (signed), equal, both, either, differ; any(Vector); is_ascii(Vector); k_has_lookup, and
// only where it is true lookup(halves, sixteen entries), high_halves, low_halves (each byte's high
// or low four bits) and subtract_saturated (unsigned bytes, at least zero).

// What the check carries from one vector to the next. An aggregate: an implicit constructor would
// not be compiled for the instruction set.
struct Blocks {
  Vector before;  // the vector checked last
  Vector errors;  // nonzero where a byte broke a rule
  bool before_ascii;
};

// Checks `now`, the vector after blocks.before, by comparisons.
inline void check_by_comparisons(Blocks& blocks, Vector now) {
  // The bytes with their high bit flipped compare as signed numbers in the order they have as
  // unsigned ones: 0x80-0xBF become 0x00-0x3F, 0xC0-0xFF 0x40-0x7F, ASCII negative.
  const Vector flip = splat(static_cast<signed char>(0x80));
  const Vector flipped = differ(now, flip);
  const Vector flipped_before = differ(blocks.before, flip);
  const Vector one_back = shifted_in<1>(flipped, flipped_before);
  const Vector two_back = shifted_in<2>(flipped, flipped_before);
  const Vector three_back = shifted_in<3>(flipped, flipped_before);

  const Vector continuation = greater(splat(-64), now);  // 0x80-0xBF as signed bytes
  const Vector wanted =
      either(greater(one_back, splat(0x3F)),
             either(greater(two_back, splat(0x5F)), greater(three_back, splat(0x6F))));
  Vector wrong = differ(continuation, wanted);
  wrong = either(wrong, greater(flipped, splat(0x74)));  // 0xF5-0xFF
  wrong = either(wrong,
                 both(greater(flipped, splat(0x3F)), greater(splat(0x42), flipped)));  // 0xC0, 0xC1
  wrong = either(wrong, both(equal(one_back, splat(0x60)),
                             greater(splat(0x20), flipped)));  // 0xE0 before < 0xA0
  wrong = either(wrong, both(equal(one_back, splat(0x6D)),
                             greater(flipped, splat(0x1F))));  // 0xED before > 0x9F
  wrong = either(wrong, both(equal(one_back, splat(0x70)),
                             greater(splat(0x10), flipped)));  // 0xF0 before < 0x90
  wrong = either(wrong, both(equal(one_back, splat(0x74)),
                             greater(flipped, splat(0x0F))));  // 0xF4 before > 0x8F
  blocks.errors = either(blocks.errors, wrong);
  blocks.before = now;
}

// Where the instruction set looks bytes up in a table of sixteen, the same rules by three
// lookups: each pair of neighbouring bytes, by the high and the low half of the first and the high
// half of the second, gives a set of the faults it may be. A fault is there where all three lookups
// have it. Then a continuation after a continuation is right exactly where a lead two or three
// bytes before asks for it.
namespace faults {
constexpr signed char k_too_short = 1 << 0;   // a lead, then no continuation
constexpr signed char k_too_long = 1 << 1;    // ASCII, then a continuation
constexpr signed char k_overlong_3 = 1 << 2;  // 0xE0, then 0x80-0x9F
constexpr signed char k_too_large = 1 << 3;   // 0xF4, then 0x90-0xBF; 0xF5-0xFF, then 0x90-0xBF
constexpr signed char k_surrogate = 1 << 4;   // 0xED, then 0xA0-0xBF
constexpr signed char k_overlong_2 = 1 << 5;  // 0xC0 or 0xC1, then a continuation
// 0xF0, then 0x80-0x8F (overlong); 0xF5-0xFF, then 0x80-0x8F (too large): the first byte's high
// half is the same, its low half tells the two apart.
constexpr signed char k_overlong_4_or_large = 1 << 6;
constexpr signed char k_two_continuations = static_cast<signed char>(0x80);
// The faults that the first byte's low half does not decide.
constexpr signed char k_any_low = k_too_short | k_too_long | k_two_continuations;
}  // namespace faults

// A template, so that it is made only for the instruction sets that have the lookups.
template <typename V>
void check_by_lookups(Blocks& blocks, V now) {
  using namespace faults;
  const V one_back = shifted_in<1>(now, blocks.before);
  const V by_first_high = lookup(
      high_halves(one_back), k_too_long, k_too_long, k_too_long, k_too_long, k_too_long, k_too_long,
      k_too_long, k_too_long, k_two_continuations, k_two_continuations, k_two_continuations,
      k_two_continuations, k_too_short | k_overlong_2, k_too_short,
      k_too_short | k_overlong_3 | k_surrogate, k_too_short | k_too_large | k_overlong_4_or_large);
  constexpr signed char k_large_low = k_any_low | k_too_large | k_overlong_4_or_large;
  const V by_first_low =
      lookup(low_halves(one_back), k_any_low | k_overlong_3 | k_overlong_2 | k_overlong_4_or_large,
             k_any_low | k_overlong_2, k_any_low, k_any_low, k_any_low | k_too_large, k_large_low,
             k_large_low, k_large_low, k_large_low, k_large_low, k_large_low, k_large_low,
             k_large_low, k_large_low | k_surrogate, k_large_low, k_large_low);
  constexpr signed char k_continuation =
      k_too_long | k_overlong_2 | k_two_continuations;  // after any lead or continuation
  const V by_second_high =
      lookup(high_halves(now), k_too_short, k_too_short, k_too_short, k_too_short, k_too_short,
             k_too_short, k_too_short, k_too_short,
             k_continuation | k_overlong_3 | k_overlong_4_or_large,  // 0x80-0x8F
             k_continuation | k_overlong_3 | k_too_large,            // 0x90-0x9F
             k_continuation | k_surrogate | k_too_large,             // 0xA0-0xAF
             k_continuation | k_surrogate | k_too_large,             // 0xB0-0xBF
             k_too_short, k_too_short, k_too_short, k_too_short);
  const V found = both(by_first_high, both(by_first_low, by_second_high));
  // A byte two after a lead of 0xE0 or more, or three after one of 0xF0 or more, must be a
  // continuation: its high bit, as the lookups give it for two continuations in a row.
  const V third = subtract_saturated(shifted_in<2>(now, blocks.before), splat(0x60));
  const V fourth = subtract_saturated(shifted_in<3>(now, blocks.before), splat(0x70));
  const V wanted = both(either(third, fourth), splat(k_two_continuations));
  blocks.errors = either(blocks.errors, differ(found, wanted));
  blocks.before = now;
}

template <bool k_lookups = k_has_lookup>
inline void check(Blocks& blocks, Vector now) {
  if constexpr (k_lookups) {
    check_by_lookups(blocks, now);
  } else {
    check_by_comparisons(blocks, now);
  }
}

// Checks the 64 bytes at `p`. ASCII after ASCII is skipped 64 bytes at a time: on text with an
// umlaut every few dozen bytes, that test goes the same way nearly every time.
constexpr std::size_t k_chunk = 64;
constexpr std::size_t k_per_chunk = k_chunk / k_width;

inline void check_chunk(Blocks& blocks, const unsigned char* p) {
  Vector vectors[k_per_chunk];
  Vector all = zero();
  for (std::size_t i = 0; i < k_per_chunk; ++i) {
    vectors[i] = load(p + i * k_width);
    all = either(all, vectors[i]);
  }
  if (is_ascii(all) && blocks.before_ascii) {
    blocks.before = vectors[k_per_chunk - 1];
    return;
  }
  for (std::size_t i = 0; i < k_per_chunk; ++i) check(blocks, vectors[i]);
  blocks.before_ascii = is_ascii(vectors[k_per_chunk - 1]);
}

inline bool valid(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  Blocks blocks{zero(), zero(), true};
  std::size_t i = 0;
  for (; i + k_chunk <= size; i += k_chunk) check_chunk(blocks, p + i);
  // The rest, fewer than k_chunk bytes, and zeros after it: a sequence cut short by the end lacks
  // its first missing continuation within this chunk.
  unsigned char last[k_chunk] = {};
  if (size > i) std::memcpy(last, p + i, size - i);
  check_chunk(blocks, last);
  return !any(blocks.errors);
}
