// agent_bench: the real quelvara-agentd as a process, in a sandbox of its own
// (HOME, XDG folders, TMPDIR, private D-Bus session with gnome-keyring).
//
//   agent_bench [IDLE_SECONDS]   (default 60)
//
// Prints, with the machine's load beside them: time from start to the first
// Pong (first start on a fresh account, then the median of five starts with
// everything in place) beside the load floor (an empty program linked like
// the agent, libcurl included, exec to exit) and the difference, the agent's
// own start-up work, by the clock and in CPU time; resident memory after start-up and after 10,000 and
// 20,000 IPC requests, each beside the agent's own memory (private pages and
// anonymous pages, from /proc/PID/smaps_rollup: most of the resident size is
// shared library pages); signed in with the timer stopped, the CPU time used
// over IDLE_SECONDS (a share of one core) and the wake-ups per second (every
// thread's voluntary context switches: each is one sleep that a wake-up
// ended), with the threads that woke; the time from SIGTERM to the process's
// exit; the median round trip of a Ping and of a StartTimer+StopTimer pair,
// and the SQLite commits each state-changing request costs (commit frames of
// the write-ahead log). Targets: first Pong < 40 ms on a usual start with a
// local keyring and the agent's own start-up work <= 25 ms, both on a quiet
// machine; idle wake-ups < 0.1 per second, idle CPU < 0.1% of a core, no
// growth over the requests, one commit per state-changing request.
// Nothing is asserted. The agent runs with its sync transport offline (an
// unreadable config.toml), so nothing but the requests writes to the
// database while they are counted.

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_harness.hpp"
#include "rounds.hpp"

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

// The process's own memory, in KiB, from /proc/PID/smaps_rollup: pages no
// other process maps (Private_Clean + Private_Dirty) and anonymous pages
// (heap, stacks, anonymous mappings); shared library pages are in neither.
struct OwnMemory {
  long private_kib = 0;
  long anonymous_kib = 0;
};

OwnMemory own_memory(pid_t pid) {
  OwnMemory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  auto field = [](const std::string& line, std::string_view key) -> long {
    if (line.rfind(key, 0) != 0) return -1;
    return std::strtol(line.c_str() + key.size(), nullptr, 10);
  };
  for (std::string line; std::getline(in, line);) {
    if (const long v = field(line, "Private_Clean:"); v >= 0) m.private_kib += v;
    if (const long v = field(line, "Private_Dirty:"); v >= 0) m.private_kib += v;
    if (const long v = field(line, "Anonymous:"); v >= 0) m.anonymous_kib = v;
  }
  return m;
}

// Voluntary context switches of each thread, by "tid name": a thread that
// sleeps and is woken again counts one.
std::map<std::string, long> voluntary_switches(pid_t pid) {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(t.path() / "status");
    std::string name;
    long switches = -1;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:", 0) == 0) {
        const auto at = line.find_first_not_of(" \t", 5);
        name = at == std::string::npos ? "" : line.substr(at);
      }
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::strtol(line.c_str() + 24, nullptr, 10);
    }
    if (switches >= 0) out[t.path().filename().string() + " " + name] = switches;
  }
  return out;
}

// One run of the empty program linked like the agent (libcurl included):
// exec to exit, and the CPU time it used, in milliseconds; zeros when it
// could not be started.
struct FloorRun {
  double wall_ms = 0;
  double cpu_ms = 0;
};

