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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ipc_client.hpp"
#include "qv_core/task.hpp"

namespace quelvara_desktop_lib::agent_launcher {

inline constexpr std::string_view kAgentFileName = "quelvara-agentd";

// The launcher's own probes wait for a Pong at most 2 s: an agent that
// accepted the connection but does not answer is not worth waiting a minute
// for at start-up (the page's requests keep the client's usual limits).
inline constexpr ipc_client::Limits kProbeLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                                                 std::chrono::milliseconds(50)};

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
  // Pings every `poll` until a Pong or until `ready_limit` has passed; true
  // on a Pong.
  qv_core::Task<bool> wait_until_ready() const;
  // Ping; when no agent is there at all (no socket file, or nobody listening
  // on it), starts the agent and waits for it. An agent that holds the socket
  // but does not answer is left alone: another one could not take the socket
  // from it. The one line it may write ("could not launch the Quelvara agent
  // automatically: …") goes to `say`. True when an agent answers in the end.
  qv_core::Task<bool> ensure_running(std::function<void(std::string_view)> say) const;
  // Replaces the serving agent with a new process of the agent program:
  // checks that the program can be started at all, stops the agent that
  // serves now (SIGTERM, then up to `stop_limit` for it to go), starts the
  // program and waits for it. Succeeds only when a process other than the old
  // one answers afterwards. Errors, each leaving the running agent alone
  // unless it says otherwise:
  //   "could not relaunch the Quelvara agent: <e>" (program missing or not executable)
  //   "the running Quelvara agent is another program than this desktop's (<path>); it was not restarted"
  //   "the running Quelvara agent did not stop within 5 s"
  //   "the agent restarted but is not responding yet -- it may still be starting up" (old one stopped)
  qv_core::Task<tl::expected<void, std::string>> restart() const;

 private:
  tl::expected<void, std::string> check_program() const;
  qv_core::Task<tl::expected<void, std::string>> stop(const ipc_client::Peer& agent) const;

  std::shared_ptr<const ipc_client::IpcClient> client_;
  tl::expected<std::filesystem::path, std::string> program_;
  Timing timing_;
};

// When to start the agent again after it went away (crashed, killed): once
// the page's health reads found no agent twice in a row, at most once per
// `min_gap`. Health reads run on several threads at once.
class Revival {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Revival(Clock::duration min_gap = std::chrono::seconds(30)) : min_gap_(min_gap) {}

  // Notes one health read; true when the launcher should run now.
  bool note(bool agent_absent, Clock::time_point now);
  // Notes a check made elsewhere (the one at start-up) that left no agent
  // answering: like a start of its own, it holds the next one off for
  // `min_gap`, so an agent that cannot start is not tried again at once.
  void note_failed_check(Clock::time_point now);

 private:
  std::mutex mu_;
  Clock::duration min_gap_;
  int absent_in_a_row_ = 0;
  std::optional<Clock::time_point> last_start_;
};

}  // namespace quelvara_desktop_lib::agent_launcher
