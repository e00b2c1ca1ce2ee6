// What both systems share of files, on top of their own calls.

#include "platform/file.h"

namespace converter::platform {

std::optional<io::Error> truncate(File& file) {
  // Truncating an empty file is not free: some file systems then write it out when it is closed.
  if (auto known = status(file); known && known->size == 0) return std::nullopt;
  return set_length(file, 0);
}

Expected<std::size_t, io::Error> read_into(File& file, char* data, std::size_t capacity,
                                           bool regular) {
  std::size_t used = 0;
  while (used < capacity) {
    std::size_t asked = capacity - used;
    auto got = read_some(file, data + used, asked);
    if (!got) return std::move(got.error());
    used += *got;
    if (*got == 0 || (regular && *got < asked)) break;
  }
  return used;
}

std::optional<io::Error> read_to_end(File& file, ByteBuffer& buffer,
                                     std::optional<std::uint64_t> size) {
  // One byte more than the size, so that the end is seen without growing the buffer.
  std::size_t expected = size ? static_cast<std::size_t>(*size) + 1 : std::size_t{64} << 10;
  buffer.reserve(buffer.size() + expected);
  for (;;) {
    if (buffer.size() == buffer.capacity()) buffer.reserve(buffer.capacity() * 2);
    std::size_t room = buffer.capacity() - buffer.size();
    auto got = read_into(file, buffer.data() + buffer.size(), room, size.has_value());
    if (!got) return std::move(got.error());
    buffer.set_size(buffer.size() + *got);
    if (*got < room) return std::nullopt;
  }
}

bool is_lasting_file_index(std::uint64_t low, std::uint64_t high,
                           const VolumeFacts& facts) noexcept {
  constexpr std::uint64_t k_ones = ~std::uint64_t{0};
  if (low == 0 && high == 0) return false;
  if (low == k_ones && (high == 0 || high == k_ones)) return false;
  return !facts.remote || facts.opens_by_file_id;
}

}  // namespace converter::platform
