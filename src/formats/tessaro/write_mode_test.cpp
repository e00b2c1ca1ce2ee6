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
      {"absent", {Kind::missing}, WriteMode::replace},
      {"regular, one name", {Kind::regular, 1}, WriteMode::replace},
      {"regular, two names", {Kind::regular, 2}, WriteMode::in_place},
      {"symbolic link", {Kind::symlink}, WriteMode::in_place},
      {"device", {Kind::device}, WriteMode::in_place},
      {"FIFO or socket", {Kind::fifo_or_socket}, WriteMode::refuse},
      {"directory", {Kind::directory}, WriteMode::refuse},
      {"a source or an earlier summary", {Kind::regular, 1, true}, WriteMode::refuse},
      {"a link to a source", {Kind::symlink, 1, true}, WriteMode::refuse},
      {"a second name of a source", {Kind::regular, 2, true}, WriteMode::refuse},
      {"held without delete sharing", {Kind::regular, 1, false, true}, WriteMode::in_place},
      {"cannot be replaced in one step",
       {Kind::regular, 1, false, false, true},
       WriteMode::in_place},
      {"absent and cannot be created", {Kind::missing, 1, false, false, true}, WriteMode::refuse},
      // What the name came to hold after its group's turn began.
      {"a link made meanwhile", {Kind::symlink, 1, false, false, false, true}, WriteMode::replace},
      {"a second name made meanwhile",
       {Kind::regular, 2, false, false, false, true},
       WriteMode::replace},
      {"a device put there meanwhile",
       {Kind::device, 1, false, false, false, true},
       WriteMode::replace},
      {"a file made meanwhile that cannot be replaced in one step",
       {Kind::regular, 1, false, true, true, true},
       WriteMode::refuse},
      {"a source linked there meanwhile",
       {Kind::regular, 2, true, false, false, true},
       WriteMode::refuse},
      {"gone again meanwhile", {Kind::missing, 1, false, false, false, true}, WriteMode::replace},
      {"a directory made meanwhile",
       {Kind::directory, 1, false, false, false, true},
       WriteMode::refuse},
      // Where identities tell nothing, a second name may be a source's.
      {"identity unknown, one name",
       {Kind::regular, 1, false, false, false, false, true},
       WriteMode::replace},
      {"identity unknown, two names",
       {Kind::regular, 2, false, false, false, false, true},
       WriteMode::refuse},
      {"identity unknown, held",
       {Kind::regular, 1, false, true, false, false, true},
       WriteMode::in_place},
      // ... and a link may lead to one.
      {"identity unknown, a symbolic link",
       {Kind::symlink, 1, false, false, false, false, true},
       WriteMode::refuse},
      {"identity unknown, a device",
       {Kind::device, 1, false, false, false, false, true},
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
