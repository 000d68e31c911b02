/*
 * Sends one request to the local agent over a Unix stream socket and returns its reply or an error
 * text. An attempt resolves the socket name, connects without blocking, checks that the peer runs
 * as the same user, then writes an envelope with a fresh id and reads the response while a timer
 * stands ready to shut the socket down. The IpcClient methods wrap attempts: call and
 * call_noting_absence resend once after a pause when the first try cannot have had an effect, and
 * serving_agent pings to learn the peer's pid. debug_text renders responses as text for error
 * messages.
 */
#include "ipc_client.hpp"

#include "qv_core/overloaded.hpp"
#include "qv_core/try.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qv_core/os_error.hpp"
#include "qv_core/error.hpp"
#include "qv_ipc/codec.hpp"
#include "qv_ipc/socket.hpp"

namespace quelvara_desktop_lib::ipc_client {
namespace {

using qv_core::overloaded;

namespace asio = boost::asio;
namespace protocol = qv_ipc::protocol;
namespace codec = qv_ipc::codec;
using asio::local::stream_protocol;
using protocol::IpcRequest;
using protocol::IpcResponse;

// Ids of the requests of this process: 1, 2, 3, ... An attempt takes one only
// once it is connected.
std::atomic<std::uint64_t> NEXT_REQUEST_ID{1};

constexpr std::string_view kUnreachable = "could not reach the Quelvara agent \xE2\x80\x94 is it running? ({})";

// Fills the single placeholder of kUnreachable with the reason.
std::string unreachable(std::string_view why) { return fmt::format(fmt::runtime(kUnreachable), why); }

// The outcome of one connect-and-exchange; call_noting_absence uses reached_socket together with
// the request's kind to decide on a resend.
struct Attempt {
  CallResult result;
  bool reached_socket = false;  // some byte of the request was written
  bool agent_absent = false;    // no socket file, or nobody listening on it
  Peer peer{};
};

// os_error stays 0 when the failure has no errno, as for an over-long path, so means_absent is
// false for it.
struct ConnectFailure {
  std::string text;
  int os_error = 0;
};

// A socket file that is missing, or left behind by an agent that died.
bool means_absent(int os_error) { return os_error == ENOENT || os_error == ECONNREFUSED; }

// Connects without blocking a thread. A Unix socket whose backlog is full
// refuses with EAGAIN instead of waiting, so that case is retried until the
// time limit.
qv_core::Task<tl::expected<stream_protocol::socket, ConnectFailure>> connect_to(const std::string& path,
                                                                                const Limits& limits) {
  auto executor = co_await asio::this_coro::executor;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name must leave room for a terminating NUL, which the zeroed addr supplies after the
  // memcpy; a name exactly as long as sun_path is refused.
  if (path.size() >= sizeof(addr.sun_path))
    co_return tl::unexpected(ConnectFailure{"local socket name length exceeds capacity of sun_path of sockaddr_un"});
  std::memcpy(addr.sun_path, path.data(), path.size());

  // Non-blocking, so connect never stalls an io thread; CLOEXEC keeps the descriptor from passing
  // into child processes.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return tl::unexpected(ConnectFailure{qv_core::os_error_text(errno), errno});
  stream_protocol::socket socket(executor);
  boost::system::error_code ec;
  // Once assign succeeds the socket object owns fd; before that it has to be closed by hand.
  socket.assign(stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return tl::unexpected(ConnectFailure{codec::io_error_text(ec)});
  }

  const auto deadline = std::chrono::steady_clock::now() + limits.connect;
  asio::steady_timer pause(executor);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    // EAGAIN from a full backlog or EINPROGRESS both mean try again in 5 ms; the deadline check
    // comes first, so a limits.connect of 0 fails on the first refusal with ETIMEDOUT.
    if (err == EAGAIN || err == EINPROGRESS) {
      if (std::chrono::steady_clock::now() >= deadline)
        co_return tl::unexpected(ConnectFailure{qv_core::os_error_text(ETIMEDOUT), ETIMEDOUT});
      pause.expires_after(std::chrono::milliseconds(5));
      auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      qv_core::ignore_status(ec, "a cancelled pause only shortens the wait before the next try");
      continue;
    }
    // A repeated connect after an earlier one went through in the background reports EISCONN,
    // which counts as connected.
    if (err == EISCONN) break;
    co_return tl::unexpected(ConnectFailure{qv_core::os_error_text(err), err});
  }
  co_return std::move(socket);
}

// Writes the envelope, then reads the response; a write failure returns at once, and written
// reports how far the write got either way.
qv_core::Task<codec::CodecResult<protocol::ResponseEnvelope>> transfer(stream_protocol::socket& socket,
                                                                       const protocol::RequestEnvelope& envelope,
                                                                       std::size_t* written) {
  QV_CO_AWAIT_TRY_VOID(codec::write_request(socket, envelope, written));
  co_return co_await codec::read_response(socket);
}

// The request's time limit. When it passes, the socket is shut down, which
// ends a pending read or write at once. shutdown(2) on the descriptor is safe
// from the timer's thread, unlike touching the socket object; the flag keeps
// it from reaching a descriptor that was closed and reused meanwhile.
struct Deadline {
  std::mutex mu;
  // Set once the exchange has ended; from then on the timer must not touch fd.
  bool done = false;
  // Set by the timer when it shut the socket down, so the failure can be reported as a timeout.
  bool passed = false;
  int fd = -1;
};

qv_core::Task<Attempt> attempt(const IpcRequest& request, const Limits& limits) {
  auto path = qv_ipc::socket::socket_name();
  // Without a socket name nothing is tried: reached_socket and agent_absent stay false.
  if (!path) co_return Attempt{tl::unexpected("failed to resolve the agent's connection address: " + path.error())};

  auto connected = co_await connect_to(*path, limits);
  if (!connected) {
    Attempt failed{tl::unexpected(unreachable(connected.error().text))};
    failed.agent_absent = means_absent(connected.error().os_error);
    co_return failed;
  }
  stream_protocol::socket socket = std::move(*connected);

  // The path is in a shared folder: make sure the agent is ours before any
  // byte of the request (a login secret, say) leaves.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    co_return Attempt{tl::unexpected(unreachable(qv_core::os_error_text(errno)))};
  // A socket owned by another user is reported as unreachable, with agent_absent left false.
  if (cred.uid != ::geteuid())
    co_return Attempt{tl::unexpected(unreachable("the agent socket belongs to another user"))};

  // Taken after the uid check as well, so an attempt refused for another user's socket uses no id
  // either.
  const protocol::RequestEnvelope envelope{NEXT_REQUEST_ID.fetch_add(1), protocol::PROTOCOL_VERSION, request};
  auto deadline = std::make_shared<Deadline>();
  deadline->fd = socket.native_handle();
  // The timer's handler runs on an io thread, possibly while this coroutine is still reading on
  // another.
  asio::steady_timer timer(socket.get_executor(), limits.request);
  timer.async_wait([deadline](const boost::system::error_code& ec) {
    // A cancelled wait, as from timer.cancel below, does nothing.
    if (ec) return;
    std::lock_guard lock(deadline->mu);
    if (deadline->done) return;
    deadline->passed = true;
    ::shutdown(deadline->fd, SHUT_RDWR);
  });

  std::size_t written = 0;
  auto reply = co_await transfer(socket, envelope, &written);
  // done is set under the same lock the handler takes, so after this block the handler can no
  // longer shut down fd, which the socket closes when this coroutine returns.
  bool passed = false;
  {
    std::lock_guard lock(deadline->mu);
    deadline->done = true;
    passed = deadline->passed;
  }
  timer.cancel();

  Attempt result;
  // Any byte written counts, even if the write then failed.
  result.reached_socket = written > 0;
  result.peer.pid = cred.pid;
  // An Error response is still a reply here; only transport failures become an unexpected.
  if (reply) {
    result.result = std::move(reply->response);
  } else if (passed) {
    result.result = tl::unexpected(std::string("IPC transport error: timed out waiting for the agent's reply"));
  } else {
    result.result = tl::unexpected(reply.error().display());
  }
  co_return result;
}

// ---- debug text ----

void quoted(std::string& out, std::string_view s) { protocol::append_quoted(out, s); }

// Renders None, or Some with the value quoted.
void optional_text(std::string& out, const std::optional<std::string>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  quoted(out, *v);
  out += ')';
}

// Nested snapshots print as inline structs, and the optional idle decision as Some(...) or None.
void health_debug(std::string& out, const qv_core::records::HealthReport& r) {
  out += "HealthReport { as_of: " + r.as_of.debug();
  out += ", timer: TimerSnapshot { state: " + r.timer.state.debug() + ", elapsed: " + r.timer.elapsed.debug() +
         ", as_of: " + r.timer.as_of.debug() + " }";
  out += ", tracking: TrackingSnapshot { state: " + r.tracking.state.debug() + ", as_of: " +
         r.tracking.as_of.debug() + " }";
  out += fmt::format(", pending_sync_entries: {}, screenshot_count: {}, pending_idle_decision: ",
                     r.pending_sync_entries, r.screenshot_count);
  out += r.pending_idle_decision ? "Some(" + r.pending_idle_decision->debug() + ")" : std::string("None");
  out += fmt::format(", recorded_today_seconds: {} }}", r.recorded_today_seconds);
}

// Only Approved and Failed carry fields; every other status prints just its name.
void status_debug(std::string& out, const protocol::DeviceLinkStatus& s) {
  out += protocol::name(s);
  std::visit(overloaded{
                 [&](const protocol::device_link::Approved& a) {
                   out += " { display_name: ";
                   quoted(out, a.display_name);
                   out += " }";
                 },
                 [&](const protocol::device_link::Failed& f) {
                   out += " { message: ";
                   quoted(out, f.message);
                   out += " }";
                 },
                 [](const auto&) {},
             },
             s);
}

}  // namespace

