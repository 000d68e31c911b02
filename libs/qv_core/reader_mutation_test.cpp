// Feeds the strict readers many mutated forms of valid envelopes and
// observations: none may crash, every refusal must carry a message with its
// place, and anything accepted must write back to text that reads the same.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_core/event.hpp"
#include "qv_core/observation.hpp"
#include "qv_testing/samples.hpp"

namespace qv_core {
namespace {

namespace s = qv_testing::samples;

// Builds the corpus the mutator starts from: every sample event wrapped in an envelope, and each
// sample payload in three shapes (inside an ObservationRecorded envelope, inside an observation,
// and bare). Every seed is writer output that the readers accept before any edit, and two
// hand-written lenient forms follow.
std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const auto& e : s::events()) out.push_back(event::to_json(s::envelope(e)));
  for (const auto& p : s::payloads()) {
    out.push_back(event::to_json(s::envelope(event::ObservationRecorded{s::observation(p)})));
    out.push_back(model::to_json(s::observation(p)));
    out.push_back(model::to_json(p));
  }
  // Lenient but valid forms: tag last, positional arrays, whitespace, escapes.
  out.push_back(R"( [ "01960000-0000-7000-8000-000000000001" , "{01960000-0000-7000-8000-000000000002}",
    "0190A1B2C3D47E5F8A9B0C1D2E3F4A5B", "2025-03-04T07:06:07.5+02:00", 3,
    ["TimerStopped", "01960000-0000-7000-8000-0000000000a3", [1, 2000000000], null, -4] ] )");
  // An object-form envelope with its keys reversed, the tag last inside the event, an escaped
  // surrogate pair, a urn:uuid device id and an unknown trailing key.
  out.push_back(R"({"event":{"severity":{"warning":null},"description":"\u00e9\ud83d\ude00","category":"c","type":"IncidentCreated"},
    "schema_version":65535,"occurred_at":"2025-03-04T05:06:07.123456789Z","device_id":"urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
    "correlation_id":"01960000-0000-7000-8000-000000000002","event_id":"01960000-0000-7000-8000-000000000001","x":[{}]})");
  return out;
}

// Random text editor for the readers. A fixed seed makes the same 120,000 inputs come out on every
// run, so a failure can be replayed.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Applies one to four edits in a row, each working on the result of the one before.
  std::string mutate(std::string text) {
    const int rounds = pick(1, 4);
    for (int i = 0; i < rounds; ++i) apply(text);
    return text;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // at returns the index of an existing byte, or 0 for empty text, so callers that write there
  // check for empty first. gap returns an insertion point, which may be one past the end.
  std::size_t at(const std::string& t) { return t.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, t.size() - 1)(rng_); }
  std::size_t gap(const std::string& t) { return std::uniform_int_distribution<std::size_t>(0, t.size())(rng_); }

  // Fragments aimed at reader edge cases: structural characters, stray and control bytes, numbers
  // beyond the integer and float ranges, lone surrogate escapes, event tags and duration keys,
  // edge-case timestamps, and bracket runs 130 deep.
  std::string token() {
    static const std::vector<std::string> tokens = {
        "\"", "{", "}", "[", "]", ",", ":", "\\", "0", "-", "e", ".", "\n", std::string(1, '\0'), "\xFF", "\xC3",
        "\xEF\xBB\xBF", "null", "true", "false", "-1", "-0", "1e999", "1e-999", "18446744073709551616",
        "4294967296", "65536", "256", "\"\\ud800\"", "\"\\udc00\"", "\"\\u0000\"", "{}", "[]", "\"\"",
        R"("type":"TrackingStarted")", R"("type":"other")", R"("secs":1)", R"("nanos":1)", R"(,"x":1)",
        "\"Critical\"", "\"2016-12-31T23:59:60Z\"", "\"0000-01-01T00:00:00Z\"",
        std::string(130, '['), std::string(130, ']')};
    return tokens[std::uniform_int_distribution<std::size_t>(0, tokens.size() - 1)(rng_)];
  }

  // Boundaries of rough tokens: structural characters and the spans between them.
  std::vector<std::pair<std::size_t, std::size_t>> tokens_of(const std::string& t) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (i == t.size() || std::string_view("{}[],:").find(t[i]) != std::string_view::npos) {
        if (i > start) spans.emplace_back(start, i - start);
        if (i < t.size()) spans.emplace_back(i, 1);
        start = i + 1;
      }
    }
    return spans;
  }

  void apply(std::string& t) {
    switch (pick(0, 8)) {
      case 0:  // flip one bit
        if (!t.empty()) t[at(t)] ^= static_cast<char>(1 << pick(0, 7));
        break;
      case 1:  // replace a byte
        if (!t.empty()) t[at(t)] = static_cast<char>(pick(0, 255));
        break;
      case 2:  // insert bytes or a token
        t.insert(gap(t), pick(0, 1) ? token() : std::string(1, static_cast<char>(pick(0, 255))));
        break;
      case 3: {  // delete a span
        if (t.empty()) break;
        const std::size_t p = at(t);
        // erase and substr clamp their count at the end of the text, so near the end fewer bytes
        // than picked are removed or copied.
        t.erase(p, static_cast<std::size_t>(pick(1, 16)));
        break;
      }
      case 4:  // truncate
        t.resize(gap(t));
        break;
      case 5: {  // duplicate a span somewhere else
        if (t.empty()) break;
        const std::size_t p = at(t);
        const std::string span = t.substr(p, static_cast<std::size_t>(pick(1, 64)));
        t.insert(gap(t), span);
        break;
      }
      case 6: {  // swap two tokens
        auto spans = tokens_of(t);
        if (spans.size() < 2) break;
        auto a = spans[std::uniform_int_distribution<std::size_t>(0, spans.size() - 1)(rng_)];
        auto b = spans[std::uniform_int_distribution<std::size_t>(0, spans.size() - 1)(rng_)];
        // Sorting by start and refusing overlap also rejects drawing the same span twice. The
        // later span is replaced first, so the earlier span's offsets still hold when the two
        // lengths differ.
        if (a.first > b.first) std::swap(a, b);
        if (a.first + a.second > b.first) break;
        const std::string sa = t.substr(a.first, a.second), sb = t.substr(b.first, b.second);
        t.replace(b.first, b.second, sa);
        t.replace(a.first, a.second, sb);
        break;
      }
      case 7: {  // replace a token with another
        auto spans = tokens_of(t);
        if (spans.empty()) break;
        auto a = spans[std::uniform_int_distribution<std::size_t>(0, spans.size() - 1)(rng_)];
        t.replace(a.first, a.second, token());
        break;
      }
      default: {  // duplicate a whole member (key and value) to provoke repeated keys
        auto spans = tokens_of(t);
        if (spans.size() < 4) break;
        // Span i must be followed by a colon, so spans i, i+1 and i+2 are roughly the key, the
        // colon and the first token of the value. For {"a":1} with i=1 the result is
        // {"a":1,"a":1}. A value that is an object or array contributes only its opening bracket.
        const std::size_t i = std::uniform_int_distribution<std::size_t>(0, spans.size() - 3)(rng_);
        if (t[spans[i + 1].first] != ':') break;
        const std::size_t end = spans[i + 2].first + spans[i + 2].second;
        const std::string member = t.substr(spans[i].first, end - spans[i].first);
        t.insert(spans[i].first, member + ",");
        break;
      }
    }
  }

  std::mt19937_64 rng_;
};

