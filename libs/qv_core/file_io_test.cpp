#include "qv_core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "qv_testing/process.hpp"

namespace qv_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ReadFile, WholeOrBoundedAndErrorsAsErrno) {
  qv_testing::TempDir tmp("qv-file-io");
  const fs::path file = tmp / "f";
  std::ofstream(file, std::ios::binary) << std::string(20'000, 'a') << "end";
  EXPECT_EQ(read_file(file)->size(), 20'003u);
  EXPECT_EQ(*read_file(file, 5), "aaaaa");
  EXPECT_EQ(read_file(tmp / "missing").error(), ENOENT);
  EXPECT_EQ(read_file(tmp.path()).error(), EISDIR);
  // A device that never ends is read only as far as asked.
  EXPECT_EQ(read_file("/dev/zero", 100'000)->size(), 100'000u);
}

// A FIFO where a file was expected must not hold the reader: with nobody
// writing it reads as empty, with a silent writer it fails at once.
TEST(ReadFile, AFifoNeverHoldsTheCaller) {
  qv_testing::TempDir tmp("qv-file-io");
  const fs::path fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto read = std::async(std::launch::async, [&] { return read_file(fifo); });
  if (read.wait_for(10s) != std::future_status::ready) {
    // Let the stuck reader go so the test can end, then fail.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
    FAIL() << "reading a FIFO without a writer did not return";
  }
  auto empty = read.get();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  const int reader_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader_end, 0);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto silent = read_file(fifo);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), EAGAIN);
  ::close(writer);
  ::close(reader_end);
}

}  // namespace
}  // namespace qv_core
