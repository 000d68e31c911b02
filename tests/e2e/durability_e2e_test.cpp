// What the agent acknowledged survives it: the real quelvara-agentd is
// signalled the moment a reply arrives (or while clients keep it busy), and
// its database is read back afterwards -- for an orderly stop from the
// database file alone, without its write-ahead log.

#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "agent_harness.hpp"
#include "qv_security/base64.hpp"
#include "qv_security/crypto.hpp"
#include "qv_storage/outbox.hpp"
#include "qv_testing/x11.hpp"

namespace qv_e2e {
namespace {

constexpr auto kStopLimit = 30s;

using Counts = std::map<std::string, std::int64_t>;

// Rows of a query over a database file, columns joined by '|'.
std::vector<std::string> query(const fs::path& db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db << ": " << sqlite3_errmsg(conn);
    sqlite3_close(conn);
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) line += '|';
        const auto* t = sqlite3_column_text(stmt, i);
        line += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(std::move(line));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return out;
}

// The database file alone, copied where no -wal or -shm can join it.
fs::path file_alone(const Sandbox& sandbox, const std::string& name) {
  const fs::path copy = sandbox.root() / name;
  fs::remove(copy);
  fs::copy_file(sandbox.data_dir() / "quelvara.db", copy);
  return copy;
}

// The storage key planted in each sandbox's keyring, so the test can open
// the sealed outbox rows the agent writes: 0..31.
const std::vector<std::uint8_t>& storage_key_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(32);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  }();
  return bytes;
}

// The queued envelopes in the order `order_by` gives, read as the agent
// reads them (sealed or plain); a row that does not decode is empty. Only
// the rows that `where` holds for are read.
std::vector<std::optional<qv_core::event::EventEnvelope>> queued(const fs::path& db,
                                                                 const std::string& order_by = "rowid",
                                                                 const std::string& where = "1") {
  static const auto key = qv_security::crypto::key_from_bytes(storage_key_bytes());
  std::vector<std::optional<qv_core::event::EventEnvelope>> envelopes;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db << ": " << sqlite3_errmsg(conn);
    sqlite3_close(conn);
    return envelopes;
  }
  const std::string sql = "SELECT envelope FROM outbox WHERE " + where + " ORDER BY " + order_by;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(conn);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const std::string_view bytes(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
      auto envelope = qv_storage::outbox::decode_row(bytes, key ? key->get() : nullptr);
      envelopes.push_back(envelope ? std::optional(std::move(*envelope)) : std::nullopt);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return envelopes;
}

std::string kind_of(const std::optional<qv_core::event::EventEnvelope>& envelope) {
  return envelope ? std::string(qv_core::event::variant_name(envelope->kind())) : "<undecodable>";
}

// Queued envelopes by event type; a row that does not decode counts under
// "<undecodable>".
Counts queued_kinds(const fs::path& db) {
  Counts counts;
  for (const auto& envelope : queued(db)) ++counts[kind_of(envelope)];
  return counts;
}

// When the queued envelope of the event type `type` occurred (the last one
// queued, if there are several).
std::optional<qv_core::Timestamp> queued_at(const fs::path& db, std::string_view type) {
  std::optional<qv_core::Timestamp> at;
  for (const auto& envelope : queued(db))
    if (kind_of(envelope) == type) at = envelope->occurred_at;
  EXPECT_TRUE(at) << "no " << type << " queued in " << db;
  return at;
}

std::string text_of(const Counts& c) {
  std::string out;
  for (const auto& [k, v] : c) out += k + "=" + std::to_string(v) + " ";
  return out;
}

class Durability : public ::testing::Test {
 protected:
  void SetUp() override { make_sandbox(); }

  void make_sandbox() {
    sandbox = Sandbox::create();
    ASSERT_TRUE(sandbox) << "could not start a private keyring";
    ASSERT_TRUE(sandbox->keyring().plant({{"service", "com.quelvara.stintdesk"}, {"username", "local-storage-key"}},
                                         qv_security::base64::encode(storage_key_bytes()).reveal()));
    // The mock transport starts offline when the settings cannot be read, so
    // everything queued stays in the outbox to be counted.
    fs::create_directories(sandbox->config_dir());
    std::ofstream(sandbox->config_dir() / "config.toml") << "[odoo]\nbase_url = \"unterminated\n";
  }

  std::unique_ptr<Process> serving_agent() {
    std::string why;
    auto agent = sandbox->start_serving_agent(&why);
    EXPECT_TRUE(agent) << why;
    return agent;
  }

  std::string reply_type(const std::string& request) {
    auto reply = sandbox->request(request);
    return reply ? reply->value("type", "") : "failed: " + reply.error();
  }

  // Restarts the agent on what the last one left, stops it in order, and
  // gives the database file alone.
  fs::path after_restart(const std::string& name) {
    auto again = serving_agent();
    if (!again) return {};
    again->signal(SIGTERM);
    const auto status = again->wait(kStopLimit);
    EXPECT_EQ(status, std::optional<int>(0)) << again->stderr_text();
    return file_alone(*sandbox, name);
  }

  // Debian's faketime, preloaded into the agents started from now on, moves
  // their wall clock alone (the steady clocks stay untouched, as they do when
  // the clock is set) by the offset last given to set_clock_offset ("+2h",
  // "-1h"), read afresh at every reading; it starts at "+0".
  void fake_the_wall_clock() {
    ASSERT_TRUE(fs::exists(QV_LIBFAKETIME)) << "faketime is not installed (scripts/install-deps brings it)";
    set_clock_offset("+0");
    sandbox->preload(QV_LIBFAKETIME);
    sandbox->set_env("FAKETIME_TIMESTAMP_FILE", clock_offset_file().string());
    sandbox->set_env("FAKETIME_NO_CACHE", "1");
    sandbox->set_env("FAKETIME_DONT_FAKE_MONOTONIC", "1");
  }
  void set_clock_offset(const char* text) {
    std::ofstream out(clock_offset_file(), std::ios::trunc);
    out << text << "\n";
  }
  fs::path clock_offset_file() const { return sandbox->root() / "faketime-offset"; }

