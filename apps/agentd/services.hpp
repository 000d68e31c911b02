#pragma once

// The agent's request handler: the one record the IPC server hands every
// decoded request to. It holds the application services (who is signed in
// among them), the sync engine, the Odoo connection chosen at start-up (if
// any) and one piece of state of its own: the current browser sign-in attempt.
//
// Every request gets exactly one reply; failures are Error replies carrying
// the error's display text, and an exception escaping a library becomes
// "internal error: <text>" with one ERROR line. Nothing here logs a login
// secret, an API key or a sign-in token.
//
// Locks: the sign-in attempt's slot is held only to copy or swap. An
// attempt's completion lock (asynchronous) is held across the whole approval
// step, and the login completion takes the session's door lock inside it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "browser_sign_in/browser_sign_in.hpp"
#include "ipc_server.hpp"
#include "qv_app/dashboard.hpp"
#include "qv_app/session.hpp"
#include "qv_app/work.hpp"
#include "qv_collectors/tracked_interval.hpp"
#include "qv_core/error.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/ports.hpp"
#include "qv_core/secret.hpp"
#include "qv_ipc/protocol.hpp"
#include "qv_platform/app_dirs.hpp"
#include "qv_platform/system_info.hpp"
#include "qv_sync/engine.hpp"
#include "qv_sync/odoo_transport.hpp"

