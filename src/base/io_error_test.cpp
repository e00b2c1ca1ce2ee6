// Tests of io::Error's messages and labelled forms.

#include "base/io_error.h"

#include <gtest/gtest.h>

namespace converter::io {
namespace {

TEST(IoError, FileLayerErrorForms) {
  Error utf8 = Error::custom(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  EXPECT_EQ(utf8.message(), "stream did not contain valid UTF-8");
  EXPECT_EQ(utf8.labelled(),
            "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }");
  // The missing code is why message() above returned the text without an "(os error N)" suffix.
  EXPECT_FALSE(utf8.os_code().has_value());

  Error odd = Error::custom(ErrorKind::Uncategorized, "say \"hi\" \\ now\n\x01");
  EXPECT_EQ(odd.labelled(),
            "Error { kind: Uncategorized, message: \"say \\\"hi\\\" \\\\ now\\n\\u{1}\" }");
}

}  // namespace
}  // namespace converter::io
