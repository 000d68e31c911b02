// The screenshot pipeline from a captured frame to its Base64 JPEG, for
// 1920x1080 and 3840x2160 frames at both fidelities: median time and the peak
// memory added while it runs, beside libvips doing the same resize (and blur)
// and JPEG encode on one thread, with the same Base64 step. Ours runs as the
// agent runs it: through the screenshot collector, on a probe thread of its
// own, with the allocator set as the agent sets it and no other way. libvips
// is shown twice: its resize as called plainly, and its fastest equivalent
// call (the pre-shrink turned off, gap 0), which is the one compared with.
//
// Then the io thread's responsiveness while the screenshot collector works
// through 4K frames: the round trip of a handler posted to a one-thread
// io_context, idle and during back-to-back captures (the capture and image
// work belong on the probe thread, so the two should match). The IPC Ping of
// the running agent is measured by capture_ping_bench.
//
// Peak memory: the kernel's high-water mark (VmHWM) is reset before each
// series and read after it.


#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <vips/vips.h>

#include "qv_collectors/screenshot.hpp"

#include "qv_imaging/base64.hpp"
#include "qv_core/memory.hpp"
#include "qv_imaging/pipeline.hpp"
#include "rounds.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A frame that looks like a desktop: panels, a gradient, lines of "text" and
// some noise, so the JPEG encoder sees real detail.
std::vector<std::uint8_t> desktop_frame(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::mt19937 rng(42);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(std::size_t{y} * w + x) * 4];
      std::uint8_t r = static_cast<std::uint8_t>(40 + 150 * x / w), g = static_cast<std::uint8_t>(60 + 120 * y / h),
                   b = 140;
      if (y < h / 30) r = g = b = 35;                                      // top bar
      if (x > w / 5 && x < w * 4 / 5 && y > h / 8 && y < h * 7 / 8) {     // a window
        r = g = b = 245;
        if ((y / 14) % 2 == 0 && (x / 7) % 9 != 0 && ((x * 7 + y * 3) % 11) < 6) r = g = b = 30;  // text
      }
      const int noise = static_cast<int>(rng() % 9) - 4;
      p[0] = static_cast<std::uint8_t>(std::clamp(r + noise, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(g + noise, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(b + noise, 0, 255));
      p[3] = 255;
    }
  }
  return px;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figures {
  double median_ms = 0;
  double peak_added_mib = 0;
  std::size_t base64_bytes = 0;
};

template <typename Run>
Figures measure(int runs, Run run) {
  reset_peak();
  const long before = status_kib("VmRSS:");
  std::vector<double> times;
  std::size_t size = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    size = run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const long peak = status_kib("VmHWM:");
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], static_cast<double>(peak - before) / 1024.0, size};
}

struct Mode {
  const char* name;
  qv_imaging::PipelineSettings settings;
};

// gap: libvips's reducing gap; 0 turns its pre-shrink off, a negative value
// leaves its default.
std::size_t vips_run(const std::vector<std::uint8_t>& frame, std::uint32_t w, std::uint32_t h, const Mode& mode,
                     double gap) {
  const qv_imaging::Size target = qv_imaging::fit_within({w, h}, mode.settings.long_edge_limit);
  VipsImage* in = vips_image_new_from_memory(frame.data(), frame.size(), static_cast<int>(w), static_cast<int>(h), 4,
                                             VIPS_FORMAT_UCHAR);
  VipsImage* rgb = nullptr;
  VipsImage* small = nullptr;
  VipsImage* blurred = nullptr;
  void* jpeg = nullptr;
  std::size_t jpeg_size = 0;
  std::string b64;
  const double hscale = static_cast<double>(target.width) / w;
  const double vscale = static_cast<double>(target.height) / h;
  const auto kernel = mode.settings.filter == qv_imaging::Filter::Lanczos3 ? VIPS_KERNEL_LANCZOS3 : VIPS_KERNEL_LINEAR;
  if (vips_extract_band(in, &rgb, 0, "n", 3, nullptr) == 0 &&
      (gap < 0 ? vips_resize(rgb, &small, hscale, "vscale", vscale, "kernel", kernel, nullptr)
               : vips_resize(rgb, &small, hscale, "vscale", vscale, "kernel", kernel, "gap", gap, nullptr)) == 0) {
    VipsImage* last = small;
    // min_ampl 0.011 gives the same 37 taps at sigma 6.
    if (mode.settings.blur_sigma &&
        vips_gaussblur(small, &blurred, *mode.settings.blur_sigma, "min_ampl", 0.011, nullptr) == 0) {
      last = blurred;
    }
    if (vips_jpegsave_buffer(last, &jpeg, &jpeg_size, "Q", mode.settings.jpeg_quality, "strip", TRUE, nullptr) == 0) {
      b64 = qv_imaging::base64_encode({static_cast<const std::uint8_t*>(jpeg), jpeg_size});
      g_free(jpeg);
    }
  }
  for (VipsImage* i : {blurred, small, rgb, in}) {
    if (i != nullptr) g_object_unref(i);
  }
  if (b64.empty()) std::fprintf(stderr, "libvips failed: %s\n", vips_error_buffer());
  return b64.size();
}

