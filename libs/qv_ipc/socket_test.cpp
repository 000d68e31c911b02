#include "qv_ipc/socket.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qv_testing/process.hpp"

namespace qv_ipc::socket {
namespace {

TEST(IpcSocketName, JoinsTheTemporaryDirectoryWithOneSeparator) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string path;
  };
  const Case cases[] = {
      {std::nullopt, "/tmp/quelvara-stintdesk-agentd.sock"},
      // Empty counts as unset, so both programs meet at one absolute path.
      {std::string(), "/tmp/quelvara-stintdesk-agentd.sock"},
      {std::string("/run/user/1000"), "/run/user/1000/quelvara-stintdesk-agentd.sock"},
      {std::string("/run/user/1000/"), "/run/user/1000/quelvara-stintdesk-agentd.sock"},
      {std::string("/"), "/quelvara-stintdesk-agentd.sock"},
      {std::string("relative dir"), "relative dir/quelvara-stintdesk-agentd.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const qv_testing::ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    auto got = socket_name();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.path);
  }
}

TEST(IpcSocketName, RefusesANulByte) {
  auto got = socket_name_in(std::string_view("/tmp/a\0b", 8));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "filesystem paths cannot contain interior nuls");
}

}  // namespace
}  // namespace qv_ipc::socket