  // Whether the running agent's health report, asked for now, carries the
  // real time moved by `hours` (within ten minutes); the report in *health.
  bool agent_clock_moved_by(int hours, nlohmann::json* health = nullptr) {
    auto reply = sandbox->request(R"({"type":"GetHealth"})");
    if (!reply) return false;
    if (health) *health = *reply;
    auto as_of = qv_core::Timestamp::parse_rfc3339(reply->value("as_of", ""));
    if (!as_of) return false;
    return std::abs(as_of->unix_secs() - (qv_core::Timestamp::system_now().unix_secs() + hours * 3'600)) < 600;
  }

  // Start, run_for of real time, the signal, a restart: the restored timer
  // and its entry's row hold at least at_least.
  void expect_running_time_kept(int signal_number, std::chrono::seconds run_for, std::chrono::seconds at_least);

  // What the one timer came back with once `signal_number` ended `agent`:
  // the restarted agent's paused timer (s), and the entry's row (ms) after
  // that agent stopped in order. -1 for what could not be read.
  struct BroughtBack {
    std::int64_t elapsed_secs = -1;
    std::int64_t stored_ms = -1;
  };
  BroughtBack end_and_restart(Process& agent, int signal_number);

  // A serving agent with a user signed in and the timer started `run_for`
  // of real time ago, and what its timer counted then (s; -1 unread).
  struct Running {
    std::unique_ptr<Process> agent;
    std::int64_t counted = -1;
  };
  Running timer_running_for(std::chrono::seconds run_for);

  // Waits until the health report shows the timer paused with a decision of
  // at least the night (less a second) pending; the report that showed it.
  std::optional<nlohmann::json> expect_paused_for_the_night(std::int64_t night_secs) {
    std::optional<nlohmann::json> woke;
    EXPECT_TRUE(eventually([&] {
      auto health = sandbox->request(R"({"type":"GetHealth"})");
      if (!health) return false;
      woke = *health;
      // A report reads the timer and the decision one after the other.
      return health->contains("pending_idle_decision") && !(*health)["pending_idle_decision"].is_null() &&
             (*health)["timer"]["state"].value("status", "") == "paused";
    })) << "no decision about the night: " << (woke ? woke->dump() : "no answer");
    if (woke && woke->contains("pending_idle_decision") && !(*woke)["pending_idle_decision"].is_null()) {
      EXPECT_GE((*woke)["pending_idle_decision"].value("secs", std::int64_t{0}), night_secs - 1) << woke->dump();
    }
    return woke;
  }

  // What came back holds the time worked (s) and not the night.
  static void expect_worked_not_the_night(const BroughtBack& back, std::int64_t worked, std::int64_t night_secs) {
    EXPECT_GE(back.elapsed_secs, worked);
    EXPECT_LT(back.elapsed_secs, night_secs / 2) << "the night came back as work";
    EXPECT_GE(back.stored_ms, worked * 1'000) << "the entry's row";
    EXPECT_LT(back.stored_ms, night_secs / 2 * 1'000) << "the entry's row";
  }

  std::unique_ptr<Sandbox> sandbox;
};

const std::string kLogin = R"({"type":"Login","identifier":"ana","secret":"pw"})";
const std::string kStart = R"({"type":"StartTimer","note":null})";
const std::string kPause = R"({"type":"PauseTimer"})";
const std::string kResume = R"({"type":"ResumeTimer"})";
const std::string kStop = R"({"type":"StopTimer"})";
const std::string kLogout = R"({"type":"Logout"})";

// The time a running timer counted outlives the agent: an orderly stop
// writes it before the database closes, and while the timer runs it is
// written every minute, so a kill costs at most the last minute. The next
// start brings the entry back as a paused timer holding that time, and its
// row holds it too. Runs `run_for` of real time.
void Durability::expect_running_time_kept(int signal_number, std::chrono::seconds run_for,
                                          std::chrono::seconds at_least) {
  auto running = timer_running_for(run_for);
  ASSERT_TRUE(running.agent);
  const auto back = end_and_restart(*running.agent, signal_number);
  EXPECT_GE(back.elapsed_secs, at_least.count());
  EXPECT_GE(back.stored_ms, at_least.count() * 1000) << "the entry's row";
}

Durability::Running Durability::timer_running_for(std::chrono::seconds run_for) {
  Running running{serving_agent()};
  if (!running.agent) return running;
  EXPECT_EQ(reply_type(kLogin), "LoggedIn");
  EXPECT_EQ(reply_type(kStart), "Ack");
  std::this_thread::sleep_for(run_for);
  auto health = sandbox->request(R"({"type":"GetHealth"})");
  EXPECT_TRUE(health) << health.error();
  if (health) running.counted = (*health)["timer"]["elapsed"].value("secs", std::int64_t{-1});
  EXPECT_GE(running.counted, run_for.count() - 1) << (health ? health->dump() : "");
  return running;
}

Durability::BroughtBack Durability::end_and_restart(Process& agent, int signal_number) {
  BroughtBack back;
  agent.signal(signal_number);
  const auto status = agent.wait(kStopLimit);
  if (!status) {
    ADD_FAILURE() << "the agent did not end";
    return back;
  }
  if (signal_number == SIGTERM) {
    EXPECT_EQ(*status, 0) << agent.stderr_text();
  }
  auto again = serving_agent();
  if (!again) return back;
  auto health = sandbox->request(R"({"type":"GetHealth"})");
  EXPECT_TRUE(health) << health.error();
  if (health) {
    const auto& timer = (*health)["timer"];
    EXPECT_EQ(timer["state"].value("status", ""), "paused") << health->dump();
    back.elapsed_secs = timer["elapsed"].value("secs", std::int64_t{-1});
  }
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(kStopLimit), std::optional<int>(0)) << again->stderr_text();
  const auto durations = query(file_alone(*sandbox, "kept.db"), "SELECT duration_ms FROM time_entries");
  EXPECT_EQ(durations.size(), 1u);
  if (durations.size() == 1) back.stored_ms = std::stoll(durations[0]);
  return back;
}

TEST_F(Durability, AnOrderlyStopKeepsTheTimeOfARunningTimer) { expect_running_time_kept(SIGTERM, 90s, 90s); }

TEST_F(Durability, AKillCostsAtMostTheLastMinuteOfARunningTimer) { expect_running_time_kept(SIGKILL, 150s, 90s); }

// Closing the terminal an agent runs in sends it SIGHUP: it stops in order
// as for SIGTERM, and its running timer keeps the time counted up to the
// signal, not only its last checkpoint (taken at the start, with the next a
// minute away).
TEST_F(Durability, AClosedTerminalStopsInOrderAndKeepsTheRunningTime) {
  auto running = timer_running_for(5s);
  ASSERT_TRUE(running.agent);
  ASSERT_GE(running.counted, 5);
  const auto counted = running.counted;
  auto& agent = running.agent;

  agent->signal(SIGHUP);
  const auto status = agent->wait(kStopLimit);
  ASSERT_TRUE(status) << "the agent did not end";
  EXPECT_EQ(*status, 0) << agent->stderr_text();
  EXPECT_EQ(agent->stderr_text(), "");
  EXPECT_FALSE(fs::exists(sandbox->socket_path()));
  const auto messages = sandbox->log_messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()),
            (std::vector<std::string>{"shutdown signal received; stopping gracefully", "IPC server shutting down",
                                      "quelvara-agentd stopped"}));

  auto again = serving_agent();
  ASSERT_TRUE(again);
  auto health = sandbox->request(R"({"type":"GetHealth"})");
  ASSERT_TRUE(health) << health.error();
  const auto& timer = (*health)["timer"];
  EXPECT_EQ(timer["state"].value("status", ""), "paused") << health->dump();
  EXPECT_GE(timer["elapsed"].value("secs", 0), counted) << health->dump();
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(kStopLimit), std::optional<int>(0)) << again->stderr_text();
  const auto durations = query(file_alone(*sandbox, "kept.db"), "SELECT duration_ms FROM time_entries");
  ASSERT_EQ(durations.size(), 1u);
  EXPECT_GE(std::stoll(durations[0]), counted * 1000) << "the entry's row";
}

