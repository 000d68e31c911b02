// capture_ping_bench: the IPC Ping round trip of the real quelvara-agentd
// while it captures and encodes 4K screenshots, beside the same Ping while
// the agent is idle.
//
//   capture_ping_bench [WINDOW_SECONDS]   (default 100)
//
// The agent runs as a process in a sandbox of its own (HOME, XDG folders,
// private D-Bus session with gnome-keyring) on a private 3840x2160 Xvfb,
// registered with the fake Odoo server on 127.0.0.1, whose device policy asks
// for a screenshot every second of tracked time; the screenshot job then
// captures at each of its 30 s ticks. Pings go one after another over fresh
// connections, as the desktop sends them, with 1 ms between them:
//   - idle: signed out, nothing tracked, no collector running;
//   - tracking: signed in with a running timer, for WINDOW_SECONDS.
// A tracking sample counts as "during a capture" when it overlaps a
// screenshot job's run, as the agent itself reports it: each run ends with a
// CollectorExecuted event (its time and the run's duration), delivered to
// the fake server after the window. Target: the median and p99 during
// captures under 2x the idle ones. Nothing is asserted.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.hpp"
#include "qv_core/time.hpp"
#include "qv_testing/display_servers.hpp"
#include "qv_testing/process.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr const char* kApiKey = "capture-bench-api-key";

struct Sample {
  double wall_start_ms = 0;  // since the epoch
  double rtt_ms = 0;
};

