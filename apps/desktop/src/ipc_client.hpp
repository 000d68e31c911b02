#pragma once

// The desktop program's only channel to the agent: one request over a new
// connection to the agent's socket, one reply, then the connection is closed.
// Outcomes are values: the agent's reply (its Error replies included), or a
// text saying why no reply could be had.
//
// A failed attempt is sent once more after 50 ms only when it is safe to: when
// no byte of the request reached the socket, or when the request only reads
// (Ping, GetHealth, WhoAmI, ListProjects, GetActiveProject, GetDashboardLink,
// GetOdooConfig, GetDeviceLinkStatus). A StartTimer whose reply was lost is
// therefore never carried out twice.
//
// Connecting is limited to 2 s and a request with its reply to 60 s, so a
// hung agent cannot hold a caller for ever; the text then says "timed out".
//
// An IpcClient holds its limits and nothing else; one value is shared by the
// GTK thread and the Asio threads (every member is const). Request ids are
// drawn from one counter of the process, so they stay unique across clients.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

#include <tl/expected.hpp>

#include "qv_core/task.hpp"
#include "qv_ipc/protocol.hpp"

namespace quelvara_desktop_lib::ipc_client {

using CallResult = tl::expected<qv_ipc::protocol::IpcResponse, std::string>;

struct Limits {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds request{60000};
  std::chrono::milliseconds resend_delay{50};
};

// The agent process that answered, as the kernel reports the peer of the
// connection (SO_PEERCRED); its user is always ours.
struct Peer {
  pid_t pid = 0;
};

struct PeerReply {
  qv_ipc::protocol::IpcResponse response;
  Peer peer;
};

// A call's outcome, also saying whether its last attempt found no agent at
// all: no socket file, or a socket file nobody listens on (left behind by an
// agent that died). A silent or failing agent is not absent.
struct CallOutcome {
  CallResult result;
  bool agent_absent = false;
};

class IpcClient {
 public:
  explicit IpcClient(Limits limits = {}) : limits_(limits) {}

  const Limits& limits() const { return limits_; }

  // Sends the request at most twice (see above).
  qv_core::Task<CallResult> call(qv_ipc::protocol::IpcRequest request) const;
  qv_core::Task<CallOutcome> call_noting_absence(qv_ipc::protocol::IpcRequest request) const;

  // One attempt over one new connection. Failure texts:
  //   "failed to resolve the agent's connection address: <e>"
  //   "could not reach the Quelvara agent — is it running? (<e>)", <e> being
  //     the system's error text ("No such file or directory (os error 2)"), or
  //     "the agent socket belongs to another user"
  //   the display text of a codec failure ("IPC transport error: …", …)
  qv_core::Task<CallResult> call_once(const qv_ipc::protocol::IpcRequest& request) const;

  // call_once, also naming the process that answered.
  qv_core::Task<tl::expected<PeerReply, std::string>> call_once_with_peer(
      const qv_ipc::protocol::IpcRequest& request) const;

  // The process that answers one Ping with Pong now, if any.
  qv_core::Task<std::optional<Peer>> serving_agent() const;

 private:
  Limits limits_;
};

// Ack: success; Error: its message unchanged; anything else:
// "unexpected response from agent: <debug text>".
tl::expected<void, std::string> expect_ack(qv_ipc::protocol::IpcResponse response);

// One line naming the reply and its fields, e.g.
//   LoggedIn { display_name: "Ana" }
//   OdooConfig { base_url: Some("https://…"), api_key: Some(<withheld>) }
// An API key is never shown, only whether one is present.
std::string debug_text(const qv_ipc::protocol::IpcResponse& response);

// Whether sending the request twice cannot change anything.
bool is_read_only(const qv_ipc::protocol::IpcRequest& request);

}  // namespace quelvara_desktop_lib::ipc_client
