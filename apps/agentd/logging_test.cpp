/*
 * Tests the agent's JSON-line logger in two layers. The pure helpers (timestamp trimming, UTC file
 * names, exact line text, hostile input) are checked directly. Then init runs against a temporary
 * logs folder with a fake clock, covering level filtering, daily files, appends across runs, a
 * full queue, flushing, capture of GLib output, silence on standard output and init failures. init
 * installs one process-wide sink and refuses a second, so each test lets its guard go out of scope
 * to remove the sink before the next test's init.
 */
#include "logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv_core/json.hpp"
#include "qv_core/log.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/testing.hpp"

namespace qv_agentd::logging {
namespace {

namespace fs = std::filesystem;
namespace json = qv_core::json;
using qv_core::Timestamp;
using qv_core::log::Level;

// Inputs are literals that must parse: the result is dereferenced without a check.
Timestamp at(const char* text) { return *Timestamp::parse_rfc3339(text); }

// getline drops each line feed, so every entry is one JSON object; a file that cannot be opened
// gives an empty vector, because the first getline already fails.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Reads the bytes exactly, so an assertion that nothing reached standard output sees even a lone
// line feed.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keys come back in the order the parsed object holds them, which the tests compare with the order
// format_line writes.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.as_object()) keys.push_back(member.key);
  return keys;
}

// One line read back with the system's strict JSON reader; fails the test
// when the line is not exactly the agent's shape.
struct ParsedLine {
  std::string timestamp, level, message, target;
  json::Value fields;
};

// Checks are non-fatal: a line that does not parse yields an empty ParsedLine, so the caller's own
// comparisons fail instead of crashing. Both the top-level key order and message as the first
// field are enforced here.
ParsedLine parse_line(const std::string& line) {
  auto parsed = json::parse(line);
  EXPECT_TRUE(parsed) << line << ": " << (parsed ? "" : parsed.error().to_string());
  if (!parsed) return {};
  EXPECT_EQ(keys_of(*parsed), (std::vector<std::string>{"timestamp", "level", "fields", "target"})) << line;
  ParsedLine out;
  out.timestamp = parsed->find("timestamp")->as_string();
  out.level = parsed->find("level")->as_string();
  out.target = parsed->find("target")->as_string();
  out.fields = *parsed->find("fields");
  EXPECT_FALSE(out.fields.as_object().empty()) << line;
  EXPECT_EQ(out.fields.as_object().front().key, "message") << line;
  out.message = out.fields.find("message")->as_string();
  return out;
}

// A logs folder in a temporary directory, and the agent's settings for it.
struct LogsDir {
  qv_testing::TempDir tmp{"qv-logging"};
  fs::path logs = tmp.path() / "data" / "logs";
  // The clock starts at noon UTC on 9 March, so init opens quelvara-agent.2026-03-09 unless a test
  // moves the clock first.
  std::shared_ptr<qv_testing::FakeClock> clock =
      std::make_shared<qv_testing::FakeClock>(at("2026-03-09T12:00:00Z"));