// The wall clock moved under a running timer, by the user or a time
// service: two hours forward, then three back. Debian's faketime is
// preloaded into the agent and moves its wall clock alone (the steady
// clocks stay untouched, as they do when the clock is set). The timer counts
// the time that passed, not the steps, and StopTimer stores that.
TEST_F(Durability, AWallClockSetForwardAndBackChangesNoDuration) {
  fake_the_wall_clock();
  if (HasFatalFailure()) return;
  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  ASSERT_EQ(reply_type(kLogin), "LoggedIn");

  using Clock = std::chrono::steady_clock;
  const auto before_start = Clock::now();
  ASSERT_EQ(reply_type(kStart), "Ack");
  const auto after_start = Clock::now();
  // What the timer may show at a reply: at least the time from the start's
  // reply to the request, at most the time from the start's request to the
  // reply, and a second either side for the rounding of whole seconds.
  auto elapsed_is_what_passed = [&](const nlohmann::json& health, Clock::time_point asked, Clock::time_point answered) {
    const auto secs = health["timer"]["elapsed"].value("secs", std::int64_t{-1});
    const auto low = std::chrono::duration_cast<std::chrono::seconds>(asked - after_start).count() - 1;
    const auto high = std::chrono::duration_cast<std::chrono::seconds>(answered - before_start).count() + 1;
    EXPECT_GE(secs, low) << health.dump();
    EXPECT_LE(secs, high) << health.dump();
  };

  std::this_thread::sleep_for(2s);
  for (const auto& [text, hours] : std::vector<std::pair<const char*, int>>{{"+2h", 2}, {"-1h", -1}}) {
    SCOPED_TRACE(text);
    set_clock_offset(text);
    // The agent's clock has moved once its reports carry the new time.
    nlohmann::json health;
    Clock::time_point asked, answered;
    ASSERT_TRUE(eventually([&] {
      asked = Clock::now();
      const bool moved = agent_clock_moved_by(hours, &health);
      answered = Clock::now();
      return moved;
    })) << health.dump();
    EXPECT_EQ(health["timer"]["state"].value("status", ""), "running");
    elapsed_is_what_passed(health, asked, answered);
    std::this_thread::sleep_for(2s);
  }

  const auto stop_asked = Clock::now();
  ASSERT_EQ(reply_type(kStop), "Ack");
  const auto stop_answered = Clock::now();
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait(kStopLimit), std::optional<int>(0)) << agent->stderr_text();
  const fs::path kept = file_alone(*sandbox, "kept.db");
  const auto rows = query(kept, "SELECT duration_ms, started_at_ms, ended_at_ms FROM time_entries");
  ASSERT_EQ(rows.size(), 1u);
  long long stored_ms = 0, started_ms = 0, ended_ms = 0;
  ASSERT_EQ(std::sscanf(rows[0].c_str(), "%lld|%lld|%lld", &stored_ms, &started_ms, &ended_ms), 3) << rows[0];
  EXPECT_GE(stored_ms, std::chrono::duration_cast<std::chrono::milliseconds>(stop_asked - after_start).count() - 1'000);
  EXPECT_LE(stored_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(stop_answered - before_start).count() + 1'000);
  // Set back three hours inside the entry, the wall clock would end it
  // before it began: the stop is stored, and queued for the server, no
  // earlier than the start plus the time counted.
  EXPECT_GE(ended_ms - started_ms, stored_ms) << rows[0];
  const auto started = queued_at(kept, "TimerStarted");
  const auto stopped = queued_at(kept, "TimerStopped");
  ASSERT_TRUE(started && stopped);
  EXPECT_GE(stopped->nanos_since_saturating(*started), stored_ms * 1'000'000) << "the queued TimerStopped";
}

// A machine whose clock was a year ahead while the timer was used, with the
// server refusing every event, and then set right: the next start delivers
// every event queued before, in the order queued, and a timer started then
// after them, so the server never sees an entry stopped before it saw it
// started.
TEST_F(Durability, EventsQueuedWithTheClockAYearAheadAreDeliveredInOrderOnceItIsSetRight) {
  const std::string api_key = "durability-fake-odoo-key";
  auto odoo = FakeOdoo::start(api_key, sandbox->root());
  ASSERT_TRUE(odoo) << "could not start fake_odoo";
  ASSERT_TRUE(odoo->control_post("/set_reply", R"({"endpoint":"events","status":500,"body":"database is down"})"));
  std::ofstream(sandbox->config_dir() / "config.toml", std::ios::trunc);
  sandbox->set_env("QUELVARA_ODOO_BASE_URL", odoo->base_url());
  sandbox->set_env("QUELVARA_ODOO_API_KEY", api_key);
  fake_the_wall_clock();
  if (HasFatalFailure()) return;
  set_clock_offset("+365d");
  const std::string choose_project = R"({"type":"SetActiveProject","project_id":7,"task_id":null})";
  auto refused = [&] {
    std::size_t n = 0;
    for (const auto& r : odoo->requests())
      if (r.value("target", "") == "/api/v1/events" && r.value("status", 0) == 500) ++n;
    return n;
  };

  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  ASSERT_EQ(reply_type(kLogin), "LoggedIn");
  ASSERT_EQ(reply_type(choose_project), "Ack");
  for (const auto& request : {kStart, kPause, kResume, kStop}) ASSERT_EQ(reply_type(request), "Ack") << request;
  // The timer's events were offered and refused, so some rows carry a retry
  // written by the clock a year ahead, others only their event's time.
  ASSERT_TRUE(eventually([&] { return refused() > 0; }, 30s, 50ms)) << odoo->requests().dump();
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait(kStopLimit), std::optional<int>(0)) << agent->stderr_text();

  const fs::path ahead = file_alone(*sandbox, "ahead.db");
  std::vector<std::string> queued_ids, timer_events;
  for (const auto& envelope : queued(ahead)) {
    ASSERT_TRUE(envelope) << "an undecodable row";
    queued_ids.push_back(envelope->event_id.to_string());
    if (kind_of(envelope).starts_with("Timer")) timer_events.push_back(kind_of(envelope));
  }
  EXPECT_EQ(timer_events, (std::vector<std::string>{"TimerStarted", "TimerPaused", "TimerResumed", "TimerStopped"}));
  const std::string half_a_year_ahead =
      std::to_string(qv_core::Timestamp::system_now().to_epoch_millis() + std::int64_t{182} * 86'400'000);
  EXPECT_EQ(query(ahead, "SELECT COUNT(*) FROM outbox WHERE next_attempt_at_ms <= " + half_a_year_ahead),
            std::vector<std::string>{"0"})
      << "the clock was not ahead";
  EXPECT_NE(query(ahead, "SELECT COUNT(*) FROM outbox WHERE attempts > 0"), std::vector<std::string>{"0"})
      << "no row was offered while the clock was ahead";

  set_clock_offset("+0");
  ASSERT_TRUE(odoo->control_post("/clear_reply", R"({"endpoint":"events"})"));
  auto again = serving_agent();
  ASSERT_TRUE(again);
  ASSERT_EQ(reply_type(choose_project), "Ack");
  ASSERT_EQ(reply_type(kStart), "Ack");
  // The events in the order the server first accepted them: the queue's,
  // then the new timer's start.
  const std::set<std::string> old(queued_ids.begin(), queued_ids.end());
  auto arrived = [&] {
    std::set<std::string> seen;
    std::vector<std::string> order;
    for (const auto& e : odoo->answered_events()) {
      const std::string id = e["metadata"].value("event_id", "");
      const bool fresh_start = !old.contains(id) && e.value("event_type", "") == "timer_started";
      if ((old.contains(id) || fresh_start) && seen.insert(id).second) order.push_back(old.contains(id) ? id : "new");
    }
    return order;
  };
  std::vector<std::string> expected = queued_ids;
  expected.push_back("new");
  EXPECT_TRUE(eventually([&] { return arrived().size() == expected.size(); }, 60s, 100ms))
      << arrived().size() << " of " << expected.size() << " arrived";
  EXPECT_EQ(arrived(), expected);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(kStopLimit), std::optional<int>(0)) << again->stderr_text();
  EXPECT_EQ(odoo->stats().value("violations", -1), 0) << odoo->control_get("/violations").value_or("");
}

