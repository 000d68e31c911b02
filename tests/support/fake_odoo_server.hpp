#pragma once

// A fake Odoo server for tests: it speaks the backend API the agent uses
// (token, events, projects, today's time, device policy, portal link, device
// registration) on 127.0.0.1, over plain HTTP or TLS, checks every request
// against the contract the agent must keep, answers like the real server, and
// can be scripted to misbehave.
//
// Every request that breaks the contract (wrong method, path, headers, body
// shape or key order) is answered 400 (405 for a wrong method, 404 for an
// unknown path) and counted as a violation; tests assert that there are none.
//
// It also serves the page a browser opens for the browser sign-in
// (kSignInPagePath), so that the program can be tried against it by hand:
// the page offers Approve, which sends the browser back to the agent's
// one-shot listener with this server's API key and the user "Demo User", as
// the real server does once its user approves, and Deny. The browser's
// requests (the page, and the site icon it asks for with it,
// kBrowserIconPath) are not the agent's: they are neither recorded nor
// checked.
//
// The server runs on its own thread; every method below is thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv_fake_odoo {

enum class Endpoint : std::uint8_t { Token, Events, Projects, Today, Config, PortalLink, Register };

inline constexpr std::string_view kSignInPagePath = "/quelvara/link_device";
inline constexpr std::string_view kBrowserIconPath = "/favicon.ico";
inline constexpr std::string_view kDemoUserName = "Demo User";
inline constexpr std::string_view kDemoUserLogin = "demo";

// The sign-in page for the query the agent put in the sign-in address (it
// needs "port" and "state"); empty when the query lacks them.
std::optional<std::string> sign_in_page(std::string_view query, std::string_view api_key);

// "/api/v1/auth/token", ...
std::string_view endpoint_path(Endpoint e);
// "token", "events", "projects", "today", "config", "portal_link", "register"
std::string_view endpoint_name(Endpoint e);
std::optional<Endpoint> endpoint_from_name(std::string_view name);

struct TlsFiles {
  std::string cert_chain_file;   // PEM: the server certificate (and intermediates)
  std::string private_key_file;  // PEM
};

struct Options {
  std::string api_key = "fake-odoo-api-key";
  std::uint16_t port = 0;  // 0: a free port
  std::optional<TlsFiles> tls;
  // Every request is appended here as one JSON object per line (secrets
  // blanked out); empty: no file.
  std::string record_file;
  std::uint64_t token_expires_in = 3600;
};

struct RecordedRequest {
  std::uint64_t seq = 0;         // 1, 2, ... in arrival order
  std::uint64_t connection = 0;  // 1, 2, ... in accept order
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // without "?"; empty when none
  bool has_query = false;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  unsigned status = 0;    // the answer's status; 0 when none was sent
  std::string violation;  // empty when the request kept the contract

  // The first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeOdooServer {
 public:
  explicit FakeOdooServer(Options options = {});
  ~FakeOdooServer();
  FakeOdooServer(const FakeOdooServer&) = delete;
  FakeOdooServer& operator=(const FakeOdooServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", or "https://127.0.0.1:<port>" with TLS.
  std::string base_url() const;
  const std::string& api_key() const;

  // ---- scripting ----

  // The next n requests that keep the contract (to `only`, or to any
  // endpoint) are answered with status and body instead.
  void fail_next(std::size_t n, unsigned status, std::string body, std::optional<Endpoint> only = {});
  // The next n such requests are read and never answered (the connection stays open).
  void hang_next(std::size_t n, std::optional<Endpoint> only = {});
  // From now on (until called with false or reset_script) every new
  // connection is accepted and then left alone: nothing is read, nothing
  // answered. Connections already open keep being served.
  void never_answer(bool on = true);
  // The next n such requests get the reply's head and half its body, then the connection is closed.
  void close_mid_reply_next(std::size_t n, std::optional<Endpoint> only = {});
  // Every later valid request to the endpoint is answered with status and body.
  void set_reply(Endpoint e, unsigned status, std::string body);
  void clear_reply(Endpoint e);
  // The expires_in of tokens issued from now on.
  void set_token_expires_in(std::uint64_t secs);
  // Every token issued so far is refused from now on (401 "access denied").
  void revoke_tokens();
  // Each answer (to `only`, or to any endpoint) waits this long first.
  void set_delay(std::chrono::milliseconds delay, std::optional<Endpoint> only = {});
  // After k more accepted events, event requests wait (unanswered) until resume().
  void pause_after_events(std::size_t k);
  void resume();
  // Forgets the scripted behaviour (not the recorded requests or counters).
  void reset_script();

  // ---- observation ----

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(Endpoint e) const;
  std::size_t count(Endpoint e) const;
  std::size_t violations() const;
  std::vector<std::string> violation_texts() const;
  // TCP connections accepted so far.
  std::uint64_t connections() const;
  // Distinct event ids accepted (a repeated id is answered with accepted 0).
  std::vector<std::string> accepted_event_ids() const;

  // ---- control endpoint (for the standalone program) ----

  // Starts a second plain-HTTP listener on 127.0.0.1 through which another
  // process scripts and observes this server; returns its port. Requests:
  //   GET  /stats       {"connections":n,"requests":n,"violations":n,"events_accepted":n,"token_requests":n}
  //   GET  /violations  ["text", ...]
  //   GET  /requests    [recorded request, ...] (the record-file form)
  //   POST /fail_next            {"count":n,"status":s,"body":"...","endpoint":"events"|null}
  //   POST /hang_next            {"count":n,"endpoint":...}
  //   POST /never_answer         {"on":true|false}
  //   POST /close_mid_reply_next {"count":n,"endpoint":...}
  //   POST /set_reply            {"endpoint":"projects","status":200,"body":"..."}
  //   POST /clear_reply          {"endpoint":"projects"}
  //   POST /token_expires_in     {"seconds":n}
  //   POST /revoke_tokens, /resume, /reset_script, /shutdown
  //   POST /delay                {"ms":n,"endpoint":...}
  //   POST /pause_after_events   {"count":k}
  std::uint16_t start_control(std::uint16_t port = 0);
  // Blocks until a /shutdown control request arrives or request_shutdown() is called.
  void wait_for_shutdown();
  void request_shutdown();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv_fake_odoo
