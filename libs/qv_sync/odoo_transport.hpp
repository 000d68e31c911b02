#pragma once

// The agent's client of the company's Odoo server: endpoint URLs, the bearer
// token with its cache, event delivery (the SyncTransport port) and the read
// requests the services call directly.
//
// Every request runs on the HTTP transfer engine given at construction and
// is awaited from the caller's coroutine: no thread ever waits on the
// network, and a server that never answers holds no thread at all. Requests a
// user waits for are bounded by kUserRequestLimit in all (token included);
// deliveries keep the longer total_timeout.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_core/error.hpp"
#include "qv_core/event.hpp"
#include "qv_core/json.hpp"
#include "qv_core/ports.hpp"
#include "qv_core/records.hpp"
#include "qv_core/secret.hpp"
#include "qv_sync/http_client.hpp"
#include "qv_sync/odoo_records.hpp"

namespace qv_sync::odoo_transport {

using odoo_records::ActiveProject;
using odoo_records::ApiErrorBody;
using odoo_records::ApiErrorDetail;
using odoo_records::DevicePolicy;
using odoo_records::EventsResponse;
using odoo_records::PortalLinkResponse;
using odoo_records::ProjectsResponse;
using odoo_records::ProjectSummary;
using odoo_records::TaskSummary;
using odoo_records::TodayResponse;
using odoo_records::TokenResponse;

inline constexpr std::string_view kLogTarget = "qv_sync::odoo_transport";
// The whole of a request the user waits for (projects, the dashboard link,
// the device policy, registration), well below the desktop's own limit.
inline constexpr std::chrono::milliseconds kUserRequestLimit{20'000};
// Server text kept in an error's detail, in bytes (cut at a character boundary).
inline constexpr std::size_t kMaxErrorDetail = 1024;

struct OdooTransportOptions {
  std::string base_url;             // stored unchanged
  qv_core::SecretString api_key;    // sent only in the token request
  qv_core::DeviceId device_id;
  std::string device_name;          // the host name
  std::string platform;             // the operating-system name ("unknown" when not known)
  std::string app_version = "0.1.0";
  // Certificate authorities to trust instead of the system's (PEM file).
  std::optional<std::string> ca_file;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
  // Where the HTTP transfers run; must outlive the transport. Without one
  // the transport makes a private engine.
  http_client::TransferEngine* engine = nullptr;
  // Bounds each request the user waits for (kUserRequestLimit); tests shorten it.
  std::chrono::milliseconds user_request_limit = kUserRequestLimit;
  // The clock that times the token's lifetime; empty means CLOCK_BOOTTIME,
  // which keeps running while the machine sleeps. Tests put a fake here.
  std::function<std::chrono::nanoseconds()> token_clock;
  // The user's project choice, read for events that name no project of their
  // own; null: such events carry none.
  std::shared_ptr<const qv_core::ports::ActiveProjectSource> chosen_project;
};

class OdooHttpTransport final : public qv_core::ports::SyncTransport {
 public:
  // Logs one WARN when the base URL is plain http to a host that is not loopback.
  explicit OdooHttpTransport(OdooTransportOptions options);
  ~OdooHttpTransport() override;

  // The base URL without its trailing "/"s, followed by path unchanged.
  std::string url(std::string_view path) const;

  // The bearer token: the cached one while it is fresh, else a new one.
  qv_core::Task<qv_core::Result<qv_core::SecretString>> access_token();

  // SyncTransport: one event posted as the backend's event object.
  qv_core::Task<qv_core::Result<qv_core::ports::sync::SyncOutcome>> deliver(
      qv_core::ports::sync::OutgoingEvent event) override;
  // Healthy when a token can be had.
  qv_core::Task<qv_core::Status> health_check() override;
  // The HTTP engine's thread: a delivery made from there starts its request
  // at once and resumes on the same thread.
  std::optional<boost::asio::any_io_executor> delivery_executor() const override { return options_.engine->executor(); }

  // The backend event object of one envelope as compact JSON text with every
  // object's keys in ascending byte order. Reads the chosen project.
  qv_core::Result<std::string> map_event(const qv_core::event::EventEnvelope& envelope) const;
  // The same object appended to out.
  qv_core::Status write_event(std::string& out, const qv_core::event::EventEnvelope& envelope) const;

  // Read requests.
  qv_core::Task<qv_core::Result<std::vector<ProjectSummary>>> projects();
  qv_core::Task<qv_core::Result<TodayResponse>> today(std::optional<std::string> zone);
  qv_core::Task<qv_core::Result<DevicePolicy>> device_policy();
  qv_core::Task<qv_core::Result<std::string>> portal_link();
  qv_core::Task<qv_core::Status> register_device();

  qv_core::CoreError map_client_error(const http_client::TransportError& error) const;
  qv_core::CoreError map_status_error(std::uint16_t status, std::string_view body) const;

  // TCP connections the transport has opened so far.
  std::uint64_t connections_opened() const { return client_->connections_opened(); }

 private:
  struct TokenCache {
    qv_core::SecretString access_token;
    std::chrono::nanoseconds expires_at{0};
  };

  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // A request on the engine; with a deadline it fails at once when that has
  // passed and otherwise may take only what is left of it.
  qv_core::Task<http_client::Outcome> send(http_client::Request request, Deadline deadline = {});
  // A request with the bearer token; a 401 drops that token from the cache.
  qv_core::Task<qv_core::Result<std::string>> authorized(http_client::Request request, Deadline deadline = {});
  qv_core::Task<qv_core::Result<qv_core::SecretString>> token_within(Deadline deadline);
  Deadline user_deadline() const;
  qv_core::CoreError status_error(unsigned status, std::string_view body, const qv_core::SecretString* token) const;
  std::chrono::nanoseconds token_now() const;
  // The user's project choice; empty without a source.
  std::optional<ActiveProject> chosen_project() const;
  // The text with the API key, tokens and the URL's user information blanked out.
  std::string redact(std::string text, const qv_core::SecretString* token = nullptr) const;

  OdooTransportOptions options_;
  std::unique_ptr<http_client::HttpClient> client_;
  std::unique_ptr<http_client::TransferEngine> own_engine_;  // only when none was given
  std::vector<std::string> url_secrets_;  // user information of the base URL

  mutable std::mutex token_mu_;
  std::optional<TokenCache> token_;
};

// ---- helpers, public for their tests ----

// application/x-www-form-urlencoded bytes: ASCII letters, digits and "*-._"
// unchanged, a space as "+", every other byte as "%XX" (upper case).
std::string form_encode(std::string_view text);

// The registration body: compact JSON with the keys in ascending byte order.
std::string registration_body(std::string_view app_version, const qv_core::DeviceId& device,
                              std::string_view name, std::string_view platform);

// At most max_bytes of text, cut before a UTF-8 sequence that would not fit.
std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

}  // namespace qv_sync::odoo_transport
