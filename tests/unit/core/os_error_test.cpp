#include "core/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tessark {
namespace {

TEST(OsErrorTest, MessageAloneAndWithItsNumber) {
  EXPECT_EQ(os_error_message(ENOENT), "No such file or directory");
  EXPECT_EQ(os_error_with_code(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(os_error_message(123456), "Unknown error 123456");
  EXPECT_EQ(os_error_with_code(123456), "Unknown error 123456 (os error 123456)");
}

}  // namespace
}  // namespace tessark
