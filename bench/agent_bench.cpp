// agent_bench: the real quelvara-agentd as a process, in a sandbox of its own
// (HOME, XDG folders, TMPDIR, private D-Bus session with gnome-keyring).
//
//   agent_bench [IDLE_SECONDS]   (default 60)
//
// Prints: time from start to the first Pong (first start on a fresh account,
// then a start with everything in place), resident memory after start-up and
// after 10,000 and 20,000 IPC requests, CPU time used while idle (not
// tracking) over IDLE_SECONDS, scaled to a share of one core, and the time
// from SIGTERM to the process's exit. Targets: first Pong < 150 ms with a
// local keyring, resident memory < 20 MiB, idle CPU < 0.1% of a core, no
// growth over the requests. Nothing is asserted.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent_harness.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// VmRSS of the process in KiB (0 when unreadable).
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

int thread_count(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) ++n;
  return n;
}

// CPU time of every thread of the process, in nanoseconds (schedstat's first
// field: time spent on the CPU), precise where /proc/PID/stat counts ticks.
unsigned long long cpu_ns(pid_t pid) {
  unsigned long long total = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    unsigned long long on_cpu = 0;
    if (in >> on_cpu) total += on_cpu;
  }
  return total;
}

struct Started {
  std::unique_ptr<qv_e2e::Process> agent;
  double first_pong_ms = 0;
};

Started start(qv_e2e::Sandbox& sandbox) {
  Started s;
  const auto t0 = Clock::now();
  s.agent = sandbox.start_agent();
  if (!s.agent) return s;
  const bool ok = qv_e2e::eventually([&] { return sandbox.ping() || !s.agent->running(); }, 30s, 0ms);
  s.first_pong_ms = ms_since(t0);
  if (!ok || !s.agent->running()) {
    std::fprintf(stderr, "agent_bench: the agent did not answer: %s\n", s.agent->stderr_text().c_str());
    s.agent.reset();
  }
  return s;
}

double stop(qv_e2e::Process& agent) {
  const auto t0 = Clock::now();
  agent.signal(SIGTERM);
  const auto status = agent.wait(120s);
  const double ms = ms_since(t0);
  if (!status || *status != 0) std::fprintf(stderr, "agent_bench: unexpected end of the agent\n");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  long idle_secs = 60;
  if (argc > 1) {
    char* end = nullptr;
    idle_secs = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || idle_secs <= 0) {
      std::fprintf(stderr, "usage: agent_bench [IDLE_SECONDS]\n");
      return 2;
    }
  }

  auto sandbox = qv_e2e::Sandbox::create();
  if (!sandbox) {
    std::fprintf(stderr, "agent_bench: could not start a private keyring (is gnome-keyring installed?)\n");
    return 1;
  }

  // A first start mints the device id and the storage key and creates the
  // database; it is stopped again and the figures below are of a usual start.
  auto fresh = start(*sandbox);
  if (!fresh.agent) return 1;
  const double fresh_stop_ms = stop(*fresh.agent);

  auto s = start(*sandbox);
  if (!s.agent) return 1;
  const pid_t pid = s.agent->pid();
  const long rss_started = rss_kib(pid);
  std::this_thread::sleep_for(1s);
  const long rss_settled = rss_kib(pid);
  const int threads = thread_count(pid);

  // Requests over fresh connections, as the desktop sends them: half Ping,
  // half GetHealth (which reads the database).
  auto burst = [&](int n) {
    int failed = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto r = sandbox->request(i % 2 == 0 ? R"({"type":"Ping"})" : R"({"type":"GetHealth"})");
      if (!r) ++failed;
    }
    const double ms = ms_since(t0);
    if (failed) std::fprintf(stderr, "agent_bench: %d requests failed\n", failed);
    return ms;
  };
  const double first_10k_ms = burst(10'000);
  const long rss_10k = rss_kib(pid);
  const double second_10k_ms = burst(10'000);
  const long rss_20k = rss_kib(pid);

  // Idle: nobody signed in, nothing tracked.
  std::this_thread::sleep_for(1s);
  const auto cpu0 = cpu_ns(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
  const double window_s = ms_since(t0) / 1000.0;
  const double idle_cpu_ms = static_cast<double>(cpu_ns(pid) - cpu0) / 1e6;
  const double idle_share = idle_cpu_ms / 1000.0 / window_s * 100.0;

  const double stop_ms = stop(*s.agent);

  std::printf("quelvara-agentd (%d threads after start-up)\n", threads);
  std::printf("  first Pong, first start (new key, new database): %8.1f ms   (target < 150 ms)\n",
              fresh.first_pong_ms);
  std::printf("  first Pong, usual start:                         %8.1f ms   (target < 150 ms)\n", s.first_pong_ms);
  std::printf("  resident memory at the first Pong:               %8.1f MiB\n", rss_started / 1024.0);
  std::printf("  resident memory 1 s after start-up:              %8.1f MiB  (target < 20 MiB)\n",
              rss_settled / 1024.0);
  std::printf("  10,000 requests (Ping/GetHealth):                %8.1f ms   (%.0f per second)\n", first_10k_ms,
              10'000 / (first_10k_ms / 1000.0));
  std::printf("  resident memory after 10,000 requests:           %8.1f MiB\n", rss_10k / 1024.0);
  std::printf("  10,000 more requests:                            %8.1f ms\n", second_10k_ms);
  std::printf("  resident memory after 20,000 requests:           %8.1f MiB  (growth %+ld KiB over the second 10,000)\n",
              rss_20k / 1024.0, rss_20k - rss_10k);
  std::printf("  CPU while idle for %.1f s:                       %8.2f ms   = %.4f%% of one core (target < 0.1%%)\n",
              window_s, idle_cpu_ms, idle_share);
  std::printf("  SIGTERM to exit:                                 %8.1f ms   (first start's: %.1f ms)\n", stop_ms,
              fresh_stop_ms);
  return 0;
}
