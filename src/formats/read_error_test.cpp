// Tests of ReadError's messages and causes.

#include "formats/read_error.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace converter::formats {
namespace {

TEST(ReadError, MessagesAndCauses) {
  struct Case {
    ReadError error;
    std::string message;
    bool has_cause;
  };
  // Invalid lines enter the message as they stand, neither trimmed nor escaped: an empty one,
  // trailing blanks, quotes, braces and a carriage return.
  const Case cases[] = {
      {InvalidLine{""}, "Line is not valid: ", false},
      {InvalidLine{"12;a  "}, "Line is not valid: 12;a  ", false},
      {InvalidLine{"\"q\" {} \r"}, "Line is not valid: \"q\" {} \r", false},
      {platform::os_error(2), "IoError occurred", true},
      {io::Error::custom(io::ErrorKind::InvalidData, "x"), "IoError occurred", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.cause() != nullptr, c.has_cause) << c.message;
  }
  ReadError io = platform::os_error(2);
  // cause points at the error held inside io, which compares equal to one made afresh from the
  // same code.
  EXPECT_EQ(*io.cause(), platform::os_error(2));
}

}  // namespace
}  // namespace converter::formats