// Hands out the same frame at every capture, as the agent's X11 probe does:
// strips of the screen straight into the collector's pipeline, no copy of
// the whole frame.
class FixedFrameProbe final : public qv_platform::ScreenCaptureProbe {
 public:
  FixedFrameProbe(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h)
      : rgba_(rgba), w_(w), h_(h) {}
  tl::expected<qv_platform::CapturedFrame, qv_platform::CaptureError> capture_primary() override {
    return qv_platform::CapturedFrame{w_, h_, rgba_};
  }
  tl::expected<void, qv_platform::CaptureError> capture_primary_into(qv_platform::FrameSink& sink) override {
    if (auto begun = sink.begin(w_, h_); !begun) return tl::unexpected(qv_platform::CaptureError{begun.error()});
    const std::size_t row = std::size_t{w_} * 4;
    constexpr std::uint32_t kStripRows = 256;
    for (std::uint32_t y = 0; y < h_; y += kStripRows) {
      const qv_platform::FrameStrip strip{rgba_.data() + y * row, row, std::min(kStripRows, h_ - y), {}};
      if (auto taken = sink.rows(strip); !taken) return tl::unexpected(qv_platform::CaptureError{taken.error()});
    }
    return {};
  }

 private:
  const std::vector<std::uint8_t>& rgba_;
  std::uint32_t w_, h_;
};

// The agent's arrangement: the collection awaited on an io thread, the
// capture and the pipeline on a probe thread of their own.
struct Agentlike {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
  std::thread io_thread{[this] { io.run(); }};
  boost::asio::thread_pool probes{1};
  ~Agentlike() {
    guard.reset();
    io_thread.join();
    probes.join();
  }
  std::size_t collect(qv_collectors::screenshot::ScreenshotCollector& collector) {
    auto done = boost::asio::co_spawn(io, collector.collect(), boost::asio::use_future);
    auto out = done.get();
    if (!out || out->empty()) return 0;
    return std::get<qv_core::model::Screenshot>(out->front().payload).image_base64.size();
  }
};

struct Latency {
  double median_us = 0;
  double p99_us = 0;
};

