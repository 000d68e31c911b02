#include "device_identity.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_platform/file_replace.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/testing.hpp"

namespace qv_agentd::device_identity {
namespace {

namespace fs = std::filesystem;
using qv_testing::LogCapture;

constexpr const char* kCorruptLine = "device-id file is corrupt; minting a new device identity";
constexpr const char* kStored = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

bool is_canonical_v7(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '7' && std::string("89ab").find(text[19]) != std::string::npos;
}

struct DataDir {
  qv_testing::TempDir tmp{"qv-device-id"};
  fs::path data = tmp.path() / "data";
  fs::path file = data / "device-id";
  DataDir() { fs::create_directories(data); }
};

// A data folder whose identifier file holds `content` as the agent starts:
// loaded once, with the log lines of that load.
struct LoadedFrom {
  explicit LoadedFrom(const std::string& content) {
    write_all(dir.file, content);
    id = load_or_mint(dir.data);
  }
  DataDir dir;
  LogCapture logs;
  tl::expected<qv_core::DeviceId, IdentityError> id = tl::unexpected(IdentityError{});
};

TEST(DeviceIdentityTest, FirstStartMintsAndLaterStartsReadTheSameIdentifier) {
  qv_testing::TempDir tmp{"qv-device-id"};
  // The data folder does not exist yet either.
  const fs::path data = tmp.path() / "nested" / "data";
  LogCapture logs;
  auto first = load_or_mint(data);
  ASSERT_TRUE(first) << first.error().display();
  const std::string stored = read_all(data / "device-id");
  EXPECT_EQ(stored.size(), 36u);
  EXPECT_TRUE(is_canonical_v7(stored)) << stored;
  EXPECT_EQ(stored, first->to_string());
  EXPECT_FALSE(fs::exists(qv_platform::file_replace::temp_path_for(data / "device-id")));
  EXPECT_TRUE(logs.lines().empty());

  const auto before = fs::last_write_time(data / "device-id");
  auto second = load_or_mint(data);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_all(data / "device-id"), stored);
  EXPECT_EQ(fs::last_write_time(data / "device-id"), before);
}

TEST(DeviceIdentityTest, AcceptsEveryUuidFormAndNeverRewritesIt) {
  const std::vector<std::string> contents = {
      std::string(kStored) + "\n",
      std::string("  ") + kStored + " \t\r\n",
      "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B",
      "{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}",
      "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b",
      "urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
      // Unicode white space around it: no-break space, ideographic space, line separator.
      std::string("\xC2\xA0\xE3\x80\x80") + kStored + "\xE2\x80\xA8",
  };
  for (const auto& content : contents) {
    LoadedFrom loaded(content);
    auto& [dir, logs, id] = loaded;
    ASSERT_TRUE(id) << content;
    EXPECT_EQ(id->to_string(), kStored) << content;
    EXPECT_EQ(read_all(dir.file), content);
    EXPECT_EQ(logs.count(kCorruptLine), 0u) << content;
  }
  // Any version is accepted, the nil UUID too.
  DataDir dir;
  write_all(dir.file, "00000000-0000-0000-0000-000000000000");
  auto nil = load_or_mint(dir.data);
  ASSERT_TRUE(nil);
  EXPECT_TRUE(nil->uuid().is_nil());
}

TEST(DeviceIdentityTest, UnreadableContentIsReplacedWithANewIdentifier) {
  const std::vector<std::string> contents = {
      "",
      " \n\t ",
      "not-a-uuid",
      // 36 characters with a hyphen in the wrong place.
      "0190a1b2c-3d4-7e5f-8a9b-0c1d2e3f4a5b",
      std::string(kStored) + " trailing words",
      "{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
      // Embedded zero byte: valid UTF-8, not white space.
      std::string(kStored) + std::string(1, '\0'),
      // Longer than any identifier with white space around it.
      std::string(kStored) + std::string(kMaxFileBytes, ' '),
  };
  for (const auto& content : contents) {
    LoadedFrom loaded(content);
    auto& [dir, logs, id] = loaded;
    ASSERT_TRUE(id) << content;
    const std::string stored = read_all(dir.file);
    EXPECT_TRUE(is_canonical_v7(stored)) << stored;
    EXPECT_EQ(stored, id->to_string());

    const auto warned = logs.find(kCorruptLine, qv_core::log::Level::Warn);
    ASSERT_EQ(warned.size(), 1u) << content;
    EXPECT_EQ(warned[0].target, "qv_agentd::device_identity");
    EXPECT_EQ(warned[0].fields, (std::map<std::string, std::string>{{"path", dir.file.string()}}));
    // The old content is not logged.
    if (content.size() > 3) {
      EXPECT_FALSE(logs.contains_text(content)) << content;
    }
  }
}

// What sits at the path may be no file at all: a link to a device that never
// ends, or a FIFO. Start-up neither hangs nor reads without end; the thing
// is replaced by a file holding a new identifier.
TEST(DeviceIdentityTest, AnythingButAFileAtThePathIsReplacedWithoutHanging) {
  struct Row {
    const char* what;
    void (*plant)(const fs::path&);
  };
  const Row rows[] = {
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    DataDir dir;
    row.plant(dir.file);
    LogCapture logs;
    auto id = load_or_mint(dir.data);
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file)));
    EXPECT_EQ(read_all(dir.file), id->to_string());
    EXPECT_EQ(logs.count(kCorruptLine), 1u);
  }
}

