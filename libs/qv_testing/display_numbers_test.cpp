#include "qv_testing/display_numbers.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <string>

#include <gtest/gtest.h>

#include "qv_testing/x11.hpp"

namespace qv_testing::display_numbers {
namespace {

TEST(DisplayNumbers, AServerIsFoundOnItsNumberAndNobodyOnceItStopped) {
  QV_REQUIRE_RESTARTABLE_XVFB(xvfb);
  const int number = xvfb->number();
  EXPECT_EQ(serving_pid(number), xvfb->pid());
  EXPECT_FALSE(unused(number));
  EXPECT_EQ(not_served_by(number, xvfb->pid()), "");
  // Any other process is told apart, with the one that answers named.
  const std::string stranger = not_served_by(number, ::getpid());
  EXPECT_NE(stranger.find("is served by process " + std::to_string(xvfb->pid())), std::string::npos) << stranger;

  xvfb->stop();
  EXPECT_EQ(serving_pid(number), std::nullopt);
  EXPECT_TRUE(unused(number));
  EXPECT_EQ(not_served_by(number, ::getpid()), "nobody accepts connections on display :" + std::to_string(number));
}

TEST(DisplayNumbers, AnUnusedDisplayHasNoServer) {
  for (int i = 0; i < 5; ++i) {
    const std::string display = unused_display();
    ASSERT_EQ(display[0], ':');
    const int number = std::stoi(display.substr(1));
    EXPECT_GE(number, 30000);
    EXPECT_TRUE(unused(number)) << display;
    EXPECT_EQ(serving_pid(number), std::nullopt) << display;
  }
}

// A server of another session, whose /tmp is not ours, shows here only as a
// listener on the abstract socket of its number.
TEST(DisplayNumbers, AServerIsNotStartedWhereAStrangerListens) {
  const std::string display = unused_display();
  const int number = std::stoi(display.substr(1));
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
  const int stranger = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stranger, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(stranger, reinterpret_cast<const sockaddr*>(&address), length), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(stranger, 8), 0);
  EXPECT_EQ(serving_pid(number), ::getpid());

  // A restart on that number fails with its reason (Xvfb refuses a number
  // whose sockets it cannot all take; one that carried on would be refused
  // by who answers there) and no server is handed to the test.
  std::string why;
  auto refused = x11::Xvfb::start({}, &why, number);
  EXPECT_FALSE(refused) << "started on " << display << " where the test itself listens";
  EXPECT_FALSE(why.empty());
  ::close(stranger);
}

}  // namespace
}  // namespace qv_testing::display_numbers
