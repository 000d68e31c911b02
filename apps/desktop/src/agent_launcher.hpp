#pragma once

// Makes sure an agent answers when the desktop starts, and restarts it on
// request. The agent is the program "quelvara-agentd" in the folder of the
// running desktop executable; its presence is judged only by a Ping.
//
// Started agents run in a session of their own (so closing the terminal the
// desktop was started from does not end them) and are never left as zombies:
// an intermediate process that is reaped at once starts them, so they belong
// to init (or the session's subreaper), not to the desktop.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ipc_client.hpp"
#include "qv_core/task.hpp"

namespace quelvara_desktop_lib::agent_launcher {

inline constexpr std::string_view kAgentFileName = "quelvara-agentd";

struct Timing {
  std::chrono::milliseconds poll{150};
  std::chrono::milliseconds ready_limit{5000};
  std::chrono::milliseconds restart_pause{300};
  // How long a restart waits for the running agent's socket to go.
  std::chrono::milliseconds stop_limit{5000};
};

// The agent program beside the running executable, or the reason there is
// none ("desktop executable has no parent directory", or the system's text).
tl::expected<std::filesystem::path, std::string> agent_beside_executable();

class AgentLauncher {
 public:
  AgentLauncher(std::shared_ptr<const ipc_client::IpcClient> client,
                tl::expected<std::filesystem::path, std::string> program, Timing timing = {});

  // Starts the program with no arguments and the desktop's environment,
  // working folder and standard streams. Returns once it was started (or
  // could not be: the system's text, e.g. "No such file or directory (os error 2)").
  tl::expected<void, std::string> spawn_agent() const;

  qv_core::Task<bool> is_reachable() const;
  // Pings every `poll` until a Pong or until `ready_limit` has passed.
  qv_core::Task<void> wait_until_ready() const;
  // Ping; when nobody answers, starts the agent and waits for it. The one
  // line it may write ("could not launch the Quelvara agent automatically: …")
  // goes to `say`.
  qv_core::Task<void> ensure_running(std::function<void(std::string_view)> say) const;
  // Stops the agent that serves now when it is this desktop's own agent
  // program (SIGTERM, then up to `stop_limit` for its socket to go), then
  // starts the agent and waits for it. Errors:
  //   "could not relaunch the Quelvara agent: <e>"
  //   "the agent restarted but is not responding yet -- it may still be starting up"
  //   "the running Quelvara agent did not stop within 5 s"
  qv_core::Task<tl::expected<void, std::string>> restart() const;

 private:
  qv_core::Task<tl::expected<void, std::string>> stop_serving_agent() const;

  std::shared_ptr<const ipc_client::IpcClient> client_;
  tl::expected<std::filesystem::path, std::string> program_;
  Timing timing_;
};

}  // namespace quelvara_desktop_lib::agent_launcher