struct Window {
  double start_ms = 0;  // since the epoch
  double end_ms = 0;
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double wall_now_ms() {
  return std::chrono::duration<double, std::milli>(Wall::now().time_since_epoch()).count();
}

// Pings until `more` says stop; a failed Ping is counted, not sampled.
template <typename More>
std::vector<Sample> ping_while(const qv_e2e::Sandbox& sandbox, More more, int* failed) {
  std::vector<Sample> out;
  while (more(out.size())) {
    Sample s;
    s.wall_start_ms = wall_now_ms();
    const auto t0 = Steady::now();
    auto reply = sandbox.request(R"({"type":"Ping"})");
    s.rtt_ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    if (reply && reply->value("type", "") == "Pong") {
      out.push_back(s);
    } else {
      ++*failed;
    }
    std::this_thread::sleep_for(1ms);
  }
  return out;
}

struct Figures {
  std::size_t n = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

Figures figures(std::vector<double> v) {
  Figures f;
  f.n = v.size();
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  f.p50 = at(0.50);
  f.p90 = at(0.90);
  f.p99 = at(0.99);
  f.max = v.back();
  return f;
}

void print_row(const char* label, const Figures& f) {
  std::printf("  %-34s %7zu %9.3f %9.3f %9.3f %9.3f\n", label, f.n, f.p50, f.p90, f.p99, f.max);
}

// The screenshot job's runs, from the events the agent delivered: the
// collector that recorded screenshot observations, and each of its
// CollectorExecuted events (end time and duration).
std::vector<Window> capture_windows(const std::vector<nlohmann::json>& events, std::vector<double>* base64_kib) {
  std::string screenshot_collector;
  for (const auto& e : events) {
    if (e.value("event_type", "") != "observation_recorded") continue;
    const auto& observation = e["payload"]["observation"];
    if (observation["payload"].value("type", "") == "screenshot") {
      screenshot_collector = observation.value("collector_id", "");
      base64_kib->push_back(static_cast<double>(observation["payload"].value("image_base64", "").size()) / 1024.0);
    }
  }
  std::vector<Window> out;
  if (screenshot_collector.empty()) return out;
  for (const auto& e : events) {
    if (e.value("event_type", "") != "collector_executed") continue;
    const auto& payload = e["payload"];
    if (payload.value("collector_id", "") != screenshot_collector) continue;
    const auto end = qv_core::Timestamp::parse_rfc3339(e.value("event_timestamp", ""));
    if (!end) continue;
    const auto& d = payload["duration"];
    const double took_ms = d.value("secs", 0.0) * 1000.0 + d.value("nanos", 0.0) / 1e6;
    const double end_ms = static_cast<double>(end->to_epoch_millis());
    out.push_back({end_ms - took_ms, end_ms});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long window_secs = 100;
  if (argc > 1) {
    char* end = nullptr;
    window_secs = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || window_secs <= 0) {
      std::fprintf(stderr, "usage: capture_ping_bench [WINDOW_SECONDS]\n");
      return 2;
    }
  }
  const std::string load_before = load_average();

  qv_testing::TempDir dir("qv-capture-bench");
  auto xvfb = qv_testing::display::Xvfb::start(dir.path(), 3840, 2160);
  if (!xvfb) {
    std::fprintf(stderr, "capture_ping_bench: could not start Xvfb at 3840x2160\n");
    return 1;
  }
  auto sandbox = qv_e2e::Sandbox::create();
  if (!sandbox) {
    std::fprintf(stderr, "capture_ping_bench: could not start a private keyring (is gnome-keyring installed?)\n");
    return 1;
  }
  auto odoo = qv_e2e::FakeOdoo::start(kApiKey, sandbox->root());
  if (!odoo) {
    std::fprintf(stderr, "capture_ping_bench: could not start fake_odoo\n");
    return 1;
  }
  const nlohmann::json policy = {
      {"endpoint", "config"},
      {"status", 200},
      {"body", R"({"screenshot_interval_seconds":1,"idle_threshold_seconds":300})"}};
  if (!odoo->control_post("/set_reply", policy.dump())) {
    std::fprintf(stderr, "capture_ping_bench: the fake server refused the device policy\n");
    return 1;
  }
  sandbox->set_env("DISPLAY", xvfb->display());
  sandbox->set_env("WAYLAND_DISPLAY", std::nullopt);
  sandbox->set_env("XDG_SESSION_TYPE", std::nullopt);
  sandbox->set_env("QUELVARA_ODOO_BASE_URL", odoo->base_url());
  sandbox->set_env("QUELVARA_ODOO_API_KEY", kApiKey);

  std::string why;
  auto agent = sandbox->start_serving_agent(&why);
  if (!agent) {
    std::fprintf(stderr, "capture_ping_bench: the agent did not start: %s\n", why.c_str());
    return 1;
  }

  int failed = 0;
  std::this_thread::sleep_for(1s);
  const auto idle = ping_while(*sandbox, [](std::size_t n) { return n < 3000; }, &failed);

  auto ask = [&](const char* request) {
    auto reply = sandbox->request(request);
    return reply ? reply->dump() : "<" + reply.error() + ">";
  };
  // A timer delivered to Odoo needs a project.
  for (const char* request : {R"({"type":"Login","identifier":"bench","secret":"bench-secret"})",
                              R"({"type":"SetActiveProject","project_id":7,"task_id":3})",
                              R"({"type":"StartTimer","note":null})"}) {
    const auto reply = ask(request);
    if (reply.find(R"("type":"Error")") != std::string::npos || reply.front() == '<') {
      std::fprintf(stderr, "capture_ping_bench: %s gave %s\n", request, reply.c_str());
      return 1;
    }
  }
  const auto until = Steady::now() + std::chrono::seconds(window_secs);
  const auto tracking = ping_while(*sandbox, [&](std::size_t) { return Steady::now() < until; }, &failed);
  (void)ask(R"({"type":"StopTimer"})");

  // Every event delivered, so the screenshot job's runs are known.
  const bool drained = qv_e2e::eventually(
      [&] {
        (void)sandbox->request(R"({"type":"TriggerSync"})");
        auto health = sandbox->request(R"({"type":"GetHealth"})");
        return health && health->value("pending_sync_entries", -1) == 0;
      },
      60s, 500ms);
  std::vector<double> base64_kib;
  const auto windows = capture_windows(odoo->answered_events(), &base64_kib);
  agent->signal(SIGTERM);
  (void)agent->wait(30s);
  const std::string load_after = load_average();

  std::vector<double> idle_ms, during_ms, between_ms;
  for (const auto& s : idle) idle_ms.push_back(s.rtt_ms);
  for (const auto& s : tracking) {
    const double end = s.wall_start_ms + s.rtt_ms;
    const bool overlaps = std::any_of(windows.begin(), windows.end(),
                                      [&](const Window& w) { return s.wall_start_ms < w.end_ms && end > w.start_ms; });
    (overlaps ? during_ms : between_ms).push_back(s.rtt_ms);
  }
  std::vector<double> capture_ms;
  for (const auto& w : windows) capture_ms.push_back(w.end_ms - w.start_ms);
  const Figures i = figures(idle_ms), d = figures(during_ms), b = figures(between_ms), c = figures(capture_ms),
                k = figures(base64_kib);

  std::printf("quelvara-agentd, IPC Ping round trip (fresh connection each, ms) on a 3840x2160 Xvfb\n");
  std::printf("  load average before: %s   after: %s\n", load_before.c_str(), load_after.c_str());
  std::printf("  %-34s %7s %9s %9s %9s %9s\n", "", "n", "p50", "p90", "p99", "max");
  print_row("idle (signed out, not tracking)", i);
  print_row("tracking, between captures", b);
  print_row("tracking, during a 4K capture", d);
  print_row("screenshot job runs (ms each)", c);
  print_row("screenshot Base64 (KiB each)", k);
  if (i.p50 > 0 && b.p50 > 0 && d.n > 0) {
    std::printf("  during a capture / idle:                    p50 %.2fx   p99 %.2fx   (target < 2x)\n", d.p50 / i.p50,
                d.p99 / i.p99);
    // The same window and so the same machine load: the steadier comparison
    // on a busy machine.
    std::printf("  during a capture / tracking between them:   p50 %.2fx   p99 %.2fx\n", d.p50 / b.p50, d.p99 / b.p99);
  } else {
    std::printf("  no Ping overlapped a capture: %zu screenshot job runs seen\n", windows.size());
  }
  if (failed) std::printf("  failed Pings: %d\n", failed);
  if (!drained) std::printf("  the outbox did not drain within 60 s: some capture runs may be missing\n");
  return 0;
}
