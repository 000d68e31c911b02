/*
 * Starts, probes and restarts the local agent process. spawn_agent forks twice so the agent leads
 * its own session and is not the desktop's child, and a failed exec comes back through a
 * close-on-exec pipe. ensure_running and restart build on Ping probes, spawn_agent and
 * wait_until_ready. Revival decides under a mutex when repeated missing-agent reads should start
 * the agent again.
 */
#include "agent_launcher.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qv_core/os_error.hpp"
#include "qv_core/error.hpp"
#include "qv_ipc/socket.hpp"

// The process environment, handed unchanged to execve so the agent inherits the desktop's
// variables.
extern char** environ;

namespace quelvara_desktop_lib::agent_launcher {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace protocol = qv_ipc::protocol;

qv_core::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple hands the cancellation code back instead of throwing, and it is then ignored, so a
  // cancelled sleep simply returns early.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  qv_core::ignore_status(ec, "a cancelled sleep ends early, which its callers allow");
}

// The path a process runs, without the mark the kernel adds once the file
// was replaced or removed.
std::string executable_of(pid_t pid) {
  // Returns empty when the link cannot be read, as for a process that has ended or become a
  // zombie.
  std::error_code ec;
  std::string exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
  if (ec) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  // The size check keeps a path that consists of nothing but the suffix.
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// Sends errno as raw int bytes; the parent treats exactly sizeof(int) bytes as a failure report.
void write_errno(int fd, int err) {
  qv_core::ignore_status(::write(fd, &err, sizeof err), "the child is about to exit; a lost note only loses the reason");
}

}  // namespace

tl::expected<fs::path, std::string> agent_beside_executable() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(qv_core::os_error_text(ec.value()));
  if (!self.has_parent_path() || self.parent_path().empty())
    return tl::unexpected(std::string("desktop executable has no parent directory"));
  return self.parent_path() / kAgentFileName;
}

AgentLauncher::AgentLauncher(std::shared_ptr<const ipc_client::IpcClient> client,
                             tl::expected<fs::path, std::string> program, Timing timing)
    : client_(std::move(client)), program_(std::move(program)), timing_(timing) {}

tl::expected<void, std::string> AgentLauncher::spawn_agent() const {
  if (!program_) return tl::unexpected(program_.error());
  // Everything the children need is made before fork: after it, only
  // async-signal-safe calls are allowed in a threaded process.
  const std::string path = program_->string();
  // The program path doubles as argv[0], and no further arguments follow.
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  int report[2];
  // Both ends close on exec. Once the agent's exec succeeds and the intermediate process has
  // exited, no write end is left, so the parent's read sees end of file.
  if (::pipe2(report, O_CLOEXEC) != 0) return tl::unexpected(qv_core::os_error_text(errno));

  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return tl::unexpected(qv_core::os_error_text(err));
  }
  if (middle == 0) {
    ::close(report[0]);
    const pid_t agent = ::fork();
    if (agent < 0) {
      write_errno(report[1], errno);
      ::_exit(1);
    }
    // The intermediate process exits at once, so the agent is orphaned and adopted rather than
    // staying the desktop's child.
    if (agent > 0) ::_exit(0);
    ::setsid();
    // The desktop's own descriptors (display, bus, web processes) are not
    // the agent's business; the standard three stay.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv, environ);
    // Only reached when execve failed; 127 is the usual exit code for a command that could not be
    // run.
    write_errno(report[1], errno);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // Reaps the intermediate process, retrying on EINTR, so it never stays a zombie; its exit status
  // is not used.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The report end closes on a successful exec (close-on-exec) and carries
  // the errno of a failed one.
  int err = 0;
  ssize_t got = 0;
  // Blocks until an errno arrives or every write end is closed. End of file returns 0, which
  // counts as a successful start.
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) return tl::unexpected(qv_core::os_error_text(err));
  return {};
}

qv_core::Task<bool> AgentLauncher::is_reachable() const {
  auto reply = co_await client_->call(protocol::request::Ping{});
  co_return reply && std::holds_alternative<protocol::response::Pong>(*reply);
}

qv_core::Task<bool> AgentLauncher::wait_until_ready() const {
  const auto deadline = std::chrono::steady_clock::now() + timing_.ready_limit;
  // The deadline is checked only between probes, so a probe begun just before it can finish after
  // it.
  while (std::chrono::steady_clock::now() < deadline) {
    if (co_await is_reachable()) co_return true;
    co_await sleep_for(timing_.poll);
  }
  co_return false;
}

