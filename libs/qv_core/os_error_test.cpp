#include "qv_core/os_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace qv_core {
namespace {

TEST(OsError, TextAndNumber) {
  EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

}  // namespace
}  // namespace qv_core
