#pragma once

// What the commands, the tray and the shortcut need from the running
// program: the agent over IPC, the browser through GIO, the main window, and
// whether the shortcut was registered.
//
// The page reads the agent's health every few seconds. When those reads find
// no agent at all, it has died (crash, out of memory, killed), and nothing
// else would bring it back: the host starts it again, as the launcher's
// revival rule allows. The start-up check goes through the host too, so an
// agent that cannot start at all is tried again only after the same gap.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent_launcher.hpp"
#include "commands.hpp"
#include "ipc_client.hpp"

namespace quelvara_desktop_lib {

class ProgramHost final : public commands::Host {
 public:
  // raise_main_window runs on the main thread; say takes the launcher's line.
  ProgramHost(std::shared_ptr<const ipc_client::IpcClient> client,
              std::shared_ptr<const agent_launcher::AgentLauncher> launcher, std::function<void()> raise_main_window,
              std::function<void(std::string_view)> say,
              agent_launcher::Revival::Clock::duration revival_gap = std::chrono::seconds(30));

  // The start-up check: starts the agent when none is there.
  qv_core::Task<void> check_agent();

  qv_core::Task<ipc_client::CallResult> call(qv_ipc::protocol::IpcRequest request) override;
  void show_main_window() override;
  qv_core::Task<commands::Done> open_url(std::string url) override;
  qv_core::Task<commands::Done> restart_agent() override;
  bool shortcut_registered() const override { return shortcut_registered_.load(); }

  void set_shortcut_registered(bool registered) { shortcut_registered_.store(registered); }

 private:
  std::shared_ptr<const ipc_client::IpcClient> client_;
  std::shared_ptr<const agent_launcher::AgentLauncher> launcher_;
  std::function<void()> raise_main_window_;
  std::function<void(std::string_view)> say_;
  agent_launcher::Revival revival_;
  std::atomic<bool> shortcut_registered_{false};
};

}  // namespace quelvara_desktop_lib
