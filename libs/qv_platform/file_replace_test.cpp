#include "qv_platform/file_replace.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qv_testing/process.hpp"

namespace qv_platform::file_replace {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(FileReplace, ANewFileGetsTheModeAndAnExistingOneKeepsItsOwn) {
  const qv_testing::TempDir dir("qv-replace");
  const fs::path file = dir / "settings";
  const mode_t old_umask = ::umask(022);
  ASSERT_TRUE(replace(file, "one", 0600));
  EXPECT_EQ(read_all(file), "one");
  EXPECT_EQ(mode_of(file), 0600u);

  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(replace(file, "two", 0666));
  EXPECT_EQ(read_all(file), "two");
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_FALSE(fs::exists(temp_path_for(file)));
  ::umask(old_umask);
}

TEST(FileReplace, AFailedWriteLeavesTheTargetAsItWas) {
  const qv_testing::TempDir dir("qv-replace");
  const fs::path file = dir / "settings";
  ASSERT_TRUE(replace(file, "kept"));
  // The temporary name is taken by a folder that cannot be removed by unlink.
  fs::create_directories(temp_path_for(file) / "occupied");
  auto failed = replace(file, "lost");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error(), 0);
  EXPECT_EQ(read_all(file), "kept");
}

// A writer killed at any moment -- while writing the temporary file, after
// syncing it, just before or after the rename -- leaves the target whole:
// the old content or the new one, with its permissions, never a mix; the
// next write goes through whatever it left behind.
TEST(FileReplace, AWriterKilledMidwayLeavesTheOldOrTheNewContent) {
  const qv_testing::TempDir dir("qv-replace");
  const fs::path file = dir / "config.toml";
  const fs::path temp = temp_path_for(file);
  // Large enough that a kill often lands inside the write.
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  ASSERT_TRUE(replace(file, a, 0600));
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

  std::mt19937 random(20261214);
  int left_midway = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (bool first = true;; first = !first) (void)replace_via(temp, file, first ? b : a, 0600);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string now = read_all(file);
    EXPECT_TRUE(now == a || now == b) << "size " << now.size();
    EXPECT_EQ(mode_of(file), 0640u);
    if (fs::exists(temp)) ++left_midway;
  }
  std::cout << "kills that left a temporary file behind: " << left_midway << " of 40\n";

  ASSERT_TRUE(replace(file, "after"));
  EXPECT_EQ(read_all(file), "after");
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
}  // namespace qv_platform::file_replace
