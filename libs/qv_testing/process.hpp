#pragma once

// Processes, folders and the environment for tests: a temporary folder
// removed at the end, an environment variable put back at the end, a command
// run to completion with its output, and a child process read line by line
// and stopped by its pid.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_testing {

// A fresh 0700 folder under TMPDIR (or /tmp), removed with its contents on
// destruction. Paths stay short, so Unix socket addresses fit inside.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// One environment variable of this process set (a value) or removed
// (nullopt) for the life of the value; then its old value, or its absence,
// comes back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A private folder for the agent's socket: a fresh temporary folder made
// TMPDIR for the life of the value, so the agents, servers and clients a test
// starts meet at socket_path() and never at another test's socket.
class SocketFolder {
 public:
  explicit SocketFolder(std::string_view prefix = "qv-ipc");

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }
  // path()/"quelvara-stintdesk-agentd.sock", where both programs look.
  std::string socket_path() const;

 private:
  TempDir dir_;
  ScopedEnv tmpdir_;
};

struct CommandResult {
  int status = -1;  // exit status, 128 + N for a death by signal N, -1 when it could not start
  std::string out;
  std::string err;
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs argv[0] (looked up in PATH) with the given environment changes, feeds it
// `input` on standard input and waits for it to end.
CommandResult run_command(const std::vector<std::string>& argv, const EnvChanges& env = {},
                          std::string_view input = {});

// A child process whose standard output is read by the test.
class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH); standard input is /dev/null, standard
  // error is inherited. Returns nullopt when it cannot be started.
  static std::optional<ChildProcess> spawn(const std::vector<std::string>& argv, const EnvChanges& env = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running

  pid_t pid() const { return pid_; }
  // The next complete line of output (without its newline), or nullopt at end
  // of output or when the timeout passes.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Sends a signal to the child (by its pid).
  void kill(int signal);
  // Waits for the child to end; returns its status as CommandResult::status.
  int wait();
  // Everything still readable until end of output, split into complete lines;
  // a last line without its newline is returned separately.
  std::vector<std::string> drain_lines(std::string* partial_tail = nullptr);

 private:
  ChildProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string buffer_;
};

}  // namespace qv_testing
