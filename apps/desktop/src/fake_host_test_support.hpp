/*
 * Stands in for commands::Host in tests: each override records its argument under one mutex, then
 * replies from the scripted function or from the public result fields, and the lists and counters
 * stay public for the test to read afterwards.
 */
#pragma once

// A Host for the core's tests: records what the commands ask of it and
// answers every request with the reply the test chose.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commands.hpp"

namespace quelvara_desktop_lib::testing {

class FakeHost final : public commands::Host {
 public:
  using Answer = std::function<ipc_client::CallResult(const qv_ipc::protocol::IpcRequest&)>;

  explicit FakeHost(Answer answer = nullptr) : answer_(std::move(answer)) {}

  qv_core::Task<ipc_client::CallResult> call(qv_ipc::protocol::IpcRequest request) override {
    // Without a scripted answer every request fails with this text, yet it is still recorded in
    // requests.
    ipc_client::CallResult reply = tl::unexpected(std::string("no answer scripted"));
    {
      std::lock_guard lock(mu_);
      requests.push_back(request);
      if (answer_) reply = answer_(request);
    }
    co_return reply;
  }
  void show_main_window() override {
    std::lock_guard lock(mu_);
    ++raised;
  }
  qv_core::Task<commands::Done> open_url(std::string url) override {
    std::lock_guard lock(mu_);
    opened.push_back(url);
    co_return open_result;
  }
  qv_core::Task<commands::Done> restart_agent() override {
    std::lock_guard lock(mu_);
    ++restarts;
    co_return restart_result;
  }
  // Returns the public flag as it stands; unlike the other overrides it takes no lock.
  bool shortcut_registered() const override { return shortcut; }

  std::vector<qv_ipc::protocol::IpcRequest> requests;
  std::vector<std::string> opened;
  int raised = 0;
  int restarts = 0;
  commands::Done open_result;
  commands::Done restart_result;
  bool shortcut = true;

 private:
  std::mutex mu_;
  Answer answer_;
};

}  // namespace quelvara_desktop_lib::testing
