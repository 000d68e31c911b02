/*
 * Tests the timestamp format and the failure log file. The first test runs local_rfc3339 over a
 * table of fraction lengths and offsets. The others point an AppDirs at a temporary folder and
 * call append_startup_failure three ways: against a fresh folder, with a regular file in the
 * folder's place, and with a FIFO at the file's name.
 */
#include "startup_failure.hpp"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "qv_testing/process.hpp"

namespace qv_agentd {
namespace {

namespace fs = std::filesystem;

// Builds a broken-down time with std::tm's own conventions, years counted from 1900 and months
// from 0; all other fields stay zero.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LocalRfc3339, FractionAndOffsetForms) {
  const std::tm t = at(2025, 3, 1, 9, 15, 2);
  struct Row {
    std::uint32_t nanos;
    long offset;
    const char* expected;
  };
  // The fraction keeps 3, 6 or 9 digits, the fewest that hold nanos exactly: 250000 ns prints as
  // ".000250", not ".00025", and 0 ns prints no fraction at all.
  const Row rows[] = {
      {123'000'000, 3600, "2025-03-01T09:15:02.123+01:00"},
      {0, 3600, "2025-03-01T09:15:02+01:00"},
      {250'000'000, 0, "2025-03-01T09:15:02.250+00:00"},
      {250'000, 0, "2025-03-01T09:15:02.000250+00:00"},
      {250, 0, "2025-03-01T09:15:02.000000250+00:00"},
      {0, -(4 * 3600 + 30 * 60), "2025-03-01T09:15:02-04:30"},
      {0, 5 * 3600 + 45 * 60, "2025-03-01T09:15:02+05:45"},
      {0, -75, "2025-03-01T09:15:02-00:01"},  // seconds of an old local mean time are dropped
  };
  for (const auto& row : rows) EXPECT_EQ(local_rfc3339(t, row.nanos, row.offset), row.expected);
}

TEST(StartupFailure, AppendsOneStampedLinePerFailureAndCreatesThePrivateFolder) {
  qv_testing::TempDir tmp("qv-startfail");
  qv_platform::app_dirs::AppDirs dirs;
  dirs.data_dir = tmp / "data";
  dirs.logs_dir = dirs.data_dir / "logs";
  append_startup_failure(dirs, "quelvara-agentd failed to start: first");
  append_startup_failure(dirs, "quelvara-agentd failed to start: second");

  struct stat st {};
  ASSERT_EQ(::stat(dirs.logs_dir.c_str(), &st), 0);
  // Only the permission bits are compared, so the created folder must be exactly 0700 whatever its
  // type bits are.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::ifstream in(dirs.logs_dir / kStartupFailureFile);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?[+-]\d\d:\d\d\] quelvara-agentd failed to start: (first|second)\n)");
  const std::string text = ss.str();
  // Splits after the first line feed. Each half must match the whole pattern, including its line
  // feed, so the file holds exactly two lines and nothing after them.
  const auto cut = text.find('\n') + 1;
  EXPECT_TRUE(std::regex_match(text.substr(0, cut), line)) << text;
  EXPECT_TRUE(std::regex_match(text.substr(cut), line)) << text;
  EXPECT_NE(text.find("first"), std::string::npos);
  EXPECT_LT(text.find("first"), text.find("second"));
}

TEST(StartupFailure, AnUnwritableFolderIsSilentlySkipped) {
  qv_testing::TempDir tmp("qv-startfail");
  qv_platform::app_dirs::AppDirs dirs;
  dirs.data_dir = tmp / "data";
  dirs.logs_dir = dirs.data_dir / "logs";
  fs::create_directories(dirs.data_dir);
  std::ofstream(dirs.logs_dir) << "a file where the folder should be";
  append_startup_failure(dirs, "nowhere to go");  // must neither throw nor crash
  // The file standing in the folder's place is left as it was.
  EXPECT_TRUE(fs::is_regular_file(dirs.logs_dir));
}

TEST(StartupFailure, AFifoAtTheFileDoesNotHoldTheFailedStart) {
  qv_testing::TempDir tmp("qv-startfail");
  qv_platform::app_dirs::AppDirs dirs;
  dirs.data_dir = tmp / "data";
  dirs.logs_dir = dirs.data_dir / "logs";
  fs::create_directories(dirs.logs_dir);
  const fs::path fifo = dirs.logs_dir / kStartupFailureFile;
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  append_startup_failure(dirs, "nobody reads this");  // returns: nobody is reading the FIFO
  EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
}  // namespace qv_agentd
