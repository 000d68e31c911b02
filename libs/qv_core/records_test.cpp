/*
 * Tests the JSON and debug forms of the IPC records: exact written text, round trips through parse
 * and the readers, the readers' rules for missing, repeated, mistyped and out-of-range fields, and
 * the positional array form of project and task summaries. Each read goes through json::parse
 * first, so a parse failure and a mapping failure come back in the same Decoded error.
 */
#include "qv_core/records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv_core::records {
namespace {

// Writes one record through the write_json overload chosen for T.
template <typename T>
std::string to_text(const T& v) {
  std::string out;
  write_json(out, v);
  return out;
}

// Parses doc and hands the value to a reader; a parse error is passed through unchanged.
template <typename T, typename F>
json::Decoded<T> read_text(std::string_view doc, F read) {
  auto v = json::parse(doc);
  if (!v) return tl::unexpected(v.error());
  return read(*v);
}

// A fixed as-of time, 250 ms past a whole second, so fractional seconds show up in written
// timestamps and durations.
const Timestamp kAt = *Timestamp::parse_rfc3339("2025-03-04T05:06:07.250Z");

// A running timer that began at 05:00:00 with 60 s already accumulated, and tracking active since
// then, both seen at kAt. The report adds 3 pending entries, 12 screenshots, a 720 s idle decision
// and 5,400 s recorded today.
HealthReport sample_report() {
  const TimeEntryId entry(*Uuid::parse("01960000-0000-7000-8000-0000000000a3"));
  const model::TimerState timer(model::TimerRunning{entry, *Timestamp::parse_rfc3339("2025-03-04T05:00:00Z"),
                                                    WallDuration::from_secs(60)});
  const model::TrackingState tracking(model::TrackingActive{*Timestamp::parse_rfc3339("2025-03-04T05:00:00Z")});
  return HealthReport{kAt, timer.snapshot(qv_core::ClockReading::wall_only(kAt)), tracking.snapshot(kAt), 3, 12, WallDuration::from_secs(720), 5'400};
}

TEST(RecordsJson, WrittenForms) {
  EXPECT_EQ(to_text(TaskSummary{7, "Design"}), R"({"id":7,"name":"Design"})");
  EXPECT_EQ(to_text(ProjectSummary{42, "Website", {}}), R"({"id":42,"name":"Website","tasks":[]})");
  EXPECT_EQ(to_text(ProjectSummary{-1, "P \"q\"", {{1, "a"}, {2, "b"}}}),
            R"({"id":-1,"name":"P \"q\"","tasks":[{"id":1,"name":"a"},{"id":2,"name":"b"}]})");
  EXPECT_EQ(to_text(ActiveProject{42, std::nullopt}), R"({"project_id":42,"task_id":null})");
  EXPECT_EQ(to_text(ActiveProject{42, 7}), R"({"project_id":42,"task_id":7})");

  // The expected elapsed value follows from the sample: 6 min 7.25 s from the start to kAt is
  // 367.25 s, plus 60 s accumulated gives 427.25 s, written as secs 427 and nanos 250000000.
  const std::string report =
      R"({"as_of":"2025-03-04T05:06:07.250Z","timer":{"state":{"status":"running","time_entry_id":"01960000-0000-7000-8000-0000000000a3","started_at":"2025-03-04T05:00:00Z","accumulated":{"secs":60,"nanos":0}},"elapsed":{"secs":427,"nanos":250000000},"as_of":"2025-03-04T05:06:07.250Z"},"tracking":{"state":{"status":"active","started_at":"2025-03-04T05:00:00Z"},"as_of":"2025-03-04T05:06:07.250Z"},"pending_sync_entries":3,"screenshot_count":12,"pending_idle_decision":{"secs":720,"nanos":0},"recorded_today_seconds":5400})";
  EXPECT_EQ(to_text(sample_report()), report);
  HealthReport no_idle = sample_report();
  no_idle.pending_idle_decision.reset();
  // An empty idle decision is still written, as null, rather than left out.
  EXPECT_NE(to_text(no_idle).find(R"("pending_idle_decision":null,)"), std::string::npos);

  // The caller's text already ends in a comma and the members follow it directly, so the result
  // equals the plain report with its opening brace replaced by the tag.
  std::string tagged = R"({"type":"Health",)";
  write_json_members(tagged, sample_report());
  tagged += '}';
  EXPECT_EQ(tagged, R"({"type":"Health",)" + report.substr(1));
}

TEST(RecordsDebug, Forms) {
  EXPECT_EQ(TaskSummary({7, "De\"sign"}).debug(), R"(TaskSummary { id: 7, name: "De\"sign" })");
  EXPECT_EQ((ProjectSummary{42, "Web", {{1, "a"}, {2, "b"}}}).debug(),
            R"(ProjectSummary { id: 42, name: "Web", tasks: [TaskSummary { id: 1, name: "a" }, TaskSummary { id: 2, name: "b" }] })");
  EXPECT_EQ((ProjectSummary{1, "", {}}).debug(), R"(ProjectSummary { id: 1, name: "", tasks: [] })");
  EXPECT_EQ((ActiveProject{42, 7}).debug(), "ActiveProject { project_id: 42, task_id: Some(7) }");
  EXPECT_EQ((ActiveProject{-1, std::nullopt}).debug(), "ActiveProject { project_id: -1, task_id: None }");
  EXPECT_EQ(sample_report().debug(),
            "HealthReport { as_of: Timestamp(2025-03-04T05:06:07.250Z), timer: TimerSnapshot { state: Running { "
            "time_entry_id: TimeEntryId(01960000-0000-7000-8000-0000000000a3), started_at: "
            "Timestamp(2025-03-04T05:00:00Z), accumulated: WallDuration(60s) }, elapsed: WallDuration(427.25s), as_of: "
            "Timestamp(2025-03-04T05:06:07.250Z) }, tracking: TrackingSnapshot { state: Active { started_at: "
            "Timestamp(2025-03-04T05:00:00Z) }, as_of: Timestamp(2025-03-04T05:06:07.250Z) }, pending_sync_entries: 3, "
            "screenshot_count: 12, pending_idle_decision: Some(WallDuration(720s)), recorded_today_seconds: 5400 }");
}

