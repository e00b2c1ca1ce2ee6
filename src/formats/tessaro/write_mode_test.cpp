// Tests of the choice of the writing mode.

#include "formats/tessaro/write_mode.h"

#include <gtest/gtest.h>

namespace converter::formats::tessaro {
namespace {

TEST(WriteMode, ChosenFromWhatTheNameHolds) {
  using Kind = platform::EntryType;
  struct Case {
    const char* what;
    NameFacts facts;
    WriteMode mode;
  };
  const Case cases[] = {
      {"absent", {.type = Kind::missing}, WriteMode::replace},
      {"regular, one name", {.type = Kind::regular}, WriteMode::replace},
      {"regular, two names", {.type = Kind::regular, .link_count = 2}, WriteMode::in_place},
      {"symbolic link", {.type = Kind::symlink}, WriteMode::in_place},
      {"device", {.type = Kind::device}, WriteMode::in_place},
      {"FIFO or socket", {.type = Kind::fifo_or_socket}, WriteMode::refuse},
      {"directory", {.type = Kind::directory}, WriteMode::refuse},
      {"a source or an earlier summary",
       {.type = Kind::regular, .read_or_written = true},
       WriteMode::refuse},
      {"a link to a source", {.type = Kind::symlink, .read_or_written = true}, WriteMode::refuse},
      {"a second name of a source",
       {.type = Kind::regular, .link_count = 2, .read_or_written = true},
       WriteMode::refuse},
      {"held without delete sharing",
       {.type = Kind::regular, .held_without_delete_sharing = true},
       WriteMode::in_place},
      {"cannot be replaced in one step",
       {.type = Kind::regular, .replace_impossible = true},
       WriteMode::in_place},
      {"absent and cannot be created",
       {.type = Kind::missing, .replace_impossible = true},
       WriteMode::refuse},
      // What the name came to hold after its group's turn began.
      {"a link made meanwhile",
       {.type = Kind::symlink, .not_as_at_turn = true},
       WriteMode::replace},
      {"a second name made meanwhile",
       {.type = Kind::regular, .link_count = 2, .not_as_at_turn = true},
       WriteMode::replace},
      {"a device put there meanwhile",
       {.type = Kind::device, .not_as_at_turn = true},
       WriteMode::replace},
      {"a file made meanwhile that cannot be replaced in one step",
       {.type = Kind::regular,
        .held_without_delete_sharing = true,
        .replace_impossible = true,
        .not_as_at_turn = true},
       WriteMode::refuse},
      {"a source linked there meanwhile",
       {.type = Kind::regular, .link_count = 2, .read_or_written = true, .not_as_at_turn = true},
       WriteMode::refuse},
      {"gone again meanwhile", {.type = Kind::missing, .not_as_at_turn = true}, WriteMode::replace},
      {"a directory made meanwhile",
       {.type = Kind::directory, .not_as_at_turn = true},
       WriteMode::refuse},
      // Where identities tell nothing, a second name may be a source's.
      {"identity unknown, one name",
       {.type = Kind::regular, .identity_unknown = true},
       WriteMode::replace},
      {"identity unknown, two names",
       {.type = Kind::regular, .link_count = 2, .identity_unknown = true},
       WriteMode::refuse},
      {"identity unknown, held",
       {.type = Kind::regular, .held_without_delete_sharing = true, .identity_unknown = true},
       WriteMode::in_place},
      // ... and a link may lead to one.
      {"identity unknown, a symbolic link",
       {.type = Kind::symlink, .identity_unknown = true},
       WriteMode::refuse},
      {"identity unknown, a device",
       {.type = Kind::device, .identity_unknown = true},
       WriteMode::in_place},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_write_mode(c.facts), c.mode) << c.what;
}

// Which errors mean that the name is written in place after all, where it keeps what it has. While
// the new file takes what the old one keeps: only a refusal of access; any other error is a fault
// of that group. While an encrypted new file is made for an encrypted summary: EFS refusing it,
// or access refused; a fault that writing in place would meet after cutting the old file fails
// the group instead.
TEST(WriteMode, InPlaceOnlyAfterARefusal) {
  using Kind = io::ErrorKind;
  struct Case {
    Kind kind;
    bool after_metadata;
    bool after_encryption;
  };
  const Case cases[] = {
      {Kind::PermissionDenied, true, true}, {Kind::Unsupported, false, true},
      {Kind::Uncategorized, false, false},  {Kind::InvalidInput, false, false},
      {Kind::NotFound, false, false},       {Kind::StorageFull, false, false},
      {Kind::FileTooLarge, false, false},   {Kind::OutOfMemory, false, false},
      {Kind::ResourceBusy, false, false},   {Kind::ReadOnlyFilesystem, false, false},
  };
  for (const Case& c : cases) {
    const io::Error error = io::Error::custom(c.kind, "refused");
    EXPECT_EQ(metadata_refusal_means_in_place(error), c.after_metadata) << io::kind_name(c.kind);
    EXPECT_EQ(encryption_refusal_means_in_place(error), c.after_encryption)
        << io::kind_name(c.kind);
  }
}

}  // namespace
}  // namespace converter::formats::tessaro
