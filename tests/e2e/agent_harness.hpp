#pragma once

// Running the real quelvara-agentd for end-to-end tests and benchmarks.
//
// A Sandbox is one user account as the agent sees it: its own HOME, XDG
// folders and TMPDIR (so its own socket), and its own D-Bus session with an
// unlocked gnome-keyring. Agents started from it run as separate processes
// with standard output and standard error sent to files, and are stopped by
// their pid. The fake Odoo server runs as the separate program `fake_odoo`.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "qv_testing/eventually.hpp"
#include "qv_testing/keyring.hpp"
#include "qv_testing/process.hpp"

namespace qv_e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Paths of the built programs.
std::string agent_program();
std::string fake_odoo_program();
// Empty when the probe was not built.
std::string ipc_probe_program();

// A process with its output in files; killed (SIGKILL) and reaped on
// destruction when still running.
class Process {
 public:
  // argv[0] is a path. env: the full environment of the child.
  static std::unique_ptr<Process> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                        const fs::path& stdout_file, const fs::path& stderr_file);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signal_number) const;
  // The exit status (128 + N after signal N), or nothing when it has not
  // ended within the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();

  std::string stdout_text() const;
  std::string stderr_text() const;
  const fs::path& stderr_file() const { return stderr_file_; }

 private:
  Process() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path stdout_file_;
  fs::path stderr_file_;
};

class Sandbox {
 public:
  // A sandbox with a keyring of its own; null when no keyring could be
  // started (the reason goes to standard error). A start that fails is
  // tried once more: what is tested is the agent, not the keyring daemon.
  static std::unique_ptr<Sandbox> create();
  ~Sandbox();

  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path tmp() const { return root() / "tmp"; }
  fs::path data_dir() const { return root() / "data" / "stintdesk"; }
  fs::path config_dir() const { return root() / "config" / "stintdesk"; }
  fs::path cache_dir() const { return root() / "cache" / "stintdesk"; }
  fs::path logs_dir() const { return data_dir() / "logs"; }
  fs::path socket_path() const { return tmp() / "quelvara-stintdesk-agentd.sock"; }
  fs::path autostart_entry() const {
    return root() / "config" / "autostart" / "com.quelvara.stintdesk.QuelvaraStintdeskAgent.desktop";
  }

  const qv_testing::PrivateKeyring& keyring() const { return *keyring_; }

  // Extra variables for the agents started from now on (nullopt removes one).
  void set_env(const std::string& name, std::optional<std::string> value);
  // Preloads `library` into the agents started from now on (nullopt: none).
  // A sanitizer's runtime wants to be loaded first; there the library is, so
  // the sanitizer is told not to mind.
  void preload(std::optional<std::string> library);
  // The agent's whole environment.
  std::vector<std::string> agent_environment() const;
  // Agents started from now on are started through `launcher` (a program
  // that execs the rest of its command line, such as nohup); empty: directly.
  void launch_through(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }

  // Starts an agent; its output goes to files named after the start's number.
  std::unique_ptr<Process> start_agent();
  // Starts an agent and waits until it has started: its first Pong, then an
  // answer to a request that needs the whole agent (nullptr, with the reason
  // in *why, when that does not come within the timeout or it ends first).
  std::unique_ptr<Process> start_serving_agent(std::string* why,
                                               std::chrono::milliseconds timeout = qv_testing::kHangLimit);
  // Every agent's standard error, concatenated.
  std::string all_stderr() const;
  // Every agent's standard output, concatenated.
  std::string all_stdout() const;

  // ---- IPC ----

  // One request (as JSON, e.g. {"type":"Ping"}) over a fresh connection; the
  // reply's response as JSON, or the failure's text.
  // The reply must come within `limit`.
  tl::expected<nlohmann::json, std::string> request(const std::string& request_json,
                                                    std::chrono::milliseconds limit = 10s) const;
  bool ping() const;

  // ---- logs ----

  // Every line of every daily log file, oldest file first.
  std::vector<std::string> log_lines() const;
  // The messages of those lines (lines that do not parse are skipped).
  std::vector<std::string> log_messages() const;
  // The lines whose message is exactly `message`, parsed.
  std::vector<nlohmann::json> log_events(std::string_view message) const;
  // log_events(message) once it holds at least `count` lines, or as it is
  // when `limit` has passed. A running agent writes its log from a thread of
  // its own: a line logged before a reply may reach the file after it. (Once
  // an agent has ended, its lines are all there.)
  std::vector<nlohmann::json> wait_for_log(std::string_view message, std::size_t count = 1,
                                           std::chrono::milliseconds limit = qv_testing::kHangLimit) const;
  // Every byte of every file under the logs folder.
  std::string logs_folder_text() const;

 private:
  Sandbox() = default;
  qv_testing::TempDir dir_{"qv-e2e"};
  std::unique_ptr<qv_testing::PrivateKeyring> keyring_;
  std::vector<std::pair<std::string, std::optional<std::string>>> extra_env_;
  std::vector<std::string> launcher_;
  int starts_ = 0;
};

// Polls until done() or the limit; true when done() came true.
using qv_testing::eventually;
using qv_testing::kHangLimit;

// The fake Odoo server as a process of its own.
class FakeOdoo {
 public:
  // Started with the given API key and a request record in `record_dir`.
  static std::unique_ptr<FakeOdoo> start(const std::string& api_key, const fs::path& record_dir);
  ~FakeOdoo();

  const std::string& base_url() const { return base_url_; }
  // A control request; the reply's body, or nothing when it failed.
  std::optional<std::string> control_get(const std::string& path) const;
  bool control_post(const std::string& path, const std::string& body = "{}") const;
  // GET /requests, parsed (empty on failure).
  nlohmann::json requests() const;
  nlohmann::json stats() const;
  // The ids of the events the server answered with 200, in arrival order
  // (repeats kept), and their event types by id.
  std::vector<std::string> answered_event_ids() const;
  // Every event object posted to the server and answered with 200.
  std::vector<nlohmann::json> answered_events() const;

 private:
  FakeOdoo() = default;
  std::unique_ptr<qv_testing::ChildProcess> process_;
  std::string base_url_;
  unsigned control_port_ = 0;
};

}  // namespace qv_e2e
