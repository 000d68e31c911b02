// Figures for collection: the X11 probes against a private Xvfb (the input
// probe on its lasting connection, the focused-window probe with its
// connection per call) and one collector job run (gate, collection task,
// two publications) with a collector that answers at once. Prints figures
// only.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qv_collectors/runner.hpp"
#include "qv_platform/x11_input.hpp"
#include "qv_platform/x11_window.hpp"
#include "qv_testing/collectors.hpp"
#include "qv_testing/runner.hpp"
#include "qv_testing/testing.hpp"
#include "qv_testing/x11.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

template <typename F>
double micros_per_call(int n, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string why;
  auto xvfb = qv_testing::x11::Xvfb::start({}, &why);
  if (!xvfb) {
    std::fprintf(stderr, "collect_bench: %s\n", why.c_str());
    return 1;
  }
  qv_testing::x11::TestWindow::Properties props;
  props.wm_class = "benchinst\0BenchClass\0"s;
  props.net_wm_name = "Bench window \xE2\x9C\x93"s;
  auto window = qv_testing::x11::TestWindow::create(xvfb->display(), props);
  if (!window) return 1;
  window->make_active();

  qv_platform::x11::X11InputProbe input(xvfb->display());
  qv_platform::x11::X11FocusedWindowProbe focused(xvfb->display());
  std::size_t sink = 0;
  input.cursor_position();  // connect once, outside the figure
  const double sample_us = micros_per_call(n, [&] { sink += static_cast<std::size_t>(input.cursor_position().value_or(qv_platform::ActivitySample{}).x); });
  const double idle_us = micros_per_call(n, [&] { sink += static_cast<std::size_t>(input.idle_time().value_or(std::chrono::milliseconds{0}).count()); });
  const double window_us = micros_per_call(n / 4, [&] { sink += focused.focused_window() ? 1 : 0; });

  qv_testing::Runner runner(2);
  auto clock = std::make_shared<qv_testing::FakeClock>();
  auto publisher = std::make_shared<qv_testing::RecordingPublisher>();
  auto gate = std::make_shared<qv_testing::SwitchGate>(true);
  auto collector = std::make_shared<qv_testing::ScriptedCollector>("Bench", [&] {
    return std::vector<qv_core::model::Observation>{qv_core::model::Observation{
        qv_core::Uuid::new_v7(), qv_core::Uuid::new_v7(), qv_core::DeviceId::new_v7(), clock->now(),
        qv_core::model::IdleStatus{false, qv_core::WallDuration::from_millis(1234)}}};
  });
  auto job = std::make_shared<qv_collectors::runner::CollectorJob>(
      qv_core::DeviceId::new_v7(), gate, collector, publisher, clock,
      qv_core::ports::scheduler::Every{qv_core::WallDuration::from_secs(1)});
  const double run_us = micros_per_call(1, [&] {
    runner.run([](std::shared_ptr<qv_collectors::runner::CollectorJob> j, int runs) -> qv_core::Task<void> {
      for (int i = 0; i < runs; ++i) (void)co_await j->run();
    }(job, n));
  }) / n;
  if (publisher->envelopes().empty()) return 1;

  std::printf("X11 input sample (QueryPointer + idle, kept connection) %8.1f us/call\n", sample_us);
  std::printf("X11 idle time (kept connection)                         %8.1f us/call\n", idle_us);
  std::printf("X11 focused window (connection per call)                %8.1f us/call\n", window_us);
  std::printf("collector job run (gate, task, 2 publications)          %8.1f us/run\n", run_us);
  return sink == 42 ? 2 : 0;
}