// A laptop that slept two hours with the timer running: whatever comes
// next -- the user's Pause or a closed session the moment it wakes, a
// decision about the night nobody answers before the agent is closed in
// order or killed, or Stop Tracking from the tray while it is open (which
// leaves the timer paused with the time worked, not counting on) -- the
// next start brings the timer back with the time worked, not the night. A
// preload moves the agent's wall clock and its time since boot forward while
// its awake clock (and every timer it waits on) goes on, as a suspend does.
TEST_F(Durability, ANightIsNoWorkWhateverComesRightAfterIt) {
  constexpr std::int64_t kNight = 2 * 3'600;
  struct Case {
    const char* name;
    bool pause_at_once;        // PauseTimer the moment the machine wakes
    bool wait_for_decision;    // until the agent has paused for the night
    int signal_number;
    bool pause_after_decision = false;  // PauseTimer once the agent paused for the night
    bool stop_tracking_after_decision = false;  // StopTracking once the agent paused for the night
  };
  for (const Case& c : {Case{"decision open, SIGTERM", false, true, SIGTERM},
                        Case{"decision open, SIGKILL", false, true, SIGKILL},
                        Case{"PauseTimer at once, SIGKILL", true, false, SIGKILL},
                        Case{"SIGTERM at once", false, false, SIGTERM},
                        Case{"PauseTimer after the agent paused, SIGKILL", false, true, SIGKILL, true},
                        Case{"StopTracking after the agent paused, SIGKILL", false, true, SIGKILL, false, true}}) {
    SCOPED_TRACE(c.name);
    make_sandbox();
    const fs::path slept = sandbox->root() / "slept-nanos";
    auto set_slept = [&](std::int64_t secs) {
      // In place and never shorter: the agent reads it at every clock read.
      const std::int64_t nanos = secs * 1'000'000'000;
      std::fstream out(slept, std::ios::in | std::ios::out | std::ios::binary);
      out.write(reinterpret_cast<const char*>(&nanos), sizeof nanos);
    };
    std::ofstream(slept, std::ios::binary) << std::string(8, '\0');
    sandbox->preload(QV_SUSPEND_CLOCKS);
    sandbox->set_env("QV_TEST_SLEPT_NANOS_FILE", slept.string());

    auto running = timer_running_for(3s);
    ASSERT_TRUE(running.agent);
    ASSERT_GE(running.counted, 2);
    const auto worked = running.counted;
    auto& agent = running.agent;

    set_slept(kNight);
    if (c.pause_at_once) {
      // The pause, or the agent's own look a moment before it, pauses for
      // the night; either way the user's pause is done.
      auto paused = sandbox->request(kPause);
      ASSERT_TRUE(paused) << paused.error();
      EXPECT_EQ(paused->value("type", ""), "Ack") << paused->dump();
    }
    if (c.wait_for_decision) expect_paused_for_the_night(kNight);
    if (c.pause_after_decision) {
      // The timer stands paused for the night, as the user asks: done, and
      // the decision stays open.
      auto paused = sandbox->request(kPause);
      ASSERT_TRUE(paused) << paused.error();
      EXPECT_EQ(paused->value("type", ""), "Ack") << paused->dump();
      auto health = sandbox->request(R"({"type":"GetHealth"})");
      ASSERT_TRUE(health) << health.error();
      EXPECT_FALSE((*health)["pending_idle_decision"].is_null()) << health->dump();
    }
    if (c.stop_tracking_after_decision) {
      auto stopped = sandbox->request(R"({"type":"StopTracking"})");
      ASSERT_TRUE(stopped) << stopped.error();
      EXPECT_EQ(stopped->value("type", ""), "Ack") << stopped->dump();
      auto health = sandbox->request(R"({"type":"GetHealth"})");
      ASSERT_TRUE(health) << health.error();
      EXPECT_TRUE((*health)["pending_idle_decision"].is_null()) << health->dump();
      EXPECT_EQ((*health)["tracking"]["state"].value("status", ""), "stopped") << health->dump();
      EXPECT_EQ((*health)["timer"]["state"].value("status", ""), "paused") << health->dump();
      const auto shown = (*health)["timer"]["elapsed"].value("secs", std::int64_t{-1});
      EXPECT_GE(shown, worked) << health->dump();
      EXPECT_LT(shown, kNight / 2) << health->dump();
      // Paused, it does not count on.
      std::this_thread::sleep_for(3s);
      auto later = sandbox->request(R"({"type":"GetHealth"})");
      ASSERT_TRUE(later) << later.error();
      EXPECT_EQ((*later)["timer"]["elapsed"].value("secs", std::int64_t{-2}), shown) << later->dump();
    }

    const auto back = end_and_restart(*agent, c.signal_number);
    expect_worked_not_the_night(back, worked, kNight);
  }
}

