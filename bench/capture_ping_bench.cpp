// capture_ping_bench: the IPC Ping round trip of the real quelvara-agentd
// while it captures and encodes 4K screenshots, beside the same Ping while
// the agent is idle; and the agent's resident memory over many captures.
//
//   capture_ping_bench [WINDOW_SECONDS]        (default 100)
//   capture_ping_bench --captures N            (memory over N captures)
//
// The agent runs as a process in a sandbox of its own (HOME, XDG folders,
// private D-Bus session with gnome-keyring) on a private 3840x2160 Xvfb
// showing a photo-like picture (so shots are the 350-420 KiB a user's screen
// gives, not the 30 KiB of a black one), registered with the fake Odoo
// server on 127.0.0.1, whose device policy asks for a screenshot every
// second of tracked time; the screenshot job then captures at each of its
// 30 s ticks. The pointer moves every 20 s, as at a screen someone works
// at. Pings go one after another over fresh connections, as the desktop
// sends them, with 1 ms between them:
//   - idle: signed out, nothing tracked, no collector running;
//   - tracking: signed in with a running timer, for WINDOW_SECONDS.
// A tracking sample counts as "during a capture" when it overlaps a
// screenshot job's run, as the agent itself reports it: each run ends with a
// CollectorExecuted event (its time and the run's duration), delivered to
// the fake server after the window. Target: the median and p99 during
// captures under 2x the idle ones.
// With --captures N the window lasts until the agent has taken N
// screenshots (about N x 30 s), with 20 ms between Pings; its resident
// memory (and the anonymous, file and shared parts of it) is read 15 s after
// each capture, between captures. Target: at most 40 MiB after 50 captures, flat over the last 25.
// Nothing is asserted.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.hpp"
#include "qv_core/time.hpp"
#include "qv_testing/display_servers.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/x11.hpp"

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
std::vector<Sample> ping_while(const qv_e2e::Sandbox& sandbox, More more, int* failed,
                               std::chrono::milliseconds pause = 1ms) {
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
    std::this_thread::sleep_for(pause);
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
// The reasons of the screenshot job's failed runs, with their counts.
std::map<std::string, int> capture_failures(const std::vector<nlohmann::json>& events) {
  std::map<std::string, int> out;
  for (const auto& e : events) {
    if (e.value("event_type", "") == "collector_failed") ++out[e["payload"].value("reason", "")];
  }
  return out;
}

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

// Resident memory of a process, in KiB, from /proc/<pid>/status.
struct Memory {
  long rss = 0, anon = 0, file = 0, shmem = 0;
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  auto field = [&](const char* name, long* out) {
    if (line.rfind(name, 0) == 0) *out = std::stol(line.substr(std::strlen(name)));
  };
  while (std::getline(in, line)) {
    field("VmRSS:", &m.rss);
    field("RssAnon:", &m.anon);
    field("RssFile:", &m.file);
    field("RssShmem:", &m.shmem);
  }
  return m;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Reads the agent's memory 15 s after each screenshot it takes.
class MemoryWatch {
 public:
  MemoryWatch(const qv_e2e::Sandbox& sandbox, pid_t agent) : sandbox_(sandbox), agent_(agent) {}

  // Called between Pings: looks at the screenshot count once a second.
  void poll() {
    const auto now = Steady::now();
    if (due_ && now >= *due_) {
      samples_.push_back({count_, memory_of(agent_)});
      due_.reset();
    }
    if (now < next_look_) return;
    next_look_ = now + 1s;
    auto health = sandbox_.request(R"({"type":"GetHealth"})");
    if (!health) return;
    const long count = health->value("screenshot_count", 0L);
    if (count > count_) {
      count_ = count;
      due_ = now + 15s;
      if (!started_) started_ = now;
      taken_at_.push_back(std::chrono::duration<double>(now - *started_).count());
    }
  }
  long captures() const { return count_; }
  bool sampled(long n) const { return !samples_.empty() && samples_.back().first >= n; }

  void print() const {
    std::printf("  agent memory 15 s after each capture (MiB): capture, seconds since the first, RSS, anon, file, "
                "shmem\n");
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      const auto& [n, m] = samples_[i];
      if (i < 3 || (n % 5) == 0 || i + 1 == samples_.size()) {
        const double at = n >= 1 && static_cast<std::size_t>(n) <= taken_at_.size() ? taken_at_[n - 1] : -1;
        std::printf("    %4ld %6.0f %7.1f %7.1f %7.1f %7.1f\n", n, at, mib(m.rss), mib(m.anon), mib(m.file),
                    mib(m.shmem));
      }
    }
    if (samples_.size() >= 2) {
      const std::size_t tail = std::min<std::size_t>(25, samples_.size());
      long lo = samples_[samples_.size() - tail].second.rss, hi = lo;
      for (std::size_t i = samples_.size() - tail; i < samples_.size(); ++i) {
        lo = std::min(lo, samples_[i].second.rss);
        hi = std::max(hi, samples_[i].second.rss);
      }
      std::printf("  after %ld captures: RSS %.1f MiB (target <= 40); over the last %zu: %.1f..%.1f MiB, spread %.1f MiB\n",
                  samples_.back().first, mib(samples_.back().second.rss), tail, mib(lo), mib(hi), mib(hi - lo));
    }
  }

 private:
  const qv_e2e::Sandbox& sandbox_;
  pid_t agent_;
  long count_ = 0;
  std::optional<Steady::time_point> due_;
  Steady::time_point next_look_{};
  std::vector<std::pair<long, Memory>> samples_;
  std::optional<Steady::time_point> started_;
  std::vector<double> taken_at_;  // seconds since the first capture was seen
};

}  // namespace

