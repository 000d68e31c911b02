// agent_bench: the real quelvara-agentd as a process, in a sandbox of its own
// (HOME, XDG folders, TMPDIR, private D-Bus session with gnome-keyring).
//
//   agent_bench [IDLE_SECONDS]   (default 60)
//
// Prints: time from start to the first Pong (first start on a fresh account,
// then a start with everything in place), resident memory after start-up and
// after 10,000 and 20,000 IPC requests, CPU time used while idle (not
// tracking) over IDLE_SECONDS, scaled to a share of one core, and the time
// from SIGTERM to the process's exit; then, signed in, the median round trip
// of a Ping and of a StartTimer+StopTimer pair, and the SQLite commits each
// state-changing request costs (commit frames of the write-ahead log).
// Targets: first Pong < 150 ms with a local keyring, resident memory < 20 MiB,
// idle CPU < 0.1% of a core, no growth over the requests, one commit per
// state-changing request. Nothing is asserted. The agent runs with its sync
// transport offline (an unreadable config.toml), so nothing but the requests
// writes to the database while they are counted.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// Commit frames in the write-ahead log that belong to its current run (their
// salts match the header's); -1 when the file cannot be read.
long wal_commits(const fs::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  if (!in) return -1;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
  };
  if (bytes.size() < 32) return 0;
  const std::uint32_t page = u32(8), salt1 = u32(16), salt2 = u32(20);
  long commits = 0;
  for (std::size_t at = 32; at + 24 + page <= bytes.size(); at += 24 + page) {
    if (u32(at + 8) != salt1 || u32(at + 12) != salt2) break;
    if (u32(at + 4) != 0) ++commits;
  }
  return commits;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

  fs::create_directories(sandbox->config_dir());
  std::ofstream(sandbox->config_dir() / "config.toml") << "[odoo]\nbase_url = \"unterminated\n";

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

  // Signed in: Ping and StartTimer+StopTimer round trips, and the commits.
  (void)sandbox->request(R"({"type":"Login","identifier":"bench","secret":"pw"})");
  std::vector<double> pings;
  for (int i = 0; i < 1'000; ++i) {
    const auto p0 = Clock::now();
    (void)sandbox->request(R"({"type":"Ping"})");
    pings.push_back(ms_since(p0));
  }
  const fs::path wal = sandbox->data_dir() / "quelvara.db-wal";
  constexpr int kPairs = 50;
  const long commits_before = wal_commits(wal);
  std::vector<double> pairs;
  int refused = 0;
  for (int i = 0; i < kPairs; ++i) {
    const auto p0 = Clock::now();
    auto started = sandbox->request(R"({"type":"StartTimer","note":null})");
    auto stopped = sandbox->request(R"({"type":"StopTimer"})");
    pairs.push_back(ms_since(p0));
    if (!started || started->value("type", "") != "Ack" || !stopped || stopped->value("type", "") != "Ack") ++refused;
  }
  const long commits_after = wal_commits(wal);
  if (refused) std::fprintf(stderr, "agent_bench: %d timer pairs were not acknowledged\n", refused);
  const bool counted = commits_before >= 0 && commits_after >= commits_before;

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
  std::printf("  Ping round trip, median of 1,000:                %8.3f ms\n", median(pings));
  std::printf("  StartTimer+StopTimer round trip, median of %d:   %8.3f ms\n", kPairs, median(pairs));
  if (counted) {
    std::printf("  SQLite commits per state-changing request:       %8.2f      (%ld over %d requests; target 1)\n",
                static_cast<double>(commits_after - commits_before) / (2.0 * kPairs), commits_after - commits_before,
                2 * kPairs);
  } else {
    std::printf("  SQLite commits per state-changing request:       not counted (the log was checkpointed meanwhile)\n");
  }
  std::printf("  SIGTERM to exit:                                 %8.1f ms   (first start's: %.1f ms)\n", stop_ms,
              fresh_stop_ms);
  return 0;
}
