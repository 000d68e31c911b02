#pragma once

// The set-up shared by the desktop's end-to-end tests: a sandbox of the
// test's own with an Xvfb of its own, and no agent of the sandbox left
// running afterwards.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "desktop_harness.hpp"

namespace qv_desktop_e2e {

class DesktopSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = Sandbox::create();
    ASSERT_TRUE(sandbox_) << "no sandbox (is scripts/with-session around the tests?)";
    std::string why;
    display_ = PrivateDisplay::start(*sandbox_, &why);
    ASSERT_TRUE(display_) << "no Xvfb of our own: " << why;
  }
  // A test that runs programs of its own ends them first, then calls this.
  void TearDown() override {
    if (sandbox_) kill_agents_of(*sandbox_);
  }

  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<PrivateDisplay> display_;
};

}  // namespace qv_desktop_e2e