namespace qv_agentd::services {

inline constexpr std::string_view kLogTarget = "qv_agentd::services";

// ---- the handler's own texts ----

inline constexpr std::string_view kNoServerUrl = "set your Odoo server URL before signing in";
inline constexpr std::string_view kNoLocalPort = "could not open a local port for sign-in: ";
inline constexpr std::string_view kNoToken =
    "could not create a security token for sign-in: the system's random source is unavailable";
inline constexpr std::string_view kUrlCleared = "the server URL was cleared while signing in";
inline constexpr std::string_view kUrlChanged =
    "the server URL changed while signing in -- please start the sign-in again";
inline constexpr std::string_view kInternalError = "internal error: ";
inline constexpr std::string_view kNotAServerUrl = "the address must be an absolute http:// or https:// URL";

// Waits that keep a reply well below the desktop's own 60 s limit.
inline constexpr std::chrono::milliseconds kPolicyWait{5'000};
inline constexpr std::chrono::milliseconds kSyncWait{15'000};

struct ServicesOptions {
  // Where file reads (config.toml, the OS facts) run; it must outlive the
  // Services. Without one the Services keep a private pool of one thread.
  boost::asio::thread_pool* blocking_pool = nullptr;
  // The OS facts for the sign-in address (host name, OS name); blocking,
  // run on the pool. Empty: qv_platform::system_info::read().
  std::function<qv_platform::system_info::SystemFacts()> system_facts;
  // Deadline and per-connection limits of the sign-in listener.
  browser_sign_in::ListenerOptions device_link;
  // How long a sign-in waits for the device policy before it answers and
  // lets the read go on by itself.
  std::chrono::milliseconds policy_wait = kPolicyWait;
  // How long TriggerSync waits for its run before it answers Ack and lets the
  // run go on by itself.
  std::chrono::milliseconds sync_wait = kSyncWait;
};

// Success: Ack; an error or a refusal: Error with its display text.
qv_ipc::protocol::IpcResponse reply_from(const qv_core::Status& outcome);
qv_ipc::protocol::IpcResponse reply_from(const qv_app::work::Outcome& outcome);

// The server's sign-in page for this device: the address without its
// trailing "/"s, then "/quelvara/link_device?device_uuid=..&name=..&platform=..
// &port=..&state=..", each value escaped.
std::string sign_in_url(std::string_view base_url, const qv_core::DeviceId& device, std::string_view device_name,
                        std::string_view platform, std::uint16_t port, std::string_view token);

class Services final : public ipc_server::RequestHandler, public std::enable_shared_from_this<Services> {
 public:
  // work: the timer, tracking and the project choice; a request that changes
  // them commits once through it. session: who is signed in, and the door
  // for every request that sets work going for them.
  // odoo: the backend chosen at start-up, or null with the mock transport.
  // No browser sign-in under way.
  Services(std::shared_ptr<qv_app::work::WorkService> work, std::shared_ptr<qv_app::session::SessionService> session,
           std::shared_ptr<qv_app::dashboard::Dashboard> dashboard,
           std::shared_ptr<qv_sync::engine::SyncEngine> sync_engine,
           std::shared_ptr<qv_sync::odoo_transport::OdooHttpTransport> odoo, qv_platform::app_dirs::AppDirs dirs,
           qv_core::DeviceId device_id,
           std::shared_ptr<qv_collectors::tracked_interval::TrackedInterval> screenshot_interval,
           std::shared_ptr<qv_core::ports::SecretStore> secrets, ServicesOptions options = {});
  ~Services() override;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // One request, one reply. Never throws.
  qv_core::Task<qv_ipc::protocol::IpcResponse> handle(qv_ipc::protocol::IpcRequest request) override;

  // ---- for the composition ----

  // Reads the company's device policy and adopts its screenshot interval.
  // Without a backend it returns at once. Never fails; logs what it did.
  qv_core::Task<void> adopt_device_policy();

  // ---- operations behind the requests ----

  // Sign-in (with the timer's restore), then the device policy: LoggedIn or Error.
  // display_name: the user's name as a server that vouched for them gave it;
  // empty when the identifier stands for it.
  qv_core::Task<qv_ipc::protocol::IpcResponse> complete_login(std::string identifier, qv_core::SecretString secret,
                                                              std::string display_name = {});
  qv_ipc::protocol::IpcResponse get_active_project() const;
  qv_ipc::protocol::IpcResponse set_active_project(std::optional<std::int64_t> project_id,
                                                   std::optional<std::int64_t> task_id);

  // The current sign-in attempt (tests and diagnostics).
  std::shared_ptr<browser_sign_in::DeviceLink> device_link() const;

 private:
  qv_core::Task<qv_ipc::protocol::IpcResponse> dispatch(qv_ipc::protocol::IpcRequest request);
  // One specialization per request type, in services.cpp.
  template <class Request>
  qv_core::Task<qv_ipc::protocol::IpcResponse> route(Request request);
  qv_ipc::protocol::IpcResponse who_am_i() const;
  qv_core::Task<qv_ipc::protocol::IpcResponse> get_health();
  qv_core::Task<qv_ipc::protocol::IpcResponse> logout();
  qv_core::Task<qv_ipc::protocol::IpcResponse> trigger_sync();
  qv_core::Task<qv_ipc::protocol::IpcResponse> list_projects();
  qv_core::Task<qv_ipc::protocol::IpcResponse> dashboard_link();
  qv_core::Task<qv_ipc::protocol::IpcResponse> odoo_config();
  qv_core::Task<qv_ipc::protocol::IpcResponse> set_odoo_config(std::string base_url, qv_core::SecretString api_key);
  qv_core::Task<qv_ipc::protocol::IpcResponse> start_device_link();
  qv_core::Task<qv_ipc::protocol::IpcResponse> device_link_status();
  // The approval step of a status read, under the attempt's completion lock.
  qv_core::Task<qv_ipc::protocol::IpcResponse> complete_approval(std::shared_ptr<browser_sign_in::DeviceLink> link);

  // "odoo.base_url" of config.toml, read on the blocking pool.
  qv_core::Task<std::optional<std::string>> stored_base_url();

  std::shared_ptr<qv_app::work::WorkService> work_;
  std::shared_ptr<qv_app::session::SessionService> session_;
  std::shared_ptr<qv_app::dashboard::Dashboard> dashboard_;
  std::shared_ptr<qv_sync::engine::SyncEngine> sync_engine_;
  std::shared_ptr<qv_sync::odoo_transport::OdooHttpTransport> odoo_;
  qv_platform::app_dirs::AppDirs dirs_;
  qv_core::DeviceId device_id_;
  std::shared_ptr<qv_collectors::tracked_interval::TrackedInterval> screenshot_interval_;
  std::shared_ptr<qv_core::ports::SecretStore> secrets_;
  ServicesOptions options_;
  std::unique_ptr<boost::asio::thread_pool> own_pool_;
  boost::asio::thread_pool* pool_ = nullptr;

  mutable std::mutex link_mu_;
  std::shared_ptr<browser_sign_in::DeviceLink> link_;  // guarded by link_mu_
};

}  // namespace qv_agentd::services
