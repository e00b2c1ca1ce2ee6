/*
 * Checks the two texts an I/O error offers, the plain message and the labelled form, for an error
 * made from an OS code and for custom ones made from a kind and a text.
 */
#include "formats/io_error.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace converter::io {
namespace {

TEST(IoError, OsErrorMessageAndLabelledForm) {
  // Error numbers differ between platforms; the forms around them do not.
  const int code = 2;
  Error error = Error::from_os(code);
  std::string text = platform::os_error_text(code);
  ASSERT_FALSE(text.empty());
  // message() puts " (os error 2)" straight after this text, so a line end here would split the
  // message.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(error.message(), text + " (os error 2)");
  EXPECT_EQ(error.kind(), ErrorKind::NotFound);
  EXPECT_EQ(error.labelled(), "Os { code: 2, kind: NotFound, message: \"" + text + "\" }");
}

TEST(IoError, FileLayerErrorForms) {
  Error utf8 = Error::custom(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  EXPECT_EQ(utf8.message(), "stream did not contain valid UTF-8");
  EXPECT_EQ(utf8.labelled(),
            "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }");
  EXPECT_FALSE(utf8.os_code().has_value());

  // In the labelled form quotes and backslashes gain a backslash.
  Error odd = Error::custom(ErrorKind::Uncategorized, "say \"hi\" \\ now\n\x01");
  EXPECT_EQ(odd.labelled(),
            "Error { kind: Uncategorized, message: \"say \\\"hi\\\" \\\\ now\\n\\u{1}\" }");
}

}  // namespace
}  // namespace converter::io