int main(int argc, char** argv) {
  long window_secs = 100;
  long captures = 0;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    const std::string arg = argv[i];
    if (arg == "--captures" && i + 1 < argc) {
      captures = std::strtol(argv[++i], &end, 10);
    } else {
      window_secs = std::strtol(argv[i], &end, 10);
    }
    if (end == nullptr || *end != '\0' || window_secs <= 0 || captures < 0) {
      std::fprintf(stderr, "usage: capture_ping_bench [WINDOW_SECONDS] | --captures N\n");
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
  if (!qv_testing::x11::paint_root(xvfb->display(), 3840, 2160, qv_testing::x11::photo_like(3840, 2160))) {
    std::fprintf(stderr, "capture_ping_bench: could not put a picture on the screen\n");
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
  MemoryWatch memory(*sandbox, agent->pid());
  // Someone works at the screen: input every 20 s, or the idle auto-pause
  // would stop the timer, and the screenshots with it, after 10 minutes.
  auto next_input = Steady::now();
  int moves = 0;
  auto keep_busy = [&] {
    if (Steady::now() < next_input) return;
    next_input = Steady::now() + 20s;
    ++moves;
    (void)qv_testing::x11::fake_motion(xvfb->display(), 100 + (moves % 7) * 50, 100 + (moves % 5) * 40);
  };
  // With --captures: until N screenshots were taken and read after (with
  // room for a few slow ticks), else the window.
  const auto until = captures > 0 ? Steady::now() + std::chrono::seconds(captures * 35 + 120)
                                  : Steady::now() + std::chrono::seconds(window_secs);
  const auto tracking = ping_while(
      *sandbox,
      [&](std::size_t) {
        keep_busy();
        memory.poll();
        if (captures > 0 && memory.sampled(captures)) return false;
        return Steady::now() < until;
      },
      &failed, captures > 0 ? 20ms : 1ms);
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
  const auto events = odoo->answered_events();
  const auto windows = capture_windows(events, &base64_kib);
  const auto failures = capture_failures(events);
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
  for (const auto& [reason, n] : failures) std::printf("  collector failures: %d x %s\n", n, reason.c_str());
  memory.print();
  if (failed) std::printf("  failed Pings: %d\n", failed);
  if (!drained) std::printf("  the outbox did not drain within 60 s: some capture runs may be missing\n");
  return 0;
}