TEST(DeviceIdentityTest, ContentThatIsNotUtf8FailsAndStaysUntouched) {
  const std::vector<std::string> contents = {
      std::string(kStored) + "\xFF",
      "\xC3\x28" + std::string(kStored),
      "\xED\xA0\x80",  // an encoded surrogate
  };
  for (const auto& content : contents) {
    LoadedFrom loaded(content);
    auto& [dir, logs, id] = loaded;
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().display(), kNotUtf8Text);
    EXPECT_EQ(read_all(dir.file), content);
    EXPECT_EQ(logs.count(kCorruptLine), 0u);
  }
}

TEST(DeviceIdentityTest, ReadAndWriteFailuresGiveTheOperatingSystemError) {
  {
    // A folder in the file's place: nothing is minted.
    DataDir dir;
    fs::create_directories(dir.file);
    auto id = load_or_mint(dir.data);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().display(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(dir.file));
    EXPECT_TRUE(fs::is_empty(dir.file));
  }
  {
    // The data folder cannot be made: a file is in its way.
    qv_testing::TempDir tmp{"qv-device-id"};
    write_all(tmp.path() / "data", "x");
    auto id = load_or_mint(tmp.path() / "data");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().display(), "Not a directory (os error 20)");
  }
  {
    // The temporary file cannot be created (a non-empty folder holds its
    // name): the corrupt file is left as it was.
    DataDir dir;
    write_all(dir.file, "garbage");
    fs::create_directories(qv_platform::file_replace::temp_path_for(dir.file) / "occupied");
    auto id = load_or_mint(dir.data);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().display(), "Is a directory (os error 21)");
    EXPECT_EQ(read_all(dir.file), "garbage");
  }
}

TEST(DeviceIdentityTest, MintReplacesThroughATemporaryFile) {
  DataDir dir;
  write_all(dir.file, "old content");
  // A temporary file left by a crash is replaced, not appended to.
  write_all(qv_platform::file_replace::temp_path_for(dir.file), "stale temporary content that is long");
  struct stat before {};
  ASSERT_EQ(::stat(dir.file.c_str(), &before), 0);

  auto id = mint(dir.file);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(read_all(dir.file), id->to_string());
  EXPECT_FALSE(fs::exists(qv_platform::file_replace::temp_path_for(dir.file)));
  // Renamed into place: a new inode, not the old file rewritten.
  struct stat after {};
  ASSERT_EQ(::stat(dir.file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
}

}  // namespace
}  // namespace qv_agentd::device_identity
