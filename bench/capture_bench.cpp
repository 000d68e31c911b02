// capture_bench: the screenshot path as the agent runs it, against a private
// Xvfb showing a photo-like picture.
//
//   capture_bench [CAPTURES] [--huge]     (default 15 captures per row)
//
// 3840x2160, for each fidelity:
//   - pipeline alone: the picture, already in memory, to a Base64 JPEG;
//   - capture + pipeline, kept: the screenshot collector on its probe thread
//     with the agent's screen-capture probe, which keeps its X connection and
//     one shared-memory segment from one capture to the next and reads the
//     screen a strip at a time straight into the pipeline;
//   - capture + pipeline, fresh: the same with a new connection and segment
//     for every capture, as each screenshot used to cost.
// Each row: median wall time, CPU of this process and of the X server per
// capture (from /proc, in clock ticks), and the peak memory the captures
// added to this process. Target: kept / alone at most 1.5x.
// --huge adds a 16000x16000 screen: the peak memory one capture adds,
// beside the size of its output (target: a few times the output).
// Nothing is asserted.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qv_collectors/screenshot.hpp"
#include "qv_core/memory.hpp"
#include "qv_imaging/pipeline.hpp"
#include "qv_platform/screen_capture.hpp"
#include "qv_testing/display_servers.hpp"
#include "qv_testing/runner.hpp"
#include "qv_testing/x11.hpp"
#include "rounds.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qv_collectors::ScreenshotFidelity;
using qv_collectors::screenshot::ScreenshotCollector;

// utime + stime of a process, in ms.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Row {
  double wall_ms = 0;        // median per capture
  double own_cpu_ms = 0;     // per capture
  double server_cpu_ms = 0;  // per capture
  double peak_added_mib = 0;
  double base64_kib = 0;
  int failures = 0;
};

// Runs `once` n times; `once` returns the Base64 size, 0 on failure.
// warm: one capture first, outside the figures (first-touch pages, the
// connection, the segment).
template <typename Once>
Row measure(int n, pid_t server, Once once, bool warm = true) {
  if (warm) (void)once();
  reset_peak();
  const long before = status_kib("VmRSS:");
  const double own0 = cpu_ms(::getpid()), server0 = cpu_ms(server);
  std::vector<double> wall;
  Row row;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    const std::size_t size = once();
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (size == 0) ++row.failures;
    row.base64_kib = static_cast<double>(size) / 1024.0;
  }
  row.wall_ms = median(wall);
  row.own_cpu_ms = (cpu_ms(::getpid()) - own0) / n;
  row.server_cpu_ms = (cpu_ms(server) - server0) / n;
  row.peak_added_mib = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
  return row;
}

// The agent's arrangement: an io thread awaiting the collection, the probe
// work on a thread of its own.
struct Agentlike {
  qv_testing::Runner io{1};
  qv_testing::Runner probes{1};

  std::size_t collect(ScreenshotCollector& collector) {
    auto out = io.run(collector.collect());
    if (!out || out->empty()) {
      if (!out) std::fprintf(stderr, "capture failed: %s\n", out.error().display().c_str());
      return 0;
    }
    return std::get<qv_core::model::Screenshot>(out->front().payload).image_base64.size();
  }
};

std::unique_ptr<ScreenshotCollector> make_collector(Agentlike& agent, ScreenshotFidelity fidelity) {
  return std::make_unique<ScreenshotCollector>(qv_platform::make_screen_capture_probe(),
                                               std::make_shared<qv_core::ports::SystemClock>(),
                                               qv_core::DeviceId::new_v7(), fidelity, agent.probes.executor());
}

void print_row(const char* label, const Row& r) {
  std::printf("  %-34s %9.1f %9.1f %9.1f %10.1f %9.1f%s\n", label, r.wall_ms, r.own_cpu_ms, r.server_cpu_ms,
              r.peak_added_mib, r.base64_kib, r.failures ? "  (failures!)" : "");
}

