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

// Only a refusal of access while the new file takes what the old one keeps means that the name
// is written in place; any other error is a fault of that group, not a reason to write in place.
TEST(WriteMode, InPlaceAfterAMetadataErrorOnlyWhereAccessWasRefused) {
  using Kind = io::ErrorKind;
  struct Case {
    Kind kind;
    bool in_place;
  };
  const Case cases[] = {
      {Kind::PermissionDenied, true}, {Kind::Uncategorized, false}, {Kind::InvalidInput, false},
      {Kind::NotFound, false},        {Kind::StorageFull, false},   {Kind::ResourceBusy, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metadata_refusal_means_in_place(io::Error::custom(c.kind, "refused")), c.in_place)
        << io::kind_name(c.kind);
  }
}

// An encrypted summary is written in place, where it stays encrypted, when no encrypted new file
// can be had; but not for a fault that writing in place would meet after cutting the old file.
TEST(WriteMode, InPlaceWhereNoEncryptedFileCanBeMade) {
  using Kind = io::ErrorKind;
  struct Case {
    Kind kind;
    bool in_place;
  };
  const Case cases[] = {
      {Kind::Unsupported, true},  {Kind::PermissionDenied, true}, {Kind::Uncategorized, false},
      {Kind::StorageFull, false}, {Kind::FileTooLarge, false},    {Kind::OutOfMemory, false},
      {Kind::NotFound, false},    {Kind::ResourceBusy, false},    {Kind::ReadOnlyFilesystem, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encryption_refusal_means_in_place(io::Error::custom(c.kind, "refused")), c.in_place)
        << io::kind_name(c.kind);
  }
}

}  // namespace
}  // namespace converter::formats::tessaro
