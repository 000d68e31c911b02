/*
 * Gives tests one Agent object that builds the agent's whole service graph inside a temporary
 * folder, plus small helpers for raw TCP exchanges and file text. The constructor opens storage
 * first on the blocking pool, since most later services take it. Commits pass through an optional
 * HeldJournal and then an AnnouncingJournal that reports to the recording publisher, which
 * event_names reads back. The backend transport, the project choice and possibly the fake server
 * exist only when options.backend is set; otherwise odoo and projects stay null and are handed on
 * as null. Requests go through services->handle and are run to completion on the Runner by ask,
 * and the destructor tears the graph down in a fixed order.
 */
#pragma once

// Shared by the request-handler and browser sign-in tests: the agent's
// services wired over a real SQLite database, the mock sign-in provider, a
// fake clock, an in-memory secret store and, when asked, the fake Odoo
// server, all run on a multi-threaded io_context like the agent's.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "fake_odoo_server.hpp"
#include "qv_app/dashboard.hpp"
#include "qv_app/day_deductions.hpp"
#include "qv_app/day_zone.hpp"
#include "qv_app/mock_auth.hpp"
#include "qv_app/project_choice.hpp"
#include "qv_app/session.hpp"
#include "qv_platform/config.hpp"
#include "qv_storage/storage.hpp"
#include "qv_sync/mock_transport.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/repositories.hpp"
#include "qv_testing/runner.hpp"
#include "qv_testing/testing.hpp"
#include "services.hpp"

namespace qv_agentd::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qv_core::Task;
using qv_ipc::protocol::IpcRequest;
using qv_ipc::protocol::IpcResponse;

using qv_testing::Runner;

// A TCP port on 127.0.0.1 that nobody listens on.
inline std::uint16_t closed_port() {
  // Port 0 lets the operating system pick an unused port.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  // The acceptor is destroyed on return, so the port it had taken is left with no listener.
  return a.local_endpoint().port();
}

// One HTTP exchange over a fresh connection: sends the bytes, then reads
// until the server closes. What arrived, also when the connection broke.
inline std::string http_exchange(std::uint16_t port, std::string_view request_bytes, bool close_send = false) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  // A connect failure comes back as the reply text, so a test that compares replies shows the
  // cause.
  if (ec) return "connect failed: " + ec.message();
  asio::write(s, asio::buffer(request_bytes), ec);
  // close_send half-closes only the sending side: a server that waits for end of input sees it,
  // and the socket can still read the reply.
  if (close_send) s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string reply;
  // Reads until end of stream or any other error and drops the error, so a reset connection still
  // returns every byte gathered before it.
  asio::read(s, asio::dynamic_buffer(reply), ec);
  return reply;
}

// True when a connection to the port is refused.
inline bool port_closed(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  // Only a refusal counts; a successful connect or any other error gives false.
  return ec == asio::error::connection_refused;
}