std::optional<qv_testing::display::Xvfb> screen(const qv_testing::TempDir& dir, unsigned w, unsigned h,
                                                std::uint32_t tile) {
  auto xvfb = qv_testing::display::Xvfb::start(dir.path(), w, h);
  if (!xvfb) return std::nullopt;
  // A photo-like picture over the whole screen (a smaller one is tiled).
  const std::uint32_t pw = std::min<std::uint32_t>(w, tile), ph = std::min<std::uint32_t>(h, tile);
  if (!qv_testing::x11::paint_root(xvfb->display(), pw, ph, qv_testing::x11::photo_like(pw, ph))) {
    std::fprintf(stderr, "capture_bench: could not paint the %ux%u screen\n", w, h);
    return std::nullopt;
  }
  return xvfb;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 15;
  bool huge = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--huge") == 0) {
      huge = true;
    } else {
      n = std::max(1, std::atoi(argv[i]));
    }
  }
  // The allocator as the agent sets it, and no other option.
  qv_core::memory::configure_allocator();
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  std::printf("capture_bench: %d captures a row; load average before: %s\n", n, qv_bench::load_average().c_str());

  qv_testing::TempDir dir("qv-capture-bench");
  {
    auto xvfb = screen(dir, 3840, 2160, 3840);
    if (!xvfb) {
      std::fprintf(stderr, "capture_bench: no 3840x2160 Xvfb\n");
      return 1;
    }
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    const auto picture = qv_testing::x11::photo_like(3840, 2160);
    Agentlike agent;
    std::printf("\n3840x2160 photo-like screen (per capture: median wall ms, CPU ms of this process and of Xvfb,\n"
                "peak MiB added over the row, Base64 KiB)\n");
    std::printf("  %-34s %9s %9s %9s %10s %9s\n", "", "wall", "own cpu", "X cpu", "peak MiB", "b64 KiB");
    for (const auto fidelity : {ScreenshotFidelity::Full, ScreenshotFidelity::Blurred}) {
      std::printf(" %s\n", fidelity == ScreenshotFidelity::Full ? "full" : "blurred");
      qv_imaging::Pipeline pipeline;
      const auto settings = qv_collectors::screenshot::pipeline_settings(fidelity);
      const Row alone = measure(n, xvfb->pid(), [&] {
        auto out = pipeline.run({picture.data(), picture.size(), {3840, 2160}}, settings);
        return out ? out->base64.size() : 0;
      });
      auto kept_collector = make_collector(agent, fidelity);
      const Row kept = measure(n, xvfb->pid(), [&] { return agent.collect(*kept_collector); });
      const Row fresh = measure(n, xvfb->pid(), [&] {
        auto collector = make_collector(agent, fidelity);
        return agent.collect(*collector);
      });
      print_row("pipeline alone (frame in memory)", alone);
      print_row("capture + pipeline, kept", kept);
      print_row("capture + pipeline, fresh each time", fresh);
      std::printf("  kept / alone: wall %.2fx, CPU (own + X) %.2fx   (target <= 1.5x)\n", kept.wall_ms / alone.wall_ms,
                  (kept.own_cpu_ms + kept.server_cpu_ms) / (alone.own_cpu_ms + alone.server_cpu_ms));
    }
  }

  if (huge) {
    auto xvfb = screen(dir, 16000, 16000, 1024);
    if (!xvfb) {
      std::fprintf(stderr, "capture_bench: no 16000x16000 Xvfb\n");
      return 1;
    }
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    Agentlike agent;
    std::printf("\n16000x16000 screen, one capture through the collector (peak MiB this process added)\n");
    for (const auto fidelity : {ScreenshotFidelity::Full, ScreenshotFidelity::Blurred}) {
      auto collector = make_collector(agent, fidelity);
      const Row row = measure(1, xvfb->pid(), [&] { return agent.collect(*collector); }, /*warm=*/false);
      const auto settings = qv_collectors::screenshot::pipeline_settings(fidelity);
      const double output_mib = double(settings.long_edge_limit) * settings.long_edge_limit * 4 / (1024.0 * 1024.0);
      std::printf("  %-8s wall %8.1f ms   peak added %7.1f MiB   output image %5.1f MiB (%.1fx)   b64 %.1f KiB%s\n",
                  fidelity == ScreenshotFidelity::Full ? "full" : "blurred", row.wall_ms, row.peak_added_mib,
                  output_mib, row.peak_added_mib / output_mib, row.base64_kib, row.failures ? " (failed!)" : "");
    }
  }
  std::printf("\nload average after: %s\n", qv_bench::load_average().c_str());
  return 0;
}