template <typename More>
Latency io_round_trips(boost::asio::io_context& io, int count, More more) {
  std::vector<double> us;
  for (int i = 0; i < count || more(); ++i) {
    std::promise<void> back;
    const auto t0 = Clock::now();
    boost::asio::post(io, [&back] { back.set_value(); });
    back.get_future().wait();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void io_thread_during_capture() {
  using namespace qv_collectors;
  boost::asio::io_context io(1);
  auto guard = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  boost::asio::thread_pool blocking(2);

  const auto frame = desktop_frame(3840, 2160);
  auto probe = std::make_shared<FixedFrameProbe>(frame, 3840, 2160);
  auto collector = std::make_shared<qv_collectors::screenshot::ScreenshotCollector>(
      probe, std::make_shared<qv_core::ports::SystemClock>(), qv_core::DeviceId::new_v7(), ScreenshotFidelity::Full,
      blocking.get_executor());

  const Latency idle = io_round_trips(io, 500, [] { return false; });
  std::atomic<bool> stop{false};
  std::atomic<int> captures{0};
  std::promise<void> ended;
  boost::asio::co_spawn(
      io,
      [&]() -> qv_core::Task<void> {
        while (!stop.load()) {
          auto r = co_await collector->collect();
          if (r) captures.fetch_add(1);
        }
        ended.set_value();
      },
      boost::asio::detached);
  const Latency busy = io_round_trips(io, 500, [&] { return captures.load() < 10; });
  stop = true;
  ended.get_future().wait();
  guard.reset();
  io_thread.join();
  blocking.join();

  std::printf("\nio thread round trip while the collector captures 4K frames back to back (%d captures)\n",
              captures.load());
  std::printf("%-22s %12s %12s\n", "", "median us", "p99 us");
  std::printf("%-22s %12.1f %12.1f\n", "idle", idle.median_us, idle.p99_us);
  std::printf("%-22s %12.1f %12.1f   ratio %.2fx\n", "during capture", busy.median_us, busy.p99_us,
              busy.median_us / idle.median_us);
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("load average before: %s\n", qv_bench::load_average().c_str());
  const Mode modes[] = {
      {"full", {1600, qv_imaging::Filter::Lanczos3, std::nullopt, 78}},
      {"blurred", {960, qv_imaging::Filter::Triangle, 6.0, 55}},
  };
  struct FrameSize {
    std::uint32_t w, h;
    int runs;
  };
  const FrameSize sizes[] = {{1920, 1080, 15}, {3840, 2160, 9}};
  struct Vips {
    Figures plain, fast;
  };
  Vips vips[2][2] = {};

  // libvips in a child process of its own, with the allocator as glibc sets
  // it (its best conditions), so neither side runs in memory the other left.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (VIPS_INIT(argc > 0 ? argv[0] : "screenshot_bench") != 0) ::_exit(1);
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    for (std::size_t f = 0; f < 2; ++f) {
      const auto frame = desktop_frame(sizes[f].w, sizes[f].h);
      for (std::size_t m = 0; m < 2; ++m) {
        vips[f][m].plain = measure(sizes[f].runs, [&] { return vips_run(frame, sizes[f].w, sizes[f].h, modes[m], -1.0); });
        vips[f][m].fast = measure(sizes[f].runs, [&] { return vips_run(frame, sizes[f].w, sizes[f].h, modes[m], 0.0); });
      }
    }
    const bool sent = ::write(pipe_fds[1], &vips, sizeof vips) == static_cast<ssize_t>(sizeof vips);
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  const bool received = ::read(pipe_fds[0], &vips, sizeof vips) == static_cast<ssize_t>(sizeof vips);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!received) {
    std::fprintf(stderr, "screenshot_bench: the libvips runs failed\n");
    return 1;
  }

  // Ours as the agent runs: its allocator settings, and no other option.
  qv_core::memory::configure_allocator();
  std::printf("screenshot pipeline, frame -> Base64 JPEG (median of N runs; peak = memory added, MiB)\n");
  std::printf("ours: the screenshot collector on its probe thread, as the agent runs it (its allocator settings)\n");
  std::printf("vips: vips_resize as called plainly; vips fast: the same with its pre-shrink off (gap 0)\n");
  std::printf("%-10s %-8s %3s | %8s %7s %7s | %8s %7s | %9s %7s %7s | %s\n", "frame", "mode", "N", "ours ms", "peak",
              "b64 KB", "vips ms", "peak", "fast ms", "peak", "b64 KB", "ours/fastest vips");
  for (std::size_t f = 0; f < 2; ++f) {
    const auto frame = desktop_frame(sizes[f].w, sizes[f].h);
    for (std::size_t m = 0; m < 2; ++m) {
      Figures ours;
      {
        // Fresh: its scratch memory counts.
        Agentlike agent;
        auto probe = std::make_shared<FixedFrameProbe>(frame, sizes[f].w, sizes[f].h);
        qv_collectors::screenshot::ScreenshotCollector collector(
            probe, std::make_shared<qv_core::ports::SystemClock>(), qv_core::DeviceId::new_v7(),
            m == 0 ? qv_collectors::ScreenshotFidelity::Full : qv_collectors::ScreenshotFidelity::Blurred,
            agent.probes.get_executor());
        ours = measure(sizes[f].runs, [&] { return agent.collect(collector); });
      }
      const auto& [plain, fast] = vips[f][m];
      const Figures& fastest = fast.median_ms <= plain.median_ms ? fast : plain;
      char label[32];
      std::snprintf(label, sizeof label, "%ux%u", sizes[f].w, sizes[f].h);
      std::printf("%-10s %-8s %3d | %8.1f %7.1f %7.1f | %8.1f %7.1f | %9.1f %7.1f %7.1f | %.2fx%s\n", label,
                  modes[m].name, sizes[f].runs, ours.median_ms, ours.peak_added_mib, ours.base64_bytes / 1024.0,
                  plain.median_ms, plain.peak_added_mib, fast.median_ms, fast.peak_added_mib,
                  fast.base64_bytes / 1024.0, ours.median_ms / fastest.median_ms,
                  &fastest == &plain ? " (plain was faster)" : "");
    }
  }
  io_thread_during_capture();
  std::printf("load average after: %s\n", qv_bench::load_average().c_str());
  return 0;
}