// The requests listed here only read, so sending them twice cannot change anything; any other
// alternative counts as a change.
bool is_read_only(const IpcRequest& request) {
  namespace r = protocol::request;
  return std::holds_alternative<r::Ping>(request) || std::holds_alternative<r::GetHealth>(request) ||
         std::holds_alternative<r::WhoAmI>(request) || std::holds_alternative<r::ListProjects>(request) ||
         std::holds_alternative<r::GetActiveProject>(request) ||
         std::holds_alternative<r::GetDashboardLink>(request) || std::holds_alternative<r::GetOdooConfig>(request) ||
         std::holds_alternative<r::GetDeviceLinkStatus>(request);
}

// One attempt with no resend; the peer is dropped.
qv_core::Task<CallResult> IpcClient::call_once(const IpcRequest& request) const {
  auto outcome = co_await attempt(request, limits_);
  co_return std::move(outcome.result);
}

qv_core::Task<tl::expected<PeerReply, std::string>> IpcClient::call_once_with_peer(const IpcRequest& request) const {
  auto outcome = co_await attempt(request, limits_);
  if (!outcome.result) co_return tl::unexpected(std::move(outcome.result).error());
  co_return PeerReply{std::move(*outcome.result), outcome.peer};
}

// Yields the peer only when a Ping is answered with Pong; an Error or any other reply, like a
// transport failure, gives nullopt.
qv_core::Task<std::optional<Peer>> IpcClient::serving_agent() const {
  auto outcome = co_await attempt(protocol::request::Ping{}, limits_);
  if (!outcome.result || !std::holds_alternative<protocol::response::Pong>(*outcome.result)) co_return std::nullopt;
  co_return outcome.peer;
}