TEST(RecordsJson, RoundTrips) {
  // Edge values: the most negative int64 (spelled as -...807 - 1 because 9223372036854775808 does
  // not fit a long long literal), empty names, and non-ASCII and newline text.
  for (const auto& p : {ProjectSummary{42, "Website", {}}, ProjectSummary{-9'223'372'036'854'775'807LL - 1, "", {{0, ""}}},
                        ProjectSummary{1, "caf\xC3\xA9", {{1, "a"}, {2, "b\n"}}}}) {
    // Each record is written, parsed and read back, and must compare equal field by field through
    // the defaulted operator==.
    auto back = read_text<ProjectSummary>(to_text(p), read_project_summary);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, p);
  }
  for (const auto& a : {ActiveProject{1, std::nullopt}, ActiveProject{-5, 9'223'372'036'854'775'807LL}}) {
    auto back = read_text<ActiveProject>(to_text(a), read_active_project);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, a);
  }
  HealthReport no_idle = sample_report();
  no_idle.pending_idle_decision.reset();
  // Covers the report both with and without the optional idle decision.
  for (const auto& r : {sample_report(), no_idle}) {
    auto back = read_text<HealthReport>(to_text(r), read_health_report);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, r);
  }
  // A tagged reply: the tag is skipped like any other unknown key.
  std::string tagged = R"({"type":"Health",)";
  write_json_members(tagged, sample_report());
  tagged += '}';
  EXPECT_EQ(*read_text<HealthReport>(tagged, read_health_report), sample_report());
}

