/*
 * Tests the logging front through a capturing sink. The first test installs it, logs at every
 * level, restores the previous sink and checks which records arrived and with what field types.
 * The second test checks that logging with no sink installed does nothing.
 */
#include "qv_core/log.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv_core::log {
namespace {

class Collect final : public Sink {
 public:
  struct Line {
    Level level;
    std::string target, message;
    std::vector<std::pair<std::string, FieldValue>> fields;
  };
  void write(const Record& r) noexcept override {
    // Copies target, message and keys into owned strings, since the Record's views end when emit
    // returns.
    Line l{r.level, std::string(r.target), std::string(r.message), {}};
    for (const auto& f : r.fields) l.fields.emplace_back(std::string(f.key), f.value);
    lines.push_back(std::move(l));
  }
  std::vector<Line> lines;
};

TEST(Log, InfoAndAboveReachTheInstalledSink) {
  auto sink = std::make_shared<Collect>();
  auto previous = set_sink(sink);
  debug("qv_test", "hidden");
  trace("qv_test", "hidden");
  // The literal 3 takes the signed branch and becomes int64; 1 << 63 as uint64 stays unsigned; "x"
  // takes the const char* constructor.
  info("qv_test", "shown", {{"count", 3}, {"name", "x"}, {"ok", true}, {"big", std::uint64_t{1} << 63}, {"ratio", 0.5}});
  warn("qv_test::sub", "careful", {{"error", std::string("boom")}});
  error("qv_test", "failed");
  EXPECT_EQ(current_sink(), sink);
  set_sink(previous);
  // Sent after the sink was swapped out, so it must not appear in lines.
  info("qv_test", "after removal");

  // Three records: info, warn and error, since debug and trace fall below the Info threshold of
  // the default enabled.
  ASSERT_EQ(sink->lines.size(), 3u);
  EXPECT_EQ(sink->lines[0].message, "shown");
  EXPECT_EQ(sink->lines[0].level, Level::Info);
  ASSERT_EQ(sink->lines[0].fields.size(), 5u);
  EXPECT_EQ(std::get<std::int64_t>(sink->lines[0].fields[0].second), 3);
  EXPECT_EQ(std::get<std::string>(sink->lines[0].fields[1].second), "x");
  EXPECT_TRUE(std::get<bool>(sink->lines[0].fields[2].second));
  EXPECT_EQ(std::get<std::uint64_t>(sink->lines[0].fields[3].second), std::uint64_t{1} << 63);
  EXPECT_EQ(std::get<double>(sink->lines[0].fields[4].second), 0.5);
  EXPECT_EQ(sink->lines[1].target, "qv_test::sub");
  EXPECT_EQ(sink->lines[2].level, Level::Error);

  EXPECT_EQ(level_name(Level::Trace), "TRACE");
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(level_name(Level::Info), "INFO");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Error), "ERROR");
}

TEST(Log, NoSinkDiscards) {
  auto previous = set_sink(nullptr);
  error("qv_test", "nowhere");  // must not crash
  EXPECT_EQ(current_sink(), nullptr);
  set_sink(previous);
}

}  // namespace
}  // namespace qv_core::log