// Moves the pointer of `display` back and forth every 50 ms, as a user at
// work, until destroyed.
class KeepsMovingThePointer {
 public:
  explicit KeepsMovingThePointer(std::string display)
      : thread_([this, display = std::move(display)] {
          for (int i = 0; !stop_; ++i) {
            last_move_began_ = std::chrono::steady_clock::now().time_since_epoch().count();
            if (qv_testing::x11::fake_motion(display, 10 + (i % 2) * 20, 10)) ++moves_;
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~KeepsMovingThePointer() {
    stop_ = true;
    thread_.join();
  }
  int moves() const { return moves_; }
  // When the last move was sent: the input came no earlier.
  std::chrono::steady_clock::time_point last_move_began() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_move_began_.load()));
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> moves_{0};
  std::atomic<std::chrono::steady_clock::rep> last_move_began_{0};
  std::thread thread_;
};

// A file's text; empty when it cannot be read.
std::string file_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The key=value lines of a file; none when it cannot be read.
std::map<std::string, std::string> key_values(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The night again, ending the other way round: the idle collector's reading
// reaches the agent before its first look for sleeps, and the user was at
// work from the moment the machine woke. The sleep alone reaches the idle
// threshold: the timer is paused with the night as the decision, and the
// next start brings back the time worked. A preload plays the suspend inside
// the idle reading, right after a look and with the clocks stopped short of
// the next one, so no look, checkpoint or other timer can come first; the
// test keeps moving the pointer so the reading tells of input after waking.
TEST_F(Durability, ANightIsNoWorkWhenTheIdleReadingAfterItComesFirst) {
  QV_REQUIRE_XVFB(xvfb);
  constexpr std::int64_t kNight = 2 * 3'600;
  for (const int signal_number : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(::strsignal(signal_number));
    make_sandbox();
    if (HasFatalFailure()) return;
    sandbox->set_env("DISPLAY", xvfb->display());
    sandbox->set_env("WAYLAND_DISPLAY", std::nullopt);
    sandbox->set_env("XDG_SESSION_TYPE", std::nullopt);
    const fs::path control = sandbox->root() / "suspend-control";
    const fs::path marker = sandbox->root() / "suspend-marker";
    // In place and never shorter: the agent reads it while it runs.
    auto set_control = [&](std::int64_t night_secs, bool released) {
      const std::int64_t fields[2] = {night_secs * 1'000'000'000, released ? 1 : 0};
      std::fstream out(control, std::ios::in | std::ios::out | std::ios::binary);
      out.write(reinterpret_cast<const char*>(fields), sizeof fields);
    };
    std::ofstream(control, std::ios::binary) << std::string(16, '\0');
    sandbox->preload(QV_SUSPEND_AT_IDLE_READING);
    sandbox->set_env("QV_TEST_SUSPEND_CONTROL", control.string());
    sandbox->set_env("QV_TEST_SUSPEND_MARKER", marker.string());

    KeepsMovingThePointer user(xvfb->display());
    auto running = timer_running_for(3s);
    ASSERT_TRUE(running.agent);
    ASSERT_GE(running.counted, 2);
    const auto worked = running.counted;
    auto& agent = running.agent;

    // Armed: the next idle reading (one comes every 15 to 18 s) brings the
    // night. Nothing is asked of the agent until the reading is sent: a
    // request would read the clocks as a look does.
    set_control(kNight, false);
    std::map<std::string, std::string> played;
    ASSERT_TRUE(eventually([&] {
      played = key_values(marker);
      return played.contains("reading_sent");
    })) << "no idle reading came; marker:\n"
        << file_text(marker) << "agent log:\n"
        << sandbox->all_stderr();
    // The order the preload made: a look, the wake before the next one,
    // input after it, and nothing that reads the time since boot before the
    // reading is sent.
    EXPECT_GT(user.moves(), 0) << "the pointer never moved";
    EXPECT_EQ(played["look_seen"], "1") << file_text(marker);
    EXPECT_EQ(played["wake_before_next_look"], "1") << file_text(marker);
    EXPECT_EQ(played["input_after_wake"], "1") << file_text(marker);
    EXPECT_EQ(played["boot_reads_before_reading"], "0") << file_text(marker);

    expect_paused_for_the_night(kNight);

    // The agent's timers run again (an orderly stop waits on them), the
    // night kept; the restarted agent sees it from its start.
    set_control(kNight, true);
    EXPECT_TRUE(eventually([&] { return key_values(marker).contains("released"); })) << "the clocks were not released";
    // The pause's line follows the decision at once.
    EXPECT_TRUE(eventually([&] {
      const auto messages = sandbox->log_messages();
      return std::any_of(messages.begin(), messages.end(),
                         [](const std::string& m) { return m.starts_with("the machine slept"); });
    }, 20s)) << "no pause for the sleep in the log";
    const auto back = end_and_restart(*agent, signal_number);
    expect_worked_not_the_night(back, worked, kNight);
  }
}

// The idle readings queued in the live database of a running agent, in the
// order taken: when each was taken (ms, by the agent's wall clock, which a
// played suspend moves on) and the idle time it told of.
struct IdleReading {
  std::int64_t at_ms = 0;
  std::int64_t idle_ms = 0;
};
std::vector<IdleReading> idle_readings(const Sandbox& sandbox) {
  std::vector<IdleReading> readings;
  // Screenshots are the only large rows; they need not be opened.
  for (const auto& envelope : queued(sandbox.data_dir() / "quelvara.db", "rowid", "length(envelope) < 16384")) {
    if (!envelope) continue;
    const auto* recorded = std::get_if<qv_core::event::ObservationRecorded>(&envelope->event);
    if (!recorded) continue;
    const auto* idle = std::get_if<qv_core::model::IdleStatus>(&recorded->observation.payload);
    if (!idle) continue;
    readings.push_back({recorded->observation.occurred_at.to_epoch_millis(),
                        static_cast<std::int64_t>(idle->duration_idle.as_millis_saturating())});
  }
  return readings;
}

std::int64_t wall_ms() { return qv_core::Timestamp::system_now().to_epoch_millis(); }

// A short sleep is time away together with the idle time before it: the
// user works, leaves the pointer alone long enough for the idle readings to
// see it, then the machine sleeps half the idle threshold and wakes to a
// key 0.1 s later. Neither the idle time nor the sleep reaches the threshold
// alone; together they do, so the timer pauses with the whole stretch as the
// decision however soon the input came, and whatever ends the agent next,
// it comes back with the time worked. The same sleep with the user at work
// up to it is work. Real Xvfb input, the suspend played by the preload.
TEST_F(Durability, AShortSleepAfterIdleTimeIsAwayTogetherWithItDespiteInputRightAfterTheWake) {
  QV_REQUIRE_XVFB(xvfb);
  using Clock = std::chrono::steady_clock;
  constexpr std::int64_t kThreshold = 60;
  constexpr std::int64_t kSleep = 30;
  // Worked before the stillness, and the stillness: alone well short of the
  // threshold, with the sleep ten seconds past it.
  constexpr auto kWorked = 15s;
  constexpr auto kStill = 40s;
  // The agent dates the last input by when the reading reached it, a moment
  // after it was taken, and the timer counts whole seconds.
  constexpr std::int64_t kSlackMs = 3'000;
  auto secs = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  struct Case {
    const char* name;
    bool still_before;  // kStill without input before the sleep; else at work up to it
    int signal_number;
  };
  for (const Case& c : {Case{"idle before, SIGKILL", true, SIGKILL}, Case{"idle before, SIGTERM", true, SIGTERM},
                        Case{"at work up to the sleep, SIGTERM", false, SIGTERM}}) {
    SCOPED_TRACE(c.name);
    make_sandbox();
    if (HasFatalFailure()) return;
    sandbox->set_env("DISPLAY", xvfb->display());
    sandbox->set_env("WAYLAND_DISPLAY", std::nullopt);
    sandbox->set_env("XDG_SESSION_TYPE", std::nullopt);
    sandbox->set_env("QUELVARA_TEST_IDLE_THRESHOLD_SECONDS", std::to_string(kThreshold));
    const fs::path slept = sandbox->root() / "slept-nanos";
    std::ofstream(slept, std::ios::binary) << std::string(8, '\0');
    sandbox->preload(QV_SUSPEND_CLOCKS);
    sandbox->set_env("QV_TEST_SLEPT_NANOS_FILE", slept.string());

    std::optional<KeepsMovingThePointer> user(std::in_place, xvfb->display());
    auto agent = serving_agent();
    ASSERT_TRUE(agent);
    ASSERT_EQ(reply_type(kLogin), "LoggedIn");
    const auto before_start = Clock::now();
    ASSERT_EQ(reply_type(kStart), "Ack");
    const auto after_start = Clock::now();
    auto health = [&] {
      auto reply = sandbox->request(R"({"type":"GetHealth"})");
      EXPECT_TRUE(reply) << reply.error();
      return reply ? *reply : nlohmann::json::object();
    };
    using Pointer = nlohmann::json::json_pointer;
    auto running_without_decision = [](const nlohmann::json& h) {
      return h.value(Pointer("/timer/state/status"), "") == "running" && h.contains("pending_idle_decision") &&
             h["pending_idle_decision"].is_null();
    };

    Clock::time_point last_move{}, still_from{};
    if (c.still_before) {
      std::this_thread::sleep_for(kWorked);
      EXPECT_GT(user->moves(), 0) << "the pointer never moved";
      last_move = user->last_move_began();
      user.reset();
      still_from = Clock::now();
      const auto still_from_wall = wall_ms();
      // The last reading before the sleep dates the last input.
      auto stillness_read = [&] {
        const auto readings = idle_readings(*sandbox);
        return !readings.empty() && readings.back().at_ms > still_from_wall;
      };
      ASSERT_TRUE(eventually(stillness_read, kStill, 250ms))
          << "no idle reading saw the stillness; agent log:\n" << sandbox->all_stderr();
      std::this_thread::sleep_until(still_from + kStill);
      const auto before = health();
      ASSERT_TRUE(running_without_decision(before)) << "paused before the sleep: " << before.dump();
    } else {
      // A reading told of input; the pointer moves until the sleep.
      ASSERT_TRUE(eventually([&] { return !idle_readings(*sandbox).empty(); }, kHangLimit, 250ms))
          << "no idle reading came; agent log:\n" << sandbox->all_stderr();
      EXPECT_GT(user->moves(), 0) << "the pointer never moved";
      user.reset();
    }

    // In place and never shorter: the agent reads it at every clock read.
    const auto slept_at = Clock::now();
    const auto slept_at_wall = wall_ms();
    {
      const std::int64_t nanos = kSleep * 1'000'000'000;
      std::fstream out(slept, std::ios::in | std::ios::out | std::ios::binary);
      out.write(reinterpret_cast<const char*>(&nanos), sizeof nanos);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(qv_testing::x11::fake_motion(xvfb->display(), 200, 200)) << "the key that woke the machine";

    if (c.still_before) {
      // The stretch runs from the last input through the sleep to the
      // agent's first look after it, which comes before the pause is seen.
      const auto woke = expect_paused_for_the_night(secs(slept_at - still_from) + kSleep - 1);
      const auto seen = Clock::now();
      ASSERT_TRUE(woke && woke->value(Pointer("/pending_idle_decision/secs"), std::int64_t{-1}) >= 0)
          << "the stretch did not pause the timer";
      const auto decision = woke->value(Pointer("/pending_idle_decision/secs"), std::int64_t{-1});
      EXPECT_LE(decision, secs(seen - last_move) + kSleep + 1) << "more than the stretch: " << woke->dump();

      const auto back = end_and_restart(*agent, c.signal_number);
      // The time worked: from the start to the last move.
      const auto worked_least = ms(last_move - after_start);
      const auto worked_most = ms(still_from - before_start);
      EXPECT_GE(back.elapsed_secs, (worked_least - kSlackMs) / 1'000);
      EXPECT_LE(back.elapsed_secs, (worked_most + kSlackMs) / 1'000) << "away time came back as work";
      EXPECT_GE(back.stored_ms, worked_least - kSlackMs) << "the entry's row";
      EXPECT_LE(back.stored_ms, worked_most + kSlackMs) << "the entry's row holds away time";
    } else {
      user.emplace(xvfb->display());
      // Two readings taken after the wake: by the second, the first one,
      // telling of the input after it, has long been judged.
      std::vector<IdleReading> since_the_wake;
      auto read_twice_since_the_wake = [&] {
        since_the_wake.clear();
        for (const auto& r : idle_readings(*sandbox))
          if (r.at_ms >= slept_at_wall + kSleep * 1'000) since_the_wake.push_back(r);
        return since_the_wake.size() >= 2;
      };
      ASSERT_TRUE(eventually(read_twice_since_the_wake, kHangLimit, 250ms))
          << "no idle readings after the wake; agent log:\n" << sandbox->all_stderr();
      for (const auto& r : since_the_wake) EXPECT_LT(r.idle_ms, 5'000) << "a reading told of no input";
      const auto asked = Clock::now();
      const auto after = health();
      EXPECT_TRUE(running_without_decision(after)) << "the short sleep was not work: " << after.dump();
      // The sleep counts as work, in the timer and in the entry.
      const auto counted = after.value(Pointer("/timer/elapsed/secs"), std::int64_t{-1});
      EXPECT_GE(counted, secs(asked - after_start) + kSleep - 1) << after.dump();
      const auto back = end_and_restart(*agent, c.signal_number);
      EXPECT_GE(back.elapsed_secs, counted);
      EXPECT_GE(back.stored_ms, counted * 1'000) << "the entry's row";
    }
  }
}

std::string login(const std::string& who) {
  return R"({"type":"Login","identifier":")" + who + R"(","secret":"pw"})";
}

// Two users sign in one after the other on one device (the first one's
// session stays active), and the agent restarts: it signs in the one who
// signed in last -- whatever the wall clock said at each sign-in -- and
// nobody when that one signed out.
TEST_F(Durability, ARestartSignsInWhoSignedInLastAndNobodyAfterTheirSignOut) {
  struct Case {
    const char* name;
    const char* clock_at_ana;  // the clock's offset at ana's sign-in; ben's is "+0"
    int hours_at_ana;
    bool ben_signs_out;
    const char* restored;  // empty: nobody
  };
  const Case cases[] = {
      {"ben signs out", "+0", 0, true, ""},
      {"the clock two hours ahead at ana's sign-in", "+2h", 2, false, "ben"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_sandbox();
    fake_the_wall_clock();
    if (HasFatalFailure()) return;
    set_clock_offset(c.clock_at_ana);
    auto agent = serving_agent();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(eventually([&] { return agent_clock_moved_by(c.hours_at_ana); }));
    ASSERT_EQ(reply_type(login("ana")), "LoggedIn");
    set_clock_offset("+0");
    ASSERT_TRUE(eventually([&] { return agent_clock_moved_by(0); }));
    ASSERT_EQ(reply_type(login("ben")), "LoggedIn");
    if (c.ben_signs_out) {
      ASSERT_EQ(reply_type(kLogout), "Ack");
    }
    agent->signal(SIGTERM);
    ASSERT_EQ(agent->wait(kStopLimit), std::optional<int>(0)) << agent->stderr_text();
    ASSERT_EQ(query(file_alone(*sandbox, "signed-in.db"), "SELECT COUNT(*) FROM sessions WHERE revoked = 0"),
              std::vector<std::string>{c.ben_signs_out ? "1" : "2"});

    auto again = serving_agent();
    ASSERT_TRUE(again);
    auto who = sandbox->request(R"({"type":"WhoAmI"})");
    ASSERT_TRUE(who) << who.error();
    const std::string restored = (*who)["display_name"].is_string() ? (*who)["display_name"].get<std::string>() : "";
    EXPECT_EQ(restored, c.restored) << who->dump();
    again->signal(SIGTERM);
    ASSERT_EQ(again->wait(kStopLimit), std::optional<int>(0)) << again->stderr_text();
    // Read once stopped: the log then holds all that start-up said.
    const auto lines = sandbox->log_events("restored session from prior daemon run");
    if (*c.restored == '\0') {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["fields"].value("display_name", ""), c.restored);
    }
  }
}

// A sign-in over a user whose timer runs stops that user's work first: in
// the outbox, in the order queued and in the order a sync run hands the
// entries out, ana's TimerStopped and TrackingStopped come before ben's
// UserLoggedIn.
TEST_F(Durability, ASignInOverARunningTimerQueuesTheFirstUsersStopsBeforeItself) {
  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  ASSERT_EQ(reply_type(login("ana")), "LoggedIn");
  ASSERT_EQ(reply_type(kStart), "Ack");
  ASSERT_EQ(reply_type(login("ben")), "LoggedIn");
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait(kStopLimit), std::optional<int>(0)) << agent->stderr_text();
  const fs::path db = file_alone(*sandbox, "queued.db");

  const auto user_named = [&](const std::string& name) {
    const auto ids = query(db, "SELECT id FROM users WHERE display_name = '" + name + "'");
    return ids.size() == 1 ? ids[0] : "<no single user " + name + ">";
  };
  // Each envelope's kind, with the user it names or whose entry it closes.
  const auto described = [&](const std::optional<qv_core::event::EventEnvelope>& envelope) {
    std::string text = kind_of(envelope);
    if (!envelope) return text;
    if (const auto* in = std::get_if<qv_core::event::UserLoggedIn>(&envelope->event)) {
      text += " " + in->user_id.to_string();
    } else if (const auto* stopped = std::get_if<qv_core::event::TimerStopped>(&envelope->event)) {
      const auto users =
          query(db, "SELECT user_id FROM time_entries WHERE id = '" + stopped->time_entry_id.to_string() + "'");
      text += " " + (users.empty() ? std::string("<no entry>") : users[0]);
    }
    return text;
  };
  const std::string ana = user_named("ana");
  const std::string ben = user_named("ben");
  const std::vector<std::string> expected = {
      "UserLoggedIn " + ana, "TimerStarted", "TrackingStarted", "TimerStopped " + ana, "TrackingStopped",
      "UserLoggedIn " + ben,
  };
  for (const std::string order : {"rowid", "next_attempt_at_ms, event_id"}) {
    SCOPED_TRACE(order);
    std::vector<std::string> got;
    for (const auto& envelope : queued(db, order)) got.push_back(described(envelope));
    EXPECT_EQ(got, expected);
  }
}

// {SIGKILL, SIGTERM} x the requests that change state: each request is made
// on a fresh account after the ones it needs, and the agent is signalled as
// soon as its reply arrives. Every event of every acknowledged request is in
// the outbox afterwards; after SIGTERM the exit is 0 and the database file
// alone already holds them.
TEST_F(Durability, EveryAcknowledgedChangeIsInTheOutboxWhateverEndsTheAgent) {
  struct Case {
    std::string name;
    std::vector<std::string> setup;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"Login", {}, kLogin},
      {"StartTimer", {kLogin}, kStart},
      {"PauseTimer", {kLogin, kStart}, kPause},
      {"ResumeTimer", {kLogin, kStart, kPause}, kResume},
      {"StopTimer", {kLogin, kStart}, kStop},
      {"Logout", {kLogin, kStart}, kLogout},
  };
  // The events each request causes in the states above.
  const std::map<std::string, std::vector<std::string>> caused = {
      {kLogin, {"UserLoggedIn"}},
      {kStart, {"TimerStarted", "TrackingStarted"}},
      {kPause, {"TimerPaused", "TrackingPaused"}},
      {kResume, {"TimerResumed", "TrackingResumed"}},
      {kStop, {"TimerStopped", "TrackingStopped"}},
      {kLogout, {"TimerStopped", "TrackingStopped", "UserLoggedOut"}},
  };
  for (const int signal_number : {SIGKILL, SIGTERM}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(signal_number == SIGKILL ? "SIGKILL " : "SIGTERM ") + c.name);
      make_sandbox();
      // A failed assertion in the helper only leaves the helper.
      if (HasFatalFailure()) return;
      auto agent = serving_agent();
      ASSERT_TRUE(agent);
      Counts expected;
      auto acknowledged = [&](const std::string& request) {
        for (const auto& kind : caused.at(request)) ++expected[kind];
      };
      for (const auto& step : c.setup) {
        const auto type = reply_type(step);
        ASSERT_TRUE(type == "Ack" || type == "LoggedIn") << step << ": " << type;
        acknowledged(step);
      }
      const auto type = reply_type(c.request);
      agent->signal(signal_number);  // the moment the reply is in
      ASSERT_TRUE(type == "Ack" || type == "LoggedIn") << type;
      acknowledged(c.request);

      const auto status = agent->wait(kStopLimit);
      ASSERT_TRUE(status);
      if (signal_number == SIGTERM) {
        EXPECT_EQ(*status, 0) << agent->stderr_text();
        EXPECT_FALSE(fs::exists(sandbox->data_dir() / "quelvara.db-wal")) << "the log was not checkpointed";
        EXPECT_EQ(queued_kinds(file_alone(*sandbox, "alone.db")), expected);
      } else {
        EXPECT_EQ(*status, 128 + SIGKILL);
      }
      const auto db = after_restart("restarted.db");
      ASSERT_FALSE(db.empty());
      EXPECT_EQ(queued_kinds(db), expected) << text_of(queued_kinds(db));
    }
  }
}

// Clients changing the timer and tracking at once, as fast as they can.
struct Load {
  explicit Load(const Sandbox& s) : sandbox(s) {}

  void run(std::chrono::milliseconds how_long, int clients) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([this, until, c] {
        std::mt19937 random(static_cast<unsigned>(c) * 7919u + 1u);
        const std::vector<std::string> requests = {
            kStart, kPause, kResume, kStop, R"({"type":"StartTracking"})", R"({"type":"PauseTracking"})",
            R"({"type":"ResumeTracking"})", R"({"type":"StopTracking"})"};
        while (std::chrono::steady_clock::now() < until) {
          const auto& request = requests[random() % requests.size()];
          auto reply = sandbox.request(request);
          if (reply && reply->value("type", "") == "Ack") {
            std::lock_guard lock(mu);
            ++acked[request];
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  }

  // The least number of events each kind must have in the outbox.
  Counts least() const {
    auto n = [&](const std::string& r) {
      auto it = acked.find(r);
      return it == acked.end() ? 0 : it->second;
    };
    return Counts{
        {"TimerStarted", n(kStart)},
        {"TimerPaused", n(kPause)},
        {"TimerResumed", n(kResume)},
        {"TimerStopped", n(kStop)},
        {"TrackingStarted", n(R"({"type":"StartTracking"})")},
        {"TrackingPaused", n(R"({"type":"PauseTracking"})")},
        {"TrackingResumed", n(R"({"type":"ResumeTracking"})")},
        {"TrackingStopped", n(R"({"type":"StopTracking"})")},
    };
  }

  const Sandbox& sandbox;
  std::mutex mu;
  std::map<std::string, std::int64_t> acked;
};

TEST_F(Durability, UnderLoadAKillLosesNoAcknowledgedEventAndAnOrderlyStopClosesEveryEntry) {
  Counts least_total;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto agent = serving_agent();
    ASSERT_TRUE(agent);
    if (round == 0) {
      ASSERT_EQ(reply_type(kLogin), "LoggedIn");
    }
    Load load(*sandbox);
    load.run(2s, 8);
    agent->signal(SIGKILL);
    ASSERT_EQ(agent->wait(kStopLimit), std::optional<int>(128 + SIGKILL));
    for (const auto& [kind, n] : load.least()) least_total[kind] += n;

    const auto db = after_restart("round.db");
    ASSERT_FALSE(db.empty());
    const Counts queued = queued_kinds(db);
    for (const auto& [kind, n] : least_total) {
      const auto it = queued.find(kind);
      EXPECT_GE(it == queued.end() ? 0 : it->second, n) << kind << "; queued: " << text_of(queued);
    }
  }

  // The same load ended in order: every entry closed has its TimerStopped,
  // and no TimerStopped is without its closed entry.
  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  Load load(*sandbox);
  load.run(2s, 8);
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait(kStopLimit), std::optional<int>(0)) << agent->stderr_text();
  const auto db = file_alone(*sandbox, "orderly.db");
  const auto closed = query(db, "SELECT COUNT(*) FROM time_entries WHERE ended_at_ms IS NOT NULL");
  const auto stopped = queued_kinds(db)["TimerStopped"];
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(std::stoll(closed[0]), stopped);
  EXPECT_GT(stopped, 0);
}

// The first start's first write turns the new file to the write-ahead log;
// until that is done SQLite writes through a rollback journal. An agent
// ended while that write is in the file but not yet committed leaves a hot
// journal beside it. A seam preloaded into the agent holds the write there;
// the next start, without it, rolls the write back and starts, serves and
// stops in order.
TEST_F(Durability, AnAgentEndedInsideItsFirstWriteStartsAgain) {
  for (const int signal_number : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(::strsignal(signal_number));
    make_sandbox();
    if (HasFatalFailure()) return;
    // As the agent names it, so the seam knows its descriptor.
    const fs::path db = fs::canonical(sandbox->root()) / "data" / "stintdesk" / "quelvara.db";
    const fs::path journal = db.string() + "-journal";
    const fs::path marker = sandbox->root() / "held";
    sandbox->preload(QV_HOLD_DATABASE_SYNC);
    sandbox->set_env("QV_TEST_HOLD_SYNC_OF", db.string());
    sandbox->set_env("QV_TEST_HOLD_MARKER", marker.string());

    auto held = sandbox->start_agent();
    ASSERT_TRUE(held);
    ASSERT_TRUE(eventually([&] { return fs::exists(marker) || !held->running(); }, kHangLimit));
    ASSERT_TRUE(fs::exists(marker)) << "the agent ended before its first write: " << held->stderr_text();
    held->signal(signal_number);
    EXPECT_EQ(held->wait(kStopLimit), std::optional<int>(128 + signal_number)) << held->stderr_text();
    ASSERT_GT(fs::file_size(db), 0u) << "the write never reached the file";
    ASSERT_TRUE(fs::exists(journal) && fs::file_size(journal) > 0) << "no hot journal was left";

    sandbox->preload(std::nullopt);
    for (const char* name : {"QV_TEST_HOLD_SYNC_OF", "QV_TEST_HOLD_MARKER"}) sandbox->set_env(name, std::nullopt);
    auto agent = serving_agent();
    ASSERT_TRUE(agent);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(sandbox->ping());
    EXPECT_EQ(reply_type(R"({"type":"GetHealth"})"), "Health");
    EXPECT_EQ(reply_type(kLogin), "LoggedIn");
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(kStopLimit), std::optional<int>(0)) << agent->stderr_text();
    EXPECT_EQ(agent->stderr_text(), "");
    EXPECT_FALSE(fs::exists(sandbox->socket_path()));
    const auto messages = sandbox->log_messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "quelvara-agentd stopped");
    EXPECT_EQ(queued_kinds(file_alone(*sandbox, "after.db")), (Counts{{"UserLoggedIn", 1}}));
  }
}

// A data folder whose database holds a write cut short -- in rollback-journal
// mode, as on a file system that keeps the journal, by a process that died
// inside its transaction after part of it reached the file -- starts, and
// every committed row is there, the cut write gone.
TEST_F(Durability, AFolderWhoseDatabaseHoldsAWriteCutShortStartsWithEveryCommittedRow) {
  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  ASSERT_EQ(reply_type(kLogin), "LoggedIn");
  ASSERT_EQ(reply_type(kStart), "Ack");
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(reply_type(kPause), "Ack");
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait(kStopLimit), std::optional<int>(0)) << agent->stderr_text();
  const fs::path before = file_alone(*sandbox, "before.db");
  const Counts committed = queued_kinds(before);
  const std::string kEntries = "SELECT id, started_at_ms, ended_at_ms, duration_ms FROM time_entries";
  const auto entries = query(before, kEntries);
  ASSERT_EQ(entries.size(), 1u);

  const fs::path db = sandbox->data_dir() / "quelvara.db";
  const fs::path journal = db.string() + "-journal";
  auto cut = qv_testing::ChildProcess::spawn({QV_CUT_WRITE_CHILD, db.string(), "wait"});
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->read_line(kHangLimit), std::optional<std::string>("inside"));
  cut->kill(SIGKILL);
  EXPECT_EQ(cut->wait(), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(journal) && fs::file_size(journal) > 0) << "no hot journal was left";

  auto again = serving_agent();
  ASSERT_TRUE(again);
  EXPECT_FALSE(fs::exists(journal));
  auto health = sandbox->request(R"({"type":"GetHealth"})");
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ((*health)["timer"]["state"].value("status", ""), "paused") << health->dump();
  again->signal(SIGTERM);
  ASSERT_EQ(again->wait(kStopLimit), std::optional<int>(0)) << again->stderr_text();
  const fs::path after = file_alone(*sandbox, "after.db");
  EXPECT_EQ(queued_kinds(after), committed) << text_of(queued_kinds(after));
  EXPECT_EQ(query(after, kEntries), entries);
  EXPECT_EQ(query(after, "SELECT COUNT(*) FROM outbox WHERE event_id LIKE 'cut-%'"),
            std::vector<std::string>{"0"});
}

// A database holding sealed rows whose key has gone from the keyring: start-up
// stops with a clear text, mints no key, and leaves the file as it was.
TEST_F(Durability, AMissingStorageKeyWithSealedRowsStopsStartUpAndMintsNothing) {
  sandbox = Sandbox::create();  // one whose keyring holds no key
  ASSERT_TRUE(sandbox) << "could not start a private keyring";
  fs::create_directories(sandbox->data_dir());
  const fs::path db = sandbox->data_dir() / "quelvara.db";
  {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn,
                           "CREATE TABLE observations (id TEXT PRIMARY KEY, collector_id TEXT NOT NULL, device_id TEXT "
                           "NOT NULL, occurred_at_ms INTEGER NOT NULL, payload BLOB NOT NULL, encrypted INTEGER NOT "
                           "NULL DEFAULT 0);"
                           "INSERT INTO observations VALUES ('0190b8a2-0000-7000-8000-000000000001', 'c', 'd', 1, "
                           "X'00112233', 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(conn);
  }
  std::ifstream in(db, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto agent = sandbox->start_agent();
  ASSERT_TRUE(agent);
  const auto status = agent->wait(kStopLimit);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(agent->stderr_text().find("quelvara-agentd failed to start: dependency 'storage encryption' unavailable: "
                                      "the storage key is missing from the keyring, but the database holds sealed "
                                      "data"),
            std::string::npos)
      << agent->stderr_text();
  const std::vector<std::pair<std::string, std::string>> entry{{"service", "com.quelvara.stintdesk"},
                                                               {"username", "local-storage-key"}};
  EXPECT_TRUE(sandbox->keyring().secrets_of(entry).empty()) << "a key was minted";
  std::ifstream again(db, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), before);
}

}  // namespace
}  // namespace qv_e2e
