// Tests of the system's error values and texts.

#include "platform/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace converter::platform {
namespace {

TEST(Errors, OsErrorMessageAndLabelledForm) {
  // Error numbers differ between platforms; the forms around them do not.
  const int code = 2;
  io::Error error = os_error(code);
  std::string text = os_error_text(code);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(error.message(), text + " (os error 2)");
  EXPECT_EQ(error.kind(), io::ErrorKind::NotFound);
  EXPECT_EQ(error.labelled(), "Os { code: 2, kind: NotFound, message: \"" + text + "\" }");
}

TEST(Errors, SystemMessagesHaveNoLineEnd) {
  for (int code : {1, 2, 5, 13, 21}) {
    std::string text = os_error_text(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_NE(text.back(), '\n') << code;
    EXPECT_NE(text.back(), '\r') << code;
  }
}

}  // namespace
}  // namespace converter::platform
