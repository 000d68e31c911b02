#include "qv_platform/system_info.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "qv_testing/process.hpp"

namespace qv_platform::system_info {
namespace {

namespace fs = std::filesystem;

class FakeRoot {
 public:
  FakeRoot() {
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "proc");
  }
  void write(const char* rel, std::string_view text) const {
    std::ofstream out(root_ / rel, std::ios::binary);
    out << text;
  }
  Sources sources(std::optional<std::string> host = "ws-07") const {
    Sources s;
    s.root = root_;
    s.host_name = [host] { return host; };
    return s;
  }

 private:
  const qv_testing::TempDir dir_{"qv-sysinfo"};
  const fs::path root_ = dir_.path();
};

constexpr std::string_view kOsRelease =
    "PRETTY_NAME=\"Example OS 12 (brisk)\"\n"
    "NAME=\"Example OS\"\n"
    "VERSION_ID=\"12\"\n"
    "NAME=\"Second Name\"\n"
    "ID=example\n";

constexpr std::string_view kLsbRelease =
    "DISTRIB_ID=Example\n"
    "DISTRIB_RELEASE=\"22.04\"\n"
    "DISTRIB_DESCRIPTION=\"Example 22.04\"\n";

TEST(SystemInfo, ReleaseFilesInOrderOfPreference) {
  struct Row {
    const char* what;
    std::optional<std::string_view> os_release;
    std::optional<std::string_view> lsb_release;
    const char* name;
    const char* version;
  };
  const Row rows[] = {
      {"os-release wins", kOsRelease, kLsbRelease, "Example OS", "12"},
      {"lsb-release when os-release is missing", std::nullopt, kLsbRelease, "Example", "22.04"},
      {"each key falls back on its own", "NAME=Only Name\n", kLsbRelease, "Only Name", "22.04"},
      {"both missing", std::nullopt, std::nullopt, "unknown", "unknown"},
      {"no such lines", "ID=x\n", "DISTRIB_CODENAME=y\n", "unknown", "unknown"},
      {"quotes anywhere are removed", "NAME=\"A \"quoted\" OS\"\nVERSION_ID=\"\"\n", std::nullopt, "A quoted OS", ""},
      {"invalid UTF-8 becomes U+FFFD", "NAME=Bad\xff\xfeOS\n", std::nullopt, "Bad\xEF\xBF\xBD\xEF\xBF\xBDOS",
       "unknown"},
      {"a last line without a newline", "VERSION_ID=7", std::nullopt, "unknown", "7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeRoot root;
    if (row.os_release) root.write("etc/os-release", *row.os_release);
    if (row.lsb_release) root.write("etc/lsb-release", *row.lsb_release);
    const SystemFacts facts = read(root.sources());
    EXPECT_EQ(facts.os_name, row.name);
    EXPECT_EQ(facts.os_version, row.version);
  }
}

TEST(SystemInfo, HostNameAndMemory) {
  FakeRoot root;
  root.write("proc/meminfo", "MemTotal:       16316412 kB\nMemFree:         1000 kB\n");
  SystemFacts facts = read(root.sources("host\xff"));
  EXPECT_EQ(facts.hostname, "host\xEF\xBF\xBD");
  EXPECT_EQ(facts.total_memory_bytes, 16316412ull * 1024);

  facts = read(root.sources(std::nullopt));
  EXPECT_EQ(facts.hostname, "unknown");
}

TEST(SystemInfo, UnreadableMemoryIsZero) {
  const char* tables[] = {"", "MemFree: 12 kB\n", "MemTotal: lots kB\n", "MemTotal: 12 MB\n",
                          "MemTotal: 99999999999999999999999 kB\n"};
  for (const char* text : tables) {
    SCOPED_TRACE(text);
    FakeRoot root;
    root.write("proc/meminfo", text);
    EXPECT_EQ(read(root.sources()).total_memory_bytes, 0u);
  }
  FakeRoot missing;
  EXPECT_EQ(read(missing.sources()).total_memory_bytes, 0u);

  FakeRoot huge;
  huge.write("proc/meminfo", "MemTotal: 18446744073709551 kB\n");
  EXPECT_EQ(read(huge.sources()).total_memory_bytes, UINT64_MAX);
}

TEST(SystemInfo, RealSystem) {
  const SystemFacts facts = read();
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(facts.hostname, host);
  EXPECT_GT(facts.total_memory_bytes, 0u);
  EXPECT_FALSE(facts.os_name.empty());
}

}  // namespace
}  // namespace qv_platform::system_info
