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
// greater (signed), equal, both, either, differ; any(Vector); is_ascii(Vector).

// What the check carries from one vector to the next. An aggregate: an implicit constructor would
// not be compiled for the instruction set.
struct Blocks {
  Vector before;  // the vector checked last
  Vector errors;  // nonzero where a byte broke a rule
  bool before_ascii;
};

// Checks `now`, the vector after blocks.before.
inline void check(Blocks& blocks, Vector now) {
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