FloorRun load_floor() {
  const char* argv[] = {QV_LOAD_FLOOR_PATH, nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  FloorRun run;
  run.wall_ms = ms_since(t0);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  run.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  return run;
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
  // CPU time of the agent's threads when its first Pong has come: a figure
  // a busy machine disturbs far less than the wall time.
  double cpu_at_pong_ms = 0;
};

Started start(qv_e2e::Sandbox& sandbox) {
  Started s;
  const auto t0 = Clock::now();
  s.agent = sandbox.start_agent();
  if (!s.agent) return s;
  const bool ok = qv_e2e::eventually([&] { return sandbox.ping() || !s.agent->running(); }, 30s, 0ms);
  s.first_pong_ms = ms_since(t0);
  s.cpu_at_pong_ms = static_cast<double>(cpu_ns(s.agent->pid())) / 1e6;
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
  const std::string load_before = qv_bench::load_average();

  // A first start mints the device id and the storage key and creates the
  // database; it is stopped again and the figures below are of usual starts.
  auto fresh = start(*sandbox);
  if (!fresh.agent) return 1;
  // Stopped once it has finished starting: a signal before that ends it at
  // once, without the orderly stop this measures.
  (void)sandbox->request(R"({"type":"WhoAmI"})");
  const double fresh_stop_ms = stop(*fresh.agent);

  // Each usual start comes right after two runs of the load floor, so both
  // see the same machine; the agent's own start-up work is its first Pong
  // minus the lower floor of its round.
  constexpr int kUsualStarts = 5;
  std::vector<double> usual_pongs;
  std::vector<double> floors;
  std::vector<double> floor_cpus;
  std::vector<double> own_work;
  std::vector<double> pong_cpus;
  std::vector<double> own_cpu;
  Started s;
  for (int i = 0; i < kUsualStarts; ++i) {
    if (s.agent) stop(*s.agent);
    const FloorRun floor_a = load_floor();
    const FloorRun floor_b = load_floor();
    floors.insert(floors.end(), {floor_a.wall_ms, floor_b.wall_ms});
    floor_cpus.insert(floor_cpus.end(), {floor_a.cpu_ms, floor_b.cpu_ms});
    s = start(*sandbox);
    if (!s.agent) return 1;
    usual_pongs.push_back(s.first_pong_ms);
    own_work.push_back(s.first_pong_ms - std::min(floor_a.wall_ms, floor_b.wall_ms));
    pong_cpus.push_back(s.cpu_at_pong_ms);
    own_cpu.push_back(s.cpu_at_pong_ms - std::min(floor_a.cpu_ms, floor_b.cpu_ms));
    // The next start only once this one has finished starting.
    (void)sandbox->request(R"({"type":"WhoAmI"})");
  }
  const double floor_ms = median(floors);
  const pid_t pid = s.agent->pid();
  const long rss_started = rss_kib(pid);
  const OwnMemory own_started = own_memory(pid);
  std::this_thread::sleep_for(1s);
  const long rss_settled = rss_kib(pid);
  const OwnMemory own_settled = own_memory(pid);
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
  const OwnMemory own_10k = own_memory(pid);
  const double second_10k_ms = burst(10'000);
  const long rss_20k = rss_kib(pid);
  const OwnMemory own_20k = own_memory(pid);

  // Idle as a user leaves it: signed in, the timer stopped (so tracking too).
  (void)sandbox->request(R"({"type":"Login","identifier":"bench","secret":"pw"})");
  std::this_thread::sleep_for(1s);
  const auto cpu0 = cpu_ns(pid);
  const auto switches0 = voluntary_switches(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
  const auto switches1 = voluntary_switches(pid);
  const double window_s = ms_since(t0) / 1000.0;
  const double idle_cpu_ms = static_cast<double>(cpu_ns(pid) - cpu0) / 1e6;
  const double idle_share = idle_cpu_ms / 1000.0 / window_s * 100.0;
  long wakeups = 0;
  std::string woke;
  for (const auto& [thread, after] : switches1) {
    auto before = switches0.find(thread);
    const long n = after - (before == switches0.end() ? 0 : before->second);
    wakeups += n;
    if (n > 0) woke += "  [" + thread + "] " + std::to_string(n);
  }

  // Signed in: Ping and StartTimer+StopTimer round trips, and the commits.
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
  const std::string load_after = qv_bench::load_average();

  auto mib = [](long kib) { return kib / 1024.0; };
  std::printf("quelvara-agentd (%d threads after start-up); load average before: %s; after: %s\n", threads,
              load_before.c_str(), load_after.c_str());
  std::printf("  first Pong, first start (new key, new database): %8.1f ms\n", fresh.first_pong_ms);
  std::printf("  first Pong, usual start, median of %d:            %8.1f ms   (target < 40 ms; best %.1f ms)\n",
              kUsualStarts, median(usual_pongs), *std::min_element(usual_pongs.begin(), usual_pongs.end()));
  std::printf("    loading the agent's libraries alone:           %8.1f ms   (an empty program linked like it, "
              "libcurl included, exec to exit, median of %d, beside the starts)\n",
              floor_ms, kUsualStarts * 2);
  std::printf("    the agent's own start-up work:                 %8.1f ms   (first Pong minus the floor of its round, "
              "median of %d; target <= 25 ms on a quiet machine; best %.1f ms)\n",
              median(own_work), kUsualStarts, *std::min_element(own_work.begin(), own_work.end()));
  std::printf("    CPU time up to it:                             %8.1f ms   (the floor's %.1f ms; the agent's own "
              "%.1f ms, median of %d)\n",
              median(pong_cpus), median(floor_cpus), median(own_cpu), kUsualStarts);
  std::printf("  memory (MiB):                          resident   private anonymous\n");
  std::printf("    at the first Pong:                   %8.1f  %8.1f  %8.1f\n", mib(rss_started),
              mib(own_started.private_kib), mib(own_started.anonymous_kib));
  std::printf("    1 s after start-up:                  %8.1f  %8.1f  %8.1f\n", mib(rss_settled),
              mib(own_settled.private_kib), mib(own_settled.anonymous_kib));
  std::printf("    after 10,000 requests:               %8.1f  %8.1f  %8.1f\n", mib(rss_10k),
              mib(own_10k.private_kib), mib(own_10k.anonymous_kib));
  std::printf("    after 20,000 requests:               %8.1f  %8.1f  %8.1f   (private growth %+ld KiB over the "
              "second 10,000)\n",
              mib(rss_20k), mib(own_20k.private_kib), mib(own_20k.anonymous_kib),
              own_20k.private_kib - own_10k.private_kib);
  std::printf("  10,000 requests (Ping/GetHealth):                %8.1f ms   (%.0f per second)\n", first_10k_ms,
              10'000 / (first_10k_ms / 1000.0));
  std::printf("  10,000 more requests:                            %8.1f ms\n", second_10k_ms);
  std::printf("  idle for %.1f s, signed in, timer stopped:\n", window_s);
  std::printf("    wake-ups:                                      %8.3f per second   (%ld; target < 0.1 per second)\n",
              static_cast<double>(wakeups) / window_s, wakeups);
  std::printf("    threads that woke:%s\n", woke.empty() ? "  none" : woke.c_str());
  std::printf("    CPU:                                           %8.2f ms   = %.4f%% of one core (target < 0.1%%)\n",
              idle_cpu_ms, idle_share);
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
