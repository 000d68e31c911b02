/*
 * Checks that both functions give the C locale's English text followed by the number, for known
 * and unknown numbers, even after the process switches to German and when called from another
 * thread.
 */
#include "qv_core/os_error.hpp"

#include <locale.h>
#include <string.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qv_testing/locale.hpp"

namespace qv_core {
namespace {

TEST(OsError, TextAndNumber) {
  EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
  EXPECT_EQ(os_error_description(ENOSPC), "No space left on device");
}

// GTK switches the desktop program to the user's language at start; the
// texts the front-end matches on must stay English all the same.
TEST(OsError, StaysInTheCLocaleWhenTheProcessSpeaksGerman) {
  auto path = qv_testing::german_locale_path();
  ASSERT_TRUE(path) << path.error();
  ::setenv("LOCPATH", path->c_str(), 1);
  // Copied into a string because the pointer setlocale returns may be overwritten by the next
  // call; it is used to restore the process's locale below.
  const std::string before = ::setlocale(LC_ALL, nullptr);
  ASSERT_NE(::setlocale(LC_ALL, qv_testing::kGermanLocale), nullptr);
  // The process's own strerror, to prove the German locale really took effect.
  const std::string german = ::strerror(ECONNREFUSED);
  const std::string text = os_error_text(ECONNREFUSED);
  std::string from_another_thread;
  // The same call from a thread other than the test's must stay English too.
  std::thread([&] { from_another_thread = os_error_text(ENOENT); }).join();
  const std::string unknown = os_error_text(99999);
  ::setlocale(LC_ALL, before.c_str());
  ::unsetenv("LOCPATH");

  // Checked only after the locale is restored, so a failing assertion cannot leave later tests
  // running in German.
  ASSERT_NE(german, "Connection refused") << "the German locale did not take effect (is libc-l10n installed?)";
  EXPECT_EQ(text, "Connection refused (os error 111)");
  EXPECT_EQ(from_another_thread, "No such file or directory (os error 2)");
  EXPECT_EQ(unknown, "Unknown error 99999 (os error 99999)");
}

}  // namespace
}  // namespace qv_core