// A refusal message counts as placed when it contains " at line " and, after the last such
// occurrence, " column ".
bool well_placed(const std::string& message) {
  const auto line = message.rfind(" at line ");
  return !message.empty() && line != std::string::npos && message.find(" column ", line) != std::string::npos;
}

TEST(ReaderMutation, MutatedInputsNeverCrashAndAlwaysExplain) {
  const auto base = seeds();
  Mutator mutator(20250304);
  constexpr int kInputs = 120'000;
  int accepted = 0;
  for (int i = 0; i < kInputs; ++i) {
    // Seeds are used in turn, so each one is mutated about 120,000 / base.size() times.
    const std::string& seed = base[static_cast<std::size_t>(i) % base.size()];
    const std::string input = mutator.mutate(seed);

    auto envelope = event::envelope_from_json(input);
    if (envelope) {
      ++accepted;
      // The rewrite is compared as a value, not as text, because lenient forms such as positional
      // arrays come back in the writer's own form.
      const std::string again = event::to_json(*envelope);
      auto reread = event::envelope_from_json(again);
      ASSERT_TRUE(reread) << again << "\n-> " << reread.error();
      ASSERT_EQ(*reread, *envelope) << input;
    } else {
      ASSERT_TRUE(well_placed(envelope.error().to_string())) << "'" << envelope.error().to_string() << "' for " << input;
    }

    auto observation = model::observation_from_json(input);
    if (observation) {
      ++accepted;
      auto reread = model::observation_from_json(model::to_json(*observation));
      ASSERT_TRUE(reread) << reread.error();
      ASSERT_EQ(*reread, *observation) << input;
    } else {
      ASSERT_TRUE(well_placed(observation.error().to_string())) << "'" << observation.error().to_string() << "' for " << input;
    }

    // Payload acceptances are checked the same way but are not counted.
    auto payload = model::observation_payload_from_json(input);
    if (payload) {
      auto reread = model::observation_payload_from_json(model::to_json(*payload));
      ASSERT_TRUE(reread) << reread.error();
      ASSERT_EQ(*reread, *payload) << input;
    } else {
      ASSERT_TRUE(well_placed(payload.error().to_string())) << "'" << payload.error().to_string() << "' for " << input;
    }
  }
  // Some mutations keep the input valid (an extra key, whitespace); most do not.
  EXPECT_GT(accepted, 0);
  // If every input were accepted, the edits would never have broken anything.
  EXPECT_LT(accepted, kInputs);
}

}  // namespace
}  // namespace qv_core