// Serializes the response with the protocol's own writer, so tests compare the exact JSON text a
// client would receive.
inline std::string json_of(const IpcResponse& r) {
  std::string out;
  qv_ipc::protocol::write_json(out, r);
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // An unreadable file gives a visible marker rather than empty text, so a failed comparison shows
  // why.
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  // Parent folders are created first, and trunc replaces any earlier content.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Knobs for one Agent; the defaults give a mock-only agent with no backend transport.
struct AgentOptions {
  // With an Odoo backend: the fake server's address, or this one when set.
  bool backend = false;
  std::optional<std::string> backend_url;
  // Becomes the transport's total timeout and also caps its connect timeout at 2000 ms.
  std::chrono::milliseconds total_timeout{10'000};
  // Handed unchanged to the services as their device_link options.
  browser_sign_in::ListenerOptions link;
  // Copied into the system_facts callback, which returns these same values on every call.
  qv_platform::system_info::SystemFacts facts{"Debian GNU/Linux", "12", "ws-07", 0};
  // The timer's time entries instead of the database (to make them fail).
  std::shared_ptr<qv_core::ports::TimeEntryRepository> timer_entries;
  // Every commit through a journal that can hold one (Agent::held).
  bool hold_commits = false;
};

// The agent's services wired in-process for one test, with every part kept as a public member so
// tests can drive or inspect it directly.
class Agent {
 public:
  explicit Agent(AgentOptions o = {}) : options(std::move(o)) {
    // The database file lives in the temporary folder and is opened on the blocking pool; a
    // failure throws and ends the test at construction.
    auto opened = qv_storage::Storage::open_blocking(pool, dir / "quelvara.db");
    if (!opened) throw std::runtime_error(opened.error().display());
    storage = *opened;
    std::shared_ptr<qv_core::ports::ChangeJournal> store = storage;
    // With hold_commits the HeldJournal wraps storage and the announcing journal wraps it in turn,
    // so every service's commits pass through it.
    if (options.hold_commits) store = held = std::make_shared<qv_testing::HeldJournal>(storage);
    journal = std::make_shared<qv_app::publishing::AnnouncingJournal>(store, publisher);
    auth = std::make_shared<qv_app::auth::AuthService>(std::make_shared<qv_app::mock_auth::MockAuthProvider>(),
                                                       storage, storage, journal, clock, device);
    std::shared_ptr<qv_core::ports::TimeEntryRepository> entries = storage;
    // Only the timer takes the replacement repository; storage stays in place for every other
    // service.
    if (options.timer_entries) entries = options.timer_entries;
    timer = std::make_shared<qv_app::timer::TimerService>(entries, journal, clock, device);
    tracking = std::make_shared<qv_app::tracking::TrackingService>(journal, clock, device);
    mock = std::make_shared<qv_sync::mock_transport::MockSyncTransport>(clock);
    engine = std::make_shared<qv_sync::engine::SyncEngine>(storage, mock, publisher, clock, device);
    interval = std::make_shared<qv_collectors::tracked_interval::TrackedInterval>(tracking, clock);
    dirs.data_dir = dir / "data";
    dirs.config_dir = dir / "config";
    dirs.logs_dir = dir / "data" / "logs";
    dirs.cache_dir = dir / "cache";
    if (options.backend) {
      // A fake server is started only when no backend_url is given; with a URL, the api key is a
      // fixed placeholder.
      if (!options.backend_url) fake = std::make_unique<qv_fake_odoo::FakeOdooServer>();
      qv_sync::odoo_transport::OdooTransportOptions t;
      // value_or evaluates its argument even when a URL is set, so the ternary keeps fake from
      // being dereferenced while it is null.
      t.base_url = options.backend_url.value_or(fake ? fake->base_url() : "");
      t.api_key = qv_core::SecretString(fake ? fake->api_key() : std::string("unused-api-key"));
      t.device_id = device;
      t.device_name = "ws-07";
      t.platform = "Debian GNU/Linux";
      // With the default 10'000 ms the connect timeout is 2000 ms; with 500 ms it is 500 ms.
      t.connect_timeout = std::min<std::chrono::milliseconds>(options.total_timeout, 2000ms);
      t.total_timeout = options.total_timeout;
      projects = std::make_shared<qv_app::project_choice::ProjectChoice>();
      t.chosen_project = projects;
      odoo = std::make_shared<qv_sync::odoo_transport::OdooHttpTransport>(std::move(t));
    }
    // Without a backend, projects is still null here and WorkService receives it as null.
    work = std::make_shared<qv_app::work::WorkService>(timer, tracking, auth, journal, projects);
    session = std::make_shared<qv_app::session::SessionService>(auth, work);
    // The dashboard is given the watchdog owned by the work service, so both see the same one.
    watchdog = work->idle_watchdog();
    dashboard = std::make_shared<qv_app::dashboard::Dashboard>(
        timer, tracking, storage, clock, watchdog, storage,
        std::make_shared<qv_app::day_zone::NamedDayZone>("Europe/Berlin"), deductions);
    services::ServicesOptions so;
    so.blocking_pool = &pool;
    so.system_facts = [facts = options.facts] { return facts; };
    so.device_link = options.link;
    // odoo is null without a backend, and the services receive it that way.
    services = std::make_shared<services::Services>(work, session, dashboard, engine, odoo, dirs, device, interval,
                                                    secrets, std::move(so));
  }

  // Releases services first, then stops the runner, then drops the transport, engine and app
  // services with storage last, and only after that joins the pool that storage was opened on.
  ~Agent() {
    services.reset();
    runner.stop();
    odoo.reset();
    engine.reset();
    dashboard.reset();
    watchdog.reset();
    session.reset();
    work.reset();
    timer.reset();
    auth.reset();
    storage.reset();
    pool.join();
    if (fake) {
      // A failure here is recorded against the test that is running.
      EXPECT_EQ(fake->violations(), 0u);
    }
  }

  // Runs the handler's coroutine to completion on the runner and returns its response.
  IpcResponse ask(IpcRequest r) { return runner.run(services->handle(std::move(r))); }
  std::string ask_json(IpcRequest r) { return json_of(ask(std::move(r))); }

  std::filesystem::path config_toml() const { return dirs.config_dir / "config.toml"; }
  // Puts a server address into config.toml as the desktop's settings would.
  void set_server(std::string_view url) {
    write_file(config_toml(), "[odoo]\nbase_url = " + qv_platform::config::toml_quote(url) + "\n");
  }

  // Reads the key the services stored under "odoo.api_key" from the in-memory secret store, or
  // nothing when none was stored.
  std::optional<std::string> stored_key() const {
    auto key = secrets->peek("odoo.api_key");
    if (!key) return std::nullopt;
    return std::string(key->reveal().begin(), key->reveal().end());
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (auto k : publisher->kinds()) out.emplace_back(qv_core::event::as_str(k));
    return out;
  }

  AgentOptions options;
  // Being declared early, logs is constructed before and destroyed after every member below it, so
  // it covers the agent's whole life.
  qv_testing::LogCapture logs;
  // Declared before pool and storage, so the folder outlives both at destruction.
  qv_testing::TempDir dir{"qv-agentd"};
  // The blocking pool used for storage and passed to the services.
  asio::thread_pool pool{4};
  std::shared_ptr<qv_storage::Storage> storage;
  // One fake clock shared by every service that takes a clock.
  std::shared_ptr<qv_testing::FakeClock> clock =
      std::make_shared<qv_testing::FakeClock>(*qv_core::Timestamp::parse_rfc3339("2025-06-10T10:00:00Z"));
  std::shared_ptr<qv_testing::RecordingPublisher> publisher = std::make_shared<qv_testing::RecordingPublisher>();
  // A new id for each Agent, given to auth, timer, tracking, the engine, the transport and the
  // services.
  qv_core::DeviceId device = qv_core::DeviceId::new_v7();
  std::shared_ptr<qv_testing::HeldJournal> held;  // with hold_commits only
  std::shared_ptr<qv_app::publishing::AnnouncingJournal> journal;
  std::shared_ptr<qv_app::auth::AuthService> auth;
  std::shared_ptr<qv_app::timer::TimerService> timer;
  std::shared_ptr<qv_app::tracking::TrackingService> tracking;
  std::shared_ptr<qv_app::project_choice::ProjectChoice> projects;  // with a backend only
  std::shared_ptr<qv_app::work::WorkService> work;
  std::shared_ptr<qv_app::session::SessionService> session;
  std::shared_ptr<qv_app::idle_watchdog::IdleWatchdog> watchdog;
  // The sync engine runs over this mock transport; the HTTP transport is handed to the services
  // separately.
  std::shared_ptr<qv_sync::mock_transport::MockSyncTransport> mock;
  std::shared_ptr<qv_sync::engine::SyncEngine> engine;
  // Created here because the dashboard is constructed with it.
  std::shared_ptr<qv_app::day_deductions::DeductionsCell> deductions =
      std::make_shared<qv_app::day_deductions::DeductionsCell>();
  std::shared_ptr<qv_app::dashboard::Dashboard> dashboard;
  std::shared_ptr<qv_collectors::tracked_interval::TrackedInterval> interval;
  std::shared_ptr<qv_testing::InMemorySecretStore> secrets = std::make_shared<qv_testing::InMemorySecretStore>();
  qv_platform::app_dirs::AppDirs dirs;
  std::unique_ptr<qv_fake_odoo::FakeOdooServer> fake;
  std::shared_ptr<qv_sync::odoo_transport::OdooHttpTransport> odoo;
  std::shared_ptr<services::Services> services;
  // Declared last, so it is destroyed first, after the destructor has already stopped it.
  Runner runner;
};

}  // namespace qv_agentd::test
