// Figures for the domain core: minting identifiers, and reading and writing a
// screenshot-sized ObservationRecorded envelope next to nlohmann's plain
// parse and dump of the same bytes. Prints figures only.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_core/event.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/observation.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps results alive so the optimiser cannot drop the measured work.
volatile std::size_t g_sink = 0;

template <typename F>
double best_ns_per_op(int reps, int rounds, F&& op) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < reps; ++i) op();
    const auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    best = std::min(best, ns / reps);
  }
  return best;
}

std::string base64(const std::vector<unsigned char>& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = in[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

int main() {
  using namespace qv_core;

  // ---- identifiers ----
  const double mint_ns = best_ns_per_op(1'000'000, 5, [] { g_sink = g_sink + Uuid::new_v7().bytes()[15]; });
  std::printf("mint one v7 identifier:            %8.1f ns\n", mint_ns);
  const auto probe = Uuid::new_v7();
  const double text_ns = best_ns_per_op(1'000'000, 5, [&] { g_sink = g_sink + probe.to_string().size(); });
  std::printf("identifier to text:                %8.1f ns\n", text_ns);
  const std::string probe_text = probe.to_string();
  const double parse_ns = best_ns_per_op(1'000'000, 5, [&] { g_sink = g_sink + Uuid::parse(probe_text)->bytes()[0]; });
  std::printf("identifier from text:              %8.1f ns\n", parse_ns);

  // ---- a screenshot envelope (~300 KB of Base64) ----
  std::vector<unsigned char> jpeg(225 * 1024);
  std::mt19937 rng(7);
  for (auto& b : jpeg) b = static_cast<unsigned char>(rng());
  const model::Observation obs{Uuid::new_v7(), Uuid::new_v7(), DeviceId::new_v7(), Timestamp::system_now(),
                               model::Screenshot{base64(jpeg), 1920, 1080, false}};
  const auto envelope =
      event::EventEnvelope::make(event::ObservationRecorded{obs}, DeviceId::new_v7(), Uuid::new_v7(),
                                 Timestamp::system_now());
  const std::string text = event::to_json(envelope);
  std::printf("envelope size:                     %8.1f KB\n", text.size() / 1024.0);

  const nlohmann::json plain = nlohmann::json::parse(text);
  // nlohmann keeps object keys sorted, so its dump has the same size but another key order.
  std::printf("nlohmann dump size:                %8.1f KB\n", plain.dump().size() / 1024.0);

  constexpr int kReps = 200;
  constexpr int kRounds = 7;
  const double write_ns = best_ns_per_op(kReps, kRounds, [&] { g_sink = g_sink + event::to_json(envelope).size(); });
  const double dump_ns = best_ns_per_op(kReps, kRounds, [&] { g_sink = g_sink + plain.dump().size(); });
  const double read_ns = best_ns_per_op(kReps, kRounds, [&] {
    auto r = event::envelope_from_json(text);
    g_sink = g_sink + (r ? 1 : 0);
  });
  const double nl_parse_ns =
      best_ns_per_op(kReps, kRounds, [&] { g_sink = g_sink + nlohmann::json::parse(text).size(); });

  const double mb = text.size() / (1024.0 * 1024.0);
  std::printf("write envelope (qv_core):          %8.1f us  (%7.1f MB/s)\n", write_ns / 1e3, mb / (write_ns / 1e9));
  std::printf("dump same value (nlohmann):        %8.1f us  (%7.1f MB/s)\n", dump_ns / 1e3, mb / (dump_ns / 1e9));
  std::printf("strict read envelope (qv_core):    %8.1f us  (%7.1f MB/s)\n", read_ns / 1e3, mb / (read_ns / 1e9));
  std::printf("plain parse same bytes (nlohmann): %8.1f us  (%7.1f MB/s)\n", nl_parse_ns / 1e3,
              mb / (nl_parse_ns / 1e9));
  std::printf("write / dump ratio:                %8.2f   (target <= 1.50)\n", write_ns / dump_ns);
  std::printf("read / parse ratio:                %8.2f   (target <= 2.00)\n", read_ns / nl_parse_ns);

  // ---- a small envelope, the common case ----
  const auto small = event::EventEnvelope::make(event::TimerStarted{TimeEntryId::new_v7(), 42, std::nullopt},
                                                DeviceId::new_v7(), Uuid::new_v7(), Timestamp::system_now());
  const std::string small_text = event::to_json(small);
  const nlohmann::json small_plain = nlohmann::json::parse(small_text);
  const double sw = best_ns_per_op(100'000, 5, [&] { g_sink = g_sink + event::to_json(small).size(); });
  const double sd = best_ns_per_op(100'000, 5, [&] { g_sink = g_sink + small_plain.dump().size(); });
  const double sr = best_ns_per_op(100'000, 5, [&] { g_sink = g_sink + (event::envelope_from_json(small_text) ? 1 : 0); });
  const double sp = best_ns_per_op(100'000, 5, [&] { g_sink = g_sink + nlohmann::json::parse(small_text).size(); });
  std::printf("small envelope (%zu bytes): write %.0f ns, dump %.0f ns, read %.0f ns, parse %.0f ns\n",
              small_text.size(), sw, sd, sr, sp);
  return 0;
}
