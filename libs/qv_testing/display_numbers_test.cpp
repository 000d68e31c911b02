#include "qv_testing/display_numbers.hpp"

#include <unistd.h>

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

}  // namespace
}  // namespace qv_testing::display_numbers
