/*
 * Starts child programs with posix_spawnp and provides the temporary folders and environment
 * variables that tests depend on. Both run_command and ChildProcess::spawn set up file actions for
 * the child's standard streams, then pass them to spawn_program, which merges this process's
 * environment with the requested changes. run_command drives all three pipes from one poll loop
 * until the child closes its outputs, then reaps it. ChildProcess keeps the read end of stdout and
 * a line buffer that read_line and drain_lines share. Exit statuses go through status_of, so a
 * death by signal N reads as 128 + N.
 */
#include "qv_testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "qv_ipc/socket.hpp"

extern char** environ;

namespace qv_testing {

namespace {

// Copies each environ entry whose name is not in changes, then appends name=value for each change
// that has a value, so a nullopt change removes the variable by leaving it out. Example: environ
// {"A=1","B=2"} with changes {B:"3", C:nullopt} gives {"A=1","B=3"}. An entry with no '=' uses its
// whole text as the name.
std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string name(entry.substr(0, eq));
    if (changes.count(name) == 0) out.emplace_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// The pointers point into the strings themselves, so `strings` must stay alive and unresized while
// the result is used; the trailing null ends the array, as exec requires for argv and envp.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawnp of argv (argv[0] looked up in PATH) with this process's
// environment changed by env; destroys the file actions. The child's pid
// goes to *pid; the result is 0 or the error number.
int spawn_program(posix_spawn_file_actions_t& actions, const std::vector<std::string>& argv, const EnvChanges& env,
                  pid_t* pid) {
  // Copied because c_strings needs writable storage; the copies live until posix_spawnp has
  // returned.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = environment_with(env);
  auto c_args = c_strings(args);
  auto c_env = c_strings(envs);
  const int rc = ::posix_spawnp(pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  // Destroyed whether or not the spawn succeeded, so callers must not destroy the actions again.
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Example: exit(3) gives 3 and a death by SIGKILL (9) gives 137; any other state, such as a
// stopped child, gives -1.
int status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

int wait_for(pid_t pid) {
  int raw = 0;
  // Retries on EINTR so that a signal arriving during the wait does not lose the child's status;
  // any other error gives -1.
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status_of(raw);
}

// Reads whatever fd has until end of file.
void read_all(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    // Stops at end of file or at any error other than EINTR, keeping whatever has arrived in out.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  // An empty TMPDIR is treated like an unset one.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + std::string(prefix) +
                        ".XXXXXX";
  // mkdtemp replaces the X's in place and creates the folder with mode 0700; on failure the
  // constructor throws, so a TempDir never holds a path that was not made.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own rights to the folder away.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  // Both calls report through ec instead of throwing, so the destructor never throws; a folder
  // that cannot be removed is left behind.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Only a variable that was set is remembered, so the destructor removes a variable that was
  // absent rather than setting it to an empty value.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Member order matters: dir_ exists before tmpdir_ reads its path, and on destruction TMPDIR is
// restored before the folder is removed.
SocketFolder::SocketFolder(std::string_view prefix) : dir_(prefix), tmpdir_("TMPDIR", dir_.path().string()) {}

std::string SocketFolder::socket_path() const { return (dir_.path() / qv_ipc::socket::kSocketFileName).string(); }

CommandResult run_command(const std::vector<std::string>& argv, const EnvChanges& env, std::string_view input) {
  CommandResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // A failed pipe2 returns the default result: status -1 and empty outputs.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  pid_t pid = -1;
  // The parent closes the child's ends right after spawning; otherwise reads would never see end
  // of file after the child exits.
  const int rc = spawn_program(actions, argv, env, &pid);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // On a failed spawn, err holds the strerror text and status stays -1.
    result.err = std::strerror(rc);
    return result;
  }

  // Feed the input and collect both outputs without letting any pipe fill up.
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // Empty input closes stdin at once, so the child sees end of file instead of waiting for data.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  // Writes and reads are interleaved until all three descriptors are closed, so neither side can
  // block forever on a full pipe.
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    // Waits without a timeout; EINTR starts a new round, and any other poll error ends the loop
    // and goes straight to reaping.
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // revents may also be POLLHUP or POLLERR; the read that follows then returns 0 or an error,
      // which closes that descriptor.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A write error, such as EPIPE after the child has closed its stdin, also closes the pipe
        // and drops the rest of the input.
        if (w < 0 || written == input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[4096];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  // Reaped only after both outputs have reached end of file.
  result.status = wait_for(pid);
  return result;
}

// Stdout goes into a pipe whose read end the ChildProcess keeps; stderr is left as this process's.
std::optional<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, const EnvChanges& env) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  pid_t pid = -1;
  const int rc = spawn_program(actions, argv, env, &pid);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    return std::nullopt;
  }
  return ChildProcess(pid, out_pipe[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      out_fd_(other.out_fd_),
      reaped_(other.reaped_),
      status_(other.status_),
      buffer_(std::move(other.buffer_)) {
  // The moved-from object gets pid -1, fd -1 and reaped set, so its destructor neither kills nor
  // closes anything.
  other.pid_ = -1;
  other.out_fd_ = -1;
  other.reaped_ = true;
}

ChildProcess::~ChildProcess() {
  // Only a child that has not been reaped is killed, so a pid already collected by wait() is never
  // signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait_for(pid_);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already buffered are returned first, so several lines that arrived in one read are
    // handed out one per call without polling.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    // The remaining time is recomputed on every round, so partial reads do not stretch the total
    // timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // On a timeout or poll error, text already buffered without a newline stays for later calls.
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(out_fd_);
      // After end of file, later calls return only complete lines still in the buffer; a final
      // partial line is left for drain_lines.
      out_fd_ = -1;
    }
  }
}

void ChildProcess::kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

// The status is cached, so repeated calls return it without waiting again.
int ChildProcess::wait() {
  if (!reaped_ && pid_ > 0) {
    status_ = wait_for(pid_);
    reaped_ = true;
  }
  return status_;
}

// Blocks until the child closes stdout. Example: buffer "a\nb\nc" gives {"a","b"} with tail "c";
// the buffer is emptied either way, so a tail that is not asked for is dropped.
std::vector<std::string> ChildProcess::drain_lines(std::string* partial_tail) {
  if (out_fd_ >= 0) {
    read_all(out_fd_, buffer_);
    ::close(out_fd_);
    out_fd_ = -1;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(buffer_.substr(start, nl - start));
  if (partial_tail != nullptr) *partial_tail = buffer_.substr(start);
  buffer_.clear();
  return lines;
}

}  // namespace qv_testing