qv_core::Task<bool> AgentLauncher::ensure_running(std::function<void(std::string_view)> say) const {
  auto probe = co_await client_->call_noting_absence(protocol::request::Ping{});
  if (probe.result && std::holds_alternative<protocol::response::Pong>(*probe.result)) co_return true;
  // A socket is there but nobody answered. Another agent could not take the socket, so nothing is
  // started.
  if (!probe.agent_absent) co_return false;
  auto started = spawn_agent();
  if (!started) {
    say("could not launch the Quelvara agent automatically: " + started.error());
    co_return false;
  }
  co_return co_await wait_until_ready();
}

tl::expected<void, std::string> AgentLauncher::check_program() const {
  if (!program_) return tl::unexpected(program_.error());
  const std::string path = program_->string();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return tl::unexpected(qv_core::os_error_text(errno));
  // What starting a folder or a device would fail with.
  if (!S_ISREG(info.st_mode)) return tl::unexpected(qv_core::os_error_text(EACCES));
  if (::access(path.c_str(), X_OK) != 0) return tl::unexpected(qv_core::os_error_text(errno));
  return {};
}

qv_core::Task<tl::expected<void, std::string>> AgentLauncher::stop(const ipc_client::Peer& agent) const {
  // A failed kill, for example for a pid that no longer exists, counts as already stopped.
  if (::kill(agent.pid, SIGTERM) != 0) co_return tl::expected<void, std::string>{};
  auto socket = qv_ipc::socket::socket_name();
  const auto deadline = std::chrono::steady_clock::now() + timing_.stop_limit;
  std::error_code ec;
  for (;;) {
    // A socket file left behind by an agent that died counts as gone too
    // (a zombie's executable can no longer be read).
    const bool gone = !socket || !fs::exists(*socket, ec) || executable_of(agent.pid).empty();
    if (gone) co_return tl::expected<void, std::string>{};
    if (std::chrono::steady_clock::now() >= deadline) break;
    co_await sleep_for(std::chrono::milliseconds(25));
  }
  // Whole seconds, rounded down: the default 5000 ms reads as 5 s.
  co_return tl::unexpected(fmt::format("the running Quelvara agent did not stop within {} s",
                                       std::chrono::duration_cast<std::chrono::seconds>(timing_.stop_limit).count()));
}

qv_core::Task<tl::expected<void, std::string>> AgentLauncher::restart() const {
  // Nothing is stopped before it is sure that something can take its place.
  if (auto usable = check_program(); !usable)
    co_return tl::unexpected("could not relaunch the Quelvara agent: " + usable.error());
  const std::optional<ipc_client::Peer> old = co_await client_->serving_agent();
  if (old) {
    // Only this desktop's own agent program is stopped; the client already
    // made sure the peer runs as this user.
    std::error_code ec;
    // Resolving symlinks makes the path comparable with the /proc exe target, which names the
    // resolved file; any resolution error refuses the restart.
    const fs::path ours = fs::weakly_canonical(*program_, ec);
    const std::string theirs = executable_of(old->pid);
    if (ec || theirs != ours.string())
      co_return tl::unexpected(fmt::format(
          "the running Quelvara agent is another program than this desktop's ({}); it was not restarted",
          theirs.empty() ? std::string("unknown") : theirs));
    auto stopped = co_await stop(*old);
    if (!stopped) co_return stopped;
  }
  co_await sleep_for(timing_.restart_pause);
  auto started = spawn_agent();
  if (!started) co_return tl::unexpected("could not relaunch the Quelvara agent: " + started.error());
  // Its result is not checked; the serving_agent lookup below decides success.
  co_await wait_until_ready();
  const std::optional<ipc_client::Peer> now = co_await client_->serving_agent();
  // Success needs an agent whose pid differs from the old one, or any agent when none served
  // before.
  if (now && (!old || now->pid != old->pid)) co_return tl::expected<void, std::string>{};
  co_return tl::unexpected(
      std::string("the agent restarted but is not responding yet -- it may still be starting up"));
}

// The second absent read in a row starts the agent unless the last start was less than min_gap
// ago. A refused start keeps the count, so with a start at 9 s, misses at 12, 15 and 36 s are
// refused and the miss at 39 s starts at once.
bool Revival::note(bool agent_absent, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!agent_absent) {
    absent_in_a_row_ = 0;
    return false;
  }
  if (++absent_in_a_row_ < 2) return false;
  // The comparison is strict, so a read exactly min_gap after the last start may start again.
  if (last_start_ && now - *last_start_ < min_gap_) return false;
  last_start_ = now;
  absent_in_a_row_ = 0;
  return true;
}

void Revival::note_failed_check(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Counts as a start for the gap, so the next revival waits min_gap from now.
  last_start_ = now;
  absent_in_a_row_ = 0;
}

}  // namespace quelvara_desktop_lib::agent_launcher