  // The agent's fixed settings plus the fake clock, which stamps each line at emit time and so
  // also decides which daily file it lands in.
  LogSettings settings() const {
    auto s = LogSettings::create(logs);
    s.clock = clock;
    return s;
  }
  // Builds the expected name by hand rather than through file_name, so a change in file_name shows
  // up as a failed test.
  fs::path file(const char* date) const { return logs / fmt::format("quelvara-agent.{}", date); }
};

// Holds the writer thread back until opened.
class Gate {
 public:
  // Called from before_take on the writer thread. The predicate covers spurious wake-ups and an
  // open that happened before the wait began.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // The flag is set under the lock before notifying, so a waiter that has just checked it cannot
  // miss the change.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(LogSettingsTest, FixedValuesOfTheAgent) {
  const auto s = LogSettings::create("/var/empty/logs");
  EXPECT_EQ(s.filter, "info");
  EXPECT_EQ(s.directory, fs::path("/var/empty/logs"));
  EXPECT_EQ(s.file_prefix, "quelvara-agent");
  EXPECT_TRUE(s.json);
  EXPECT_FALSE(s.console);
  // create does not set queue_capacity: this checks the member's default, which the agent relies
  // on.
  EXPECT_EQ(s.queue_capacity, 128'000u);
}

// Trailing zeros of the fraction are trimmed. For example, 10 ns is first nine digits "000000010",
// and only the final zero goes, giving .00000001. 1000 ns keeps six digits, .000001. A year below
// 1000 keeps four digits.
TEST(LineFormatTest, TimestampHasTheFewestFractionDigits) {
  const std::vector<std::pair<Timestamp, std::string>> cases = {
      {at("2026-03-09T12:00:00Z"), "2026-03-09T12:00:00Z"},
      {at("2026-03-09T12:00:00.5Z"), "2026-03-09T12:00:00.5Z"},
      {at("2026-03-09T12:00:00.250Z"), "2026-03-09T12:00:00.25Z"},
      {*Timestamp::from_unix(1'773'057'600, 1'000), "2026-03-09T12:00:00.000001Z"},
      {*Timestamp::from_unix(1'773'057'600, 10), "2026-03-09T12:00:00.00000001Z"},
      {*Timestamp::from_unix(1'773'057'600, 123'456'789), "2026-03-09T12:00:00.123456789Z"},
      {at("0999-01-02T03:04:05Z"), "0999-01-02T03:04:05Z"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(line_timestamp(t), text);
}

// The name takes the first ten characters of the UTC text, so an offset moves the date and the
// last nanosecond before midnight stays on the earlier day. A time before 1970 also gets its
// correct date.
TEST(LineFormatTest, FileNameIsTheUtcDate) {
  // 00:30 on 10 March in a zone two hours east of UTC is still 9 March in UTC.
  EXPECT_EQ(file_name("quelvara-agent", at("2026-03-10T00:30:00+02:00")), "quelvara-agent.2026-03-09");
  EXPECT_EQ(file_name("quelvara-agent", at("2026-03-09T23:59:59.999999999Z")), "quelvara-agent.2026-03-09");
  EXPECT_EQ(file_name("quelvara-agent", at("2026-03-10T00:00:00Z")), "quelvara-agent.2026-03-10");
  EXPECT_EQ(file_name("quelvara-agent", at("1969-12-31T23:59:59.5Z")), "quelvara-agent.1969-12-31");
}

// The exact bytes of a line. Fields follow in the order given, the largest uint64 is written as a
// plain integer, and 0.5, being finite, is written as a JSON number.
TEST(LineFormatTest, ExactLineWithFieldsInTheirOrder) {
  const qv_core::log::Field fields[] = {
      {"error", "Permission denied (os error 13)"}, {"path", "/home/u/.config/stintdesk/config.toml"},
      {"count", std::uint64_t{18'446'744'073'709'551'615ULL}}, {"delta", -3}, {"ok", true}, {"ratio", 0.5}};
  const qv_core::log::Record record{Level::Warn, "qv_agentd::composition",
                                    "failed to parse config.toml; ignoring its contents", fields};
  EXPECT_EQ(format_line(at("2026-03-09T12:00:00.5Z"), record),
            R"x({"timestamp":"2026-03-09T12:00:00.5Z","level":"WARN","fields":{"message":"failed to parse )x"
            R"x(config.toml; ignoring its contents","error":"Permission denied (os error 13)","path":)x"
            R"x("/home/u/.config/stintdesk/config.toml","count":18446744073709551615,"delta":-3,"ok":true,)x"
            R"x("ratio":0.5},"target":"qv_agentd::composition"})x"
            "\n");
}

TEST(LineFormatTest, OutsideTextAlwaysGivesOneValidLine) {
  // Invalid UTF-8 becomes U+FFFD, control characters are escaped, a repeated
  // key is left out (strict readers refuse repeated keys), and a value JSON
  // cannot hold is written as text.
  const std::string bad = std::string("caf\xC3\xA9 \xFF\xFE end");
  const qv_core::log::Field fields[] = {{"title", bad},
                                        {"message", "shadow"},
                                        {"title", "again"},
                                        {"multi", "line one\nline two\t\"quoted\""},
                                        {"nan", std::numeric_limits<double>::quiet_NaN()}};
  // The target and message carry bad bytes too, so all three text paths go through JSON escaping.
  const qv_core::log::Record record{Level::Error, "qv_\xFFtarget", "msg \xE2\x82", fields};
  const std::string line = format_line(at("2026-03-09T12:00:00Z"), record);
  ASSERT_EQ(line.back(), '\n');
  // The only line feed is the terminator: the one inside "multi" must have been escaped.
  ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_TRUE(json::is_valid_utf8(line));

  // The terminator is removed before parsing, since the reader takes exactly one object.
  const auto parsed = parse_line(line.substr(0, line.size() - 1));
  EXPECT_EQ(parsed.level, "ERROR");
  EXPECT_EQ(parsed.target, "qv_\xEF\xBF\xBDtarget");
  EXPECT_EQ(parsed.message, "msg \xEF\xBF\xBD");
  // The second "title" and the field named "message" are left out, and the first "title" keeps its
  // place.
  EXPECT_EQ(keys_of(parsed.fields), (std::vector<std::string>{"message", "title", "multi", "nan"}));
  EXPECT_EQ(parsed.fields.find("title")->as_string(), "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(parsed.fields.find("multi")->as_string(), "line one\nline two\t\"quoted\"");
  // NaN is not finite, so it is written as the quoted text fmt gives it.
  EXPECT_EQ(parsed.fields.find("nan")->as_string(), "nan");
}

// Under the "info" filter, debug and trace are dropped at the sink, and only the three lines at
// INFO and above are written.
TEST(LoggerTest, WritesJsonLinesIntoTodaysFileAtInfoAndAbove) {
  LogsDir dir;
  {
    auto guard = init(dir.settings());
    ASSERT_TRUE(guard) << guard.error().full_text();
    qv_core::log::debug("qv_agentd::composition", "not written");
    qv_core::log::trace("qv_agentd::composition", "not written either");
    qv_core::log::info("qv_agentd::composition", "starting quelvara-agentd",
                       {{"device_id", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}});
    // The clock is read when each event is emitted, on the emitting thread, so the next line
    // carries this later stamp.
    dir.clock->set(at("2026-03-09T12:00:01.5Z"));
    qv_core::log::warn("qv_bus", "event bus subscriber lagged; oldest events were dropped for it", {{"missed", 3u}});
    qv_core::log::error("qv_agentd", "failed to persist observation", {{"error", "dependency 'storage' unavailable: x"}});
  }
  // Leaving the block destroyed the guard, which waits for the writer to finish, so the file is
  // complete here. No file for another day was created.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.logs), fs::directory_iterator()),
            std::vector<fs::path>{dir.file("2026-03-09")});
  const auto lines = read_lines(dir.file("2026-03-09"));
  ASSERT_EQ(lines.size(), 3u);

  const auto first = parse_line(lines[0]);
  EXPECT_EQ(first.timestamp, "2026-03-09T12:00:00Z");
  EXPECT_EQ(first.level, "INFO");
  EXPECT_EQ(first.target, "qv_agentd::composition");
  EXPECT_EQ(first.message, "starting quelvara-agentd");
  EXPECT_EQ(first.fields.find("device_id")->as_string(), "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");

  const auto second = parse_line(lines[1]);
  EXPECT_EQ(second.timestamp, "2026-03-09T12:00:01.5Z");
  EXPECT_EQ(second.level, "WARN");
  EXPECT_EQ(second.target, "qv_bus");
  // An unsigned field is written as a JSON integer and reads back as one.
  EXPECT_EQ(second.fields.find("missed")->as_uint(), 3u);

  const auto third = parse_line(lines[2]);
  EXPECT_EQ(third.level, "ERROR");
  EXPECT_EQ(keys_of(third.fields), (std::vector<std::string>{"message", "error"}));
}

// init at 22:30 UTC on the 9th opens the 9th's file. A line of the 10th switches to a new file,
// and the straggler from the 9th stays in the 10th's file because the writer's day only increases.
// The 11th opens a third file even though no day lies between.
TEST(LoggerTest, FilesFollowTheUtcDateAndNeverGoBack) {
  LogsDir dir;
  // 00:30 local time on 10 March, two hours east of UTC.
  dir.clock->set(at("2026-03-10T00:30:00+02:00"));
  {
    auto guard = init(dir.settings());
    ASSERT_TRUE(guard) << guard.error().full_text();
    qv_core::log::info("t", "late on the 9th");
    // One millisecond past midnight UTC is already day 10.
    dir.clock->set(at("2026-03-10T00:00:00.001Z"));
    qv_core::log::info("t", "early on the 10th");
    // A line stamped before midnight that reaches the writer after one of the
    // new day goes on in the new day's file rather than reopening the old one.
    dir.clock->set(at("2026-03-09T23:59:59.999Z"));
    qv_core::log::info("t", "straggler");
    dir.clock->set(at("2026-03-11T08:00:00Z"));
    qv_core::log::info("t", "the 11th");
  }
  auto messages = [&](const char* date) {
    std::vector<std::string> out;
    for (const auto& line : read_lines(dir.file(date))) out.push_back(parse_line(line).message);
    return out;
  };
  EXPECT_EQ(messages("2026-03-09"), std::vector<std::string>{"late on the 9th"});
  EXPECT_EQ(messages("2026-03-10"), (std::vector<std::string>{"early on the 10th", "straggler"}));
  EXPECT_EQ(messages("2026-03-11"), std::vector<std::string>{"the 11th"});
}

// Files are opened for appending, so the earlier content stays. Each run's guard is destroyed at
// the end of its loop pass, which lets the next init succeed.
TEST(LoggerTest, TwoStartsOnOneDayAppendToTheSameFile) {
  LogsDir dir;
  fs::create_directories(dir.logs);
  { std::ofstream(dir.file("2026-03-09")) << "{\"earlier\":\"run\"}\n"; }
  for (int run = 0; run < 2; ++run) {
    auto guard = init(dir.settings());
    ASSERT_TRUE(guard) << guard.error().full_text();
    qv_core::log::info("qv_agentd::composition", fmt::format("run {}", run));
  }
  const auto lines = read_lines(dir.file("2026-03-09"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"earlier\":\"run\"}");
  EXPECT_EQ(parse_line(lines[1]).message, "run 0");
  EXPECT_EQ(parse_line(lines[2]).message, "run 1");
}

// With capacity 4 and the writer held before its first take, ten pushes queue four lines and drop
// six. push counts drops at once, so the count can be checked before the gate opens.
TEST(LoggerTest, FullQueueDropsNewLinesWithoutWaiting) {
  LogsDir dir;
  auto gate = std::make_shared<Gate>();
  auto settings = dir.settings();
  settings.queue_capacity = 4;
  settings.before_take = [gate] { gate->wait(); };
  {
    auto guard = init(std::move(settings));
    ASSERT_TRUE(guard) << guard.error().full_text();
    // The writer is held before its first take: the queue fills and the
    // rest is dropped, and no emit waits for room.
    for (int i = 0; i < 10; ++i) qv_core::log::info("t", fmt::format("line {}", i));
    EXPECT_EQ(guard->dropped(), 6u);
    // The gate must open before the guard is destroyed. Otherwise stop would wait out its limit
    // and detach a thread still stuck in the gate, and no line would be written.
    gate->open();
  }
  std::vector<std::string> messages;
  for (const auto& line : read_lines(dir.file("2026-03-09"))) messages.push_back(parse_line(line).message);
  // The writer takes lines in the order they were queued.
  EXPECT_EQ(messages, (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3"}));
}

// 8 threads × 2,000 lines is 16,000, far below the 128,000-line capacity, so nothing can be
// dropped however slowly the writer runs.
TEST(LoggerTest, ReleasingTheGuardFlushesEveryQueuedLine) {
  LogsDir dir;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2'000;
  {
    auto guard = init(dir.settings());
    ASSERT_TRUE(guard) << guard.error().full_text();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i) {
          qv_core::log::info("qv_agentd::test", "line", {{"thread", t}, {"i", i}, {"pad", std::string(100, 'x')}});
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(guard->dropped(), 0u);
  }
  // Logging after the guard is gone writes nothing and does not crash.
  qv_core::log::error("qv_agentd::test", "after the guard");
  EXPECT_EQ(qv_core::log::current_sink(), nullptr);

  const auto lines = read_lines(dir.file("2026-03-09"));
  // All 16,000 lines present means the guard's stop finished the queue within its wait.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Whole lines only, and each thread's lines in the order it emitted them.
  std::vector<std::int64_t> next(kThreads, 0);
  for (const auto& line : lines) {
    const auto parsed = parse_line(line);
    const auto t = static_cast<std::size_t>(parsed.fields.find("thread")->as_uint());
    ASSERT_LT(t, next.size());
    EXPECT_EQ(static_cast<std::int64_t>(parsed.fields.find("i")->as_uint()), next[t]++);
  }
}

// A process that leaves without releasing its guard still gets its last
// lines into the file; a writer that is held back makes flush say so rather
// than wait past its limit.
TEST(LoggerTest, FlushWaitsForTheLinesSoFarWithoutReleasingTheGuard) {
  // With no sink installed, flush returns false at once. This relies on earlier tests having
  // released their guards.
  EXPECT_FALSE(flush(std::chrono::milliseconds(10))) << "no log installed";
  LogsDir dir;
  auto gate = std::make_shared<Gate>();
  auto settings = dir.settings();
  settings.before_take = [gate] { gate->wait(); };
  // The guard lives for the whole test and is destroyed after the gate has opened.
  auto guard = init(std::move(settings));
  ASSERT_TRUE(guard) << guard.error().full_text();
  for (int i = 0; i < 3; ++i) qv_core::log::info("t", fmt::format("line {}", i));
  // The writer is held, so drain times out after 50 ms and nothing has reached the file.
  EXPECT_FALSE(flush(std::chrono::milliseconds(50)));
  EXPECT_TRUE(read_lines(dir.file("2026-03-09")).empty());
  gate->open();
  // drain's target is the count queued when flush was called, three here, so it returns once those
  // are written.
  ASSERT_TRUE(flush(std::chrono::seconds(10)));
  std::vector<std::string> messages;
  for (const auto& line : read_lines(dir.file("2026-03-09"))) messages.push_back(parse_line(line).message);
  EXPECT_EQ(messages, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
}

// GLib DEBUG maps to the Debug level and is filtered out. MESSAGE and INFO become INFO, and
// CRITICAL becomes ERROR. A message with no domain gets the target "glib", and its invalid byte is
// replaced like any other text.
TEST(LoggerTest, GlibMessagesOfLibrariesAreTakenIn) {
  LogsDir dir;
  {
    auto guard = init(dir.settings());
    ASSERT_TRUE(guard) << guard.error().full_text();
    g_log("libsecret", G_LOG_LEVEL_WARNING, "could not connect: %s", "no bus");
    g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "a message");
    g_log("GLib-GIO", G_LOG_LEVEL_INFO, "some info");
    g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "debug detail");
    g_log_structured("qv-structured", G_LOG_LEVEL_CRITICAL, "MESSAGE", "critical %d", 7);
    g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain \xFF");
  }
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& line : read_lines(dir.file("2026-03-09"))) {
    const auto parsed = parse_line(line);
    got.emplace_back(parsed.level, parsed.target, parsed.message);
  }
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string>>{
                     {"WARN", "libsecret", "could not connect: no bus"},
                     {"INFO", "GLib-GIO", "a message"},
                     {"INFO", "GLib-GIO", "some info"},
                     {"ERROR", "qv-structured", "critical 7"},
                     {"WARN", "glib", "no domain \xEF\xBF\xBD"},
                 }));
}

TEST(LoggerTest, NothingReachesStandardOutput) {
  LogsDir dir;
  // Standard output is pointed at this file for the duration, so anything printed there can be
  // read back.
  const fs::path captured = dir.tmp.path() / "stdout.txt";
  // GLib's own writer would print these (INFO and DEBUG on standard output
  // once G_MESSAGES_DEBUG asks for them).
  ::setenv("G_MESSAGES_DEBUG", "all", 1);
  // Buffered output written before the redirect must not land in the capture file.
  std::fflush(stdout);
  // The original standard output is duplicated so it can be restored afterwards.
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  {
    auto guard = init(dir.settings());
    // Even if init fails, the test goes on to restore standard output; the message check below
    // then reports the failure.
    if (guard) {
      qv_core::log::info("qv_agentd::composition", "starting quelvara-agentd");
      qv_core::log::warn("qv_agentd::composition", "a warning");
      g_message("glib message");
      g_info("glib info");
      g_debug("glib debug");
      g_print("printed by a library\n");
    }
  }
  // Flushed before restoring, so anything buffered for standard output still reaches the capture
  // file.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::unsetenv("G_MESSAGES_DEBUG");

  // Standard output stays empty. g_debug is also missing from the file because of the info filter,
  // and g_print's trailing line feed is stripped.
  EXPECT_EQ(read_all(captured), "");
  std::vector<std::string> messages;
  for (const auto& line : read_lines(dir.file("2026-03-09"))) messages.push_back(parse_line(line).message);
  EXPECT_EQ(messages, (std::vector<std::string>{"starting quelvara-agentd", "a warning", "glib message", "glib info",
                                                "printed by a library"}));
}

// Three ways the appender can fail, each reported as the appender message followed by the step and
// the OS error text. A plain file at the folder's path makes creating the folder fail. A folder at
// the file's path makes the open fail. A FIFO with no reader makes a non-blocking write-only open
// fail immediately.
TEST(LoggerTest, InitFailsWithTheAppenderErrorAndItsCauses) {
  {
    // A file where the logs folder should be.
    LogsDir dir;
    // Only the parent is created, so the stream below makes a plain file where the logs folder
    // should be.
    fs::create_directories(dir.logs.parent_path());
    { std::ofstream(dir.logs) << "x"; }
    auto guard = init(dir.settings());
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().display(), "initializing rolling file appender failed");
    EXPECT_EQ(guard.error().full_text(),
              "initializing rolling file appender failed: failed to create log directory: File exists (os error 17)");
  }
  {
    // A folder where today's file should be.
    LogsDir dir;
    fs::create_directories(dir.file("2026-03-09"));
    auto guard = init(dir.settings());
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().full_text(),
              "initializing rolling file appender failed: failed to create log file: Is a directory (os error 21)");
  }
  {
    // A FIFO where today's file should be: refused at once, start-up is not held.
    LogsDir dir;
    fs::create_directories(dir.logs);
    ASSERT_EQ(::mkfifo(dir.file("2026-03-09").c_str(), 0600), 0);
    auto guard = init(dir.settings());
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().full_text(),
              "initializing rolling file appender failed: failed to create log file: No such device or address (os "
              "error 6)");
  }
  // None of the failures installed a sink, since init installs it only after every step has
  // succeeded.
  EXPECT_EQ(qv_core::log::current_sink(), nullptr);
}

TEST(LoggerTest, OnlyOneLoggerPerProcess) {
  LogsDir dir;
  auto first = init(dir.settings());
  ASSERT_TRUE(first) << first.error().full_text();
  // Refused before any file or thread work, because a sink is already installed.
  auto second = init(dir.settings());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "a process-wide logger is already installed");
  qv_core::log::info("t", "still the first");
  // Assigning an error destroys the held LogGuard, which stops the writer and removes the sink, so
  // the line is in the file when it is read.
  first = tl::unexpected(InitError{});  // releases the first guard
  EXPECT_EQ(read_lines(dir.file("2026-03-09")).size(), 1u);
  // Once released, a new one can be installed.
  auto third = init(dir.settings());
  // The third guard lives until the end of the test, which removes its sink for later tests.
  EXPECT_TRUE(third);
}

}  // namespace
}  // namespace qv_agentd::logging