TEST(RecordsJson, ProjectReadingRules) {
  struct Case {
    const char* doc;
    std::optional<ProjectSummary> value;
    const char* error;
  };
  // Each case gives either the expected record or a piece of the error message. The cases cover
  // reordered and unknown keys, the positional form (also nested for tasks), and each way a field
  // can be wrong.
  const std::vector<Case> cases = {
      {R"({"id":1,"name":"n","tasks":[]})", ProjectSummary{1, "n", {}}, nullptr},
      {R"({"tasks":[{"name":"t","id":2,"x":null}],"extra":{"a":[1]},"name":"n","id":1})",
       ProjectSummary{1, "n", {{2, "t"}}}, nullptr},
      {R"([1,"n",[[2,"t"],{"id":3,"name":"u"}]])", ProjectSummary{1, "n", {{2, "t"}, {3, "u"}}}, nullptr},
      {R"({"id":1,"name":"n"})", std::nullopt, "missing field `tasks`"},
      {R"({"id":1,"tasks":[]})", std::nullopt, "missing field `name`"},
      {R"({"name":"n","tasks":[]})", std::nullopt, "missing field `id`"},
      {R"({"id":5.0,"name":"n","tasks":[]})", std::nullopt, "invalid type: floating point `5.0`, expected i64 in field `id`"},
      {R"({"id":5e0,"name":"n","tasks":[]})", std::nullopt, "floating point"},
      {R"({"id":"5","name":"n","tasks":[]})", std::nullopt, "invalid type: string \"5\", expected i64"},
      {R"({"id":9223372036854775808,"name":"n","tasks":[]})", std::nullopt, "expected i64"},
      {R"({"id":-9223372036854775809,"name":"n","tasks":[]})", std::nullopt, "expected i64"},
      {R"({"id":1,"name":null,"tasks":[]})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"id":1,"name":"n","tasks":null})", std::nullopt, "invalid type: null, expected a sequence in field `tasks`"},
      {R"({"id":1,"name":"n","tasks":{}})", std::nullopt, "invalid type: map, expected a sequence"},
      {R"({"id":1,"name":"n","tasks":[{"id":1}]})", std::nullopt, "missing field `name`"},
      {R"({"id":1,"id":2,"name":"n","tasks":[]})", std::nullopt, "duplicate field `id`"},
      {R"([1,"n"])", std::nullopt, "invalid length 2, expected struct ProjectSummary with 3 elements"},
      {R"([1,"n",[],4])", std::nullopt, "invalid length 4, expected struct ProjectSummary with 3 elements"},
      {R"({"id":1,"name":"n","tasks":[[1]]})", std::nullopt,
       "invalid length 1, expected struct TaskSummary with 2 elements"},
      {"7", std::nullopt, "invalid type: integer `7`, expected struct ProjectSummary"},
  };
  for (const auto& c : cases) {
    auto r = read_text<ProjectSummary>(c.doc, read_project_summary);
    if (c.value) {
      ASSERT_TRUE(r) << c.doc << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.value) << c.doc;
    } else {
      ASSERT_FALSE(r) << c.doc;
      // Matching a substring lets a case name only the part it cares about, such as "floating
      // point" for 5e0.
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.doc << " -> " << r.error().message;
    }
  }

  // A list may mix object and positional forms; a non-array, or an element missing tasks, fails
  // the whole list.
  auto list = read_text<std::vector<ProjectSummary>>(R"([{"id":1,"name":"a","tasks":[]},[2,"b",[]]])",
                                                     read_project_list);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].name, "b");
  EXPECT_TRUE(read_text<std::vector<ProjectSummary>>("[]", read_project_list)->empty());
  EXPECT_FALSE(read_text<std::vector<ProjectSummary>>(R"({"projects":[]})", read_project_list));
  EXPECT_FALSE(read_text<std::vector<ProjectSummary>>(R"([{"id":1,"name":"a"}])", read_project_list));
}

TEST(RecordsJson, ActiveProjectAndHealthReadingRules) {
  // task_id is optional: missing and null both read as nullopt. A missing project_id, a string
  // task id or a null project_id fail.
  EXPECT_EQ(*read_text<ActiveProject>(R"({"project_id":3})", read_active_project), (ActiveProject{3, std::nullopt}));
  EXPECT_EQ(*read_text<ActiveProject>(R"({"task_id":null,"project_id":3,"x":1})", read_active_project),
            (ActiveProject{3, std::nullopt}));
  // Compared against message rather than to_string(), so the text carries no position.
  EXPECT_EQ(read_text<ActiveProject>(R"({"task_id":3})", read_active_project).error().message,
            "missing field `project_id`");
  EXPECT_FALSE(read_text<ActiveProject>(R"({"project_id":3,"task_id":"4"})", read_active_project));
  EXPECT_FALSE(read_text<ActiveProject>(R"({"project_id":null})", read_active_project));

  const std::string full = to_text(sample_report());
  // Each required key missing in turn.
  for (const char* key : {"as_of", "timer", "tracking", "pending_sync_entries", "screenshot_count",
                          "recorded_today_seconds"}) {
    auto v = json::parse(full);
    ASSERT_TRUE(v);
    auto& members = v->as_object();
    // Removing the key from the parsed object before reading isolates each missing-field message.
    std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
    auto r = read_health_report(*v);
    ASSERT_FALSE(r) << key;
    // The message names the removed key in backticks, matching the missing-field form of the
    // project cases.
    EXPECT_EQ(r.error().message, std::string("missing field `") + key + "`");
  }
  // The optional idle decision may be left out.
  auto v = json::parse(full);
  std::erase_if(v->as_object(), [](const json::Member& m) { return m.key == "pending_idle_decision"; });
  auto r = read_health_report(*v);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->pending_idle_decision);
  // The health report reads only from an object, so an empty array is refused.
  EXPECT_FALSE(read_text<HealthReport>("[]", read_health_report));
}

}  // namespace
}  // namespace qv_core::records
