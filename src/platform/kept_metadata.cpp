// The decisions of kept_metadata.h on attributes and access lists.

#include "platform/kept_metadata.h"

namespace converter::platform {

namespace {

// Pure bit and flag decisions for a file about to replace another, with no system calls and no
// shared state beyond these constants. Their values equal the Windows FILE_ATTRIBUTE_ flags.
constexpr std::uint32_t k_read_only = 0x1;
constexpr std::uint32_t k_hidden = 0x2;
constexpr std::uint32_t k_system = 0x4;
constexpr std::uint32_t k_archive = 0x20;
constexpr std::uint32_t k_normal = 0x80;
constexpr std::uint32_t k_not_content_indexed = 0x2000;
constexpr std::uint32_t k_encrypted = 0x4000;

}  // namespace

std::uint32_t kept_attributes(std::uint32_t attributes) noexcept {
  const std::uint32_t kept =
      attributes & (k_read_only | k_hidden | k_system | k_archive | k_not_content_indexed);
  // An old value of 0x4020 gives 0x20, while 0x4000 alone masks to 0 and so becomes 0x80.
  return kept == 0 ? k_normal : kept;
}

bool keeps_encryption(std::uint32_t old_attributes, std::uint32_t new_attributes) noexcept {
  return (old_attributes & k_encrypted) == 0 || (new_attributes & k_encrypted) != 0;
}

bool copies_access_list(AccessEntries entries, bool protected_from_inheritance) noexcept {
  // Decided first, so protection cannot turn an absent list into one to copy.
  if (entries == AccessEntries::none) return false;
  return entries == AccessEntries::own || protected_from_inheritance;
}

}  // namespace converter::platform