// The same resend rule as call_noting_absence, without the absence flag.
qv_core::Task<CallResult> IpcClient::call(IpcRequest request) const {
  auto outcome = co_await call_noting_absence(std::move(request));
  co_return std::move(outcome.result);
}

// For example GetHealth refused with ECONNREFUSED, or timed out after it was written, is sent
// again after resend_delay; a request that changes something and failed after its first byte was
// written is returned as is.
qv_core::Task<CallOutcome> IpcClient::call_noting_absence(IpcRequest request) const {
  auto first = co_await attempt(request, limits_);
  // A reply, Error included, is final; so is a failure after part of a
  // request that changes something was sent, since the agent may have acted.
  if (first.result || (first.reached_socket && !is_read_only(request)))
    co_return CallOutcome{std::move(first.result), first.agent_absent};
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor, limits_.resend_delay);
  auto [paused] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  qv_core::ignore_status(paused, "a cancelled pause only shortens the wait before the resend");
  // The second outcome is final whatever it is, and agent_absent reflects this attempt only.
  auto second = co_await attempt(request, limits_);
  co_return CallOutcome{std::move(second.result), second.agent_absent};
}

// Ack becomes success, Error passes its message on, and any other response is an error naming it
// through debug_text.
tl::expected<void, std::string> expect_ack(IpcResponse response) {
  if (std::holds_alternative<protocol::response::Ack>(response)) return {};
  if (auto* error = std::get_if<protocol::response::Error>(&response)) return tl::unexpected(std::move(error->message));
  return tl::unexpected("unexpected response from agent: " + debug_text(response));
}

