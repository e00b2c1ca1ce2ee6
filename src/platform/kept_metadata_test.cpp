// Tests of the attributes, access lists and encryption a replacing file keeps.

#include "platform/kept_metadata.h"

#include <gtest/gtest.h>

namespace converter::platform {
namespace {

// Table-driven checks of the three decisions: each row goes through one function, and its text
// names the row when the result differs. The attribute values are written out as numbers because
// the constants of the code under test are local to its file, so a changed constant there fails
// here.
TEST(KeptMetadata, OnlyTheAttributesAUserSets) {
  struct Case {
    const char* what;
    std::uint32_t old_file;
    std::uint32_t kept;
  };
  // The mask of kept bits is 0x2027. The normal bit, 0x80, is not in it, so the second row gets
  // its 0x80 back through the fallback for an empty result, as the first does. In the cloud row,
  // 0x5C0001 & 0x2027 leaves 0x1.
  const Case cases[] = {
      {"nothing set", 0x0, 0x80},
      {"normal", 0x80, 0x80},
      {"read-only, hidden, system, archive", 0x1 | 0x2 | 0x4 | 0x20, 0x1 | 0x2 | 0x4 | 0x20},
      {"not content indexed", 0x2000 | 0x20, 0x2000 | 0x20},
      {"offline: the new file is here", 0x1000 | 0x20, 0x20},
      {"temporary", 0x100 | 0x20, 0x20},
      {"sparse, compressed, encrypted", 0x200 | 0x800 | 0x4000, 0x80},
      {"a reparse point, a directory", 0x400 | 0x10, 0x80},
      {"a cloud file: pinned, unpinned, recalled on open or on access",
       0x80000 | 0x100000 | 0x40000 | 0x400000 | 0x1, 0x1},
      {"integrity stream, no scrub", 0x8000 | 0x20000 | 0x2, 0x2},
  };
  for (const Case& c : cases) EXPECT_EQ(kept_attributes(c.old_file), c.kept) << c.what;
}

TEST(KeptMetadata, TheAccessListOnlyWhereItIsNotInheritedAnyway) {
  using Entries = AccessEntries;
  struct Case {
    const char* what;
    Entries entries;
    bool is_protected;
    bool copied;
  };
  // The second and third rows differ only in protection, which alone turns the answer to true; the
  // last two show that it makes no difference once the file has entries of its own.
  const Case cases[] = {
      {"no access list (FAT, exFAT)", Entries::none, false, false},
      {"inherited entries only", Entries::inherited_only, false, false},
      {"inherited, then protected from inheritance", Entries::inherited_only, true, true},
      {"entries of its own", Entries::own, false, true},
      {"entries of its own, protected", Entries::own, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copies_access_list(c.entries, c.is_protected), c.copied) << c.what;
  }
}

TEST(KeptMetadata, AnEncryptedFileIsReplacedOnlyByAnEncryptedOne) {
  constexpr std::uint32_t encrypted = 0x4000;
  constexpr std::uint32_t archive = 0x20;
  struct Case {
    const char* what;
    std::uint32_t old_attributes;
    std::uint32_t new_attributes;
    bool kept;
  };
  // These are the four combinations of the encrypted bit in the old and new file. Only the second
  // is refused: 0x4020 has the bit and 0x20 lacks it. The archive bit varies in the rows without
  // affecting the answer.
  const Case cases[] = {
      {"neither encrypted", archive, archive, true},
      {"the old one encrypted, the new one not", encrypted | archive, archive, false},
      {"both encrypted (an encrypted folder)", encrypted, encrypted | archive, true},
      {"only the new one encrypted", archive, encrypted, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keeps_encryption(c.old_attributes, c.new_attributes), c.kept) << c.what;
  }
}

}  // namespace
}  // namespace converter::platform