std::string debug_text(const IpcResponse& response) {
  namespace resp = protocol::response;
  std::string out(protocol::name(response));
  // Opens a brace with one field name; each case closes it itself.
  auto open = [&](std::string_view field) {
    out += " { ";
    out += field;
    out += ": ";
  };
  std::visit(overloaded{
                 [&](const resp::Health& h) {
                   out += '(';
                   health_debug(out, h.report);
                   out += ')';
                 },
                 [&](const resp::LoggedIn& v) {
                   open("display_name");
                   quoted(out, v.display_name);
                   out += " }";
                 },
                 [&](const resp::CurrentUser& v) {
                   open("display_name");
                   optional_text(out, v.display_name);
                   out += " }";
                 },
                 [&](const resp::Projects& v) {
                   open("projects");
                   out += '[';
                   for (std::size_t i = 0; i < v.projects.size(); ++i) {
                     const auto& p = v.projects[i];
                     if (i) out += ", ";
                     out += fmt::format("ProjectSummary {{ id: {}, name: ", p.id);
                     quoted(out, p.name);
                     out += ", tasks: [";
                     for (std::size_t j = 0; j < p.tasks.size(); ++j) {
                       if (j) out += ", ";
                       out += fmt::format("TaskSummary {{ id: {}, name: ", p.tasks[j].id);
                       quoted(out, p.tasks[j].name);
                       out += " }";
                     }
                     out += "] }";
                   }
                   out += "] }";
                 },
                 [&](const resp::ActiveProjectInfo& v) {
                   open("active");
                   if (v.active) {
                     // task_id is formatted first into Some(n) or None, so the outer format
                     // receives a string there.
                     out += fmt::format("Some(ActiveProject {{ project_id: {}, task_id: {} }})", v.active->project_id,
                                        v.active->task_id ? fmt::format("Some({})", *v.active->task_id) : "None");
                   } else {
                     out += "None";
                   }
                   out += " }";
                 },
                 [&](const resp::Error& v) {
                   open("message");
                   quoted(out, v.message);
                   out += " }";
                 },
                 [&](const resp::DashboardLink& v) {
                   open("url");
                   quoted(out, v.url);
                   out += " }";
                 },
                 [&](const resp::OdooConfig& v) {
                   open("base_url");
                   optional_text(out, v.base_url);
                   out += ", api_key: ";
                   // The key's value is never printed, only whether one is set.
                   out += v.api_key ? "Some(" + std::string(protocol::kWithheld) + ")" : std::string("None");
                   out += " }";
                 },
                 [&](const resp::DeviceLinkStarted& v) {
                   open("auth_url");
                   quoted(out, v.auth_url);
                   out += " }";
                 },
                 [&](const resp::DeviceLinkStatus& v) {
                   open("status");
                   status_debug(out, v.status);
                   out += " }";
                 },
                 [](const auto&) {},
             },
             response);
  return out;
}

}  // namespace quelvara_desktop_lib::ipc_client
