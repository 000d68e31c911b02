// desktop_bench: start-up time and memory of quelvara-desktop under a private
// Xvfb, against the real agent. Run it inside scripts/with-session.
//
// Prints:
//   - launch → first painted page: from the exec of the desktop until the
//     window's area on screen is no longer one flat colour (the page has
//     drawn), polled every 2 ms;
//   - launch → first answered get_health: from the start of a WebDriver
//     session (which launches the desktop) until the page's first
//     get_health resolves;
//   - proportional set size (PSS) of the desktop and its web processes after
//     start-up, and after 1,200 get_health calls from the page (an hour of
//     3-second polling, compressed), and the difference.
// Targets: first paint within 1.2 s, first answered get_health within 1.5 s,
// under 250 MB for all processes together, no growth. Nothing is asserted.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "desktop_harness.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace e2e = qv_desktop_e2e;
namespace fs = std::filesystem;

double ms_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// True when the window's area (centred 440x760 on the screen) shows more
// than one colour.
bool painted(Display* d) {
  const int screen_w = DisplayWidth(d, DefaultScreen(d));
  const int screen_h = DisplayHeight(d, DefaultScreen(d));
  const int x = (screen_w - 440) / 2;
  const int y = std::max(0, (screen_h - 760) / 2);
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 440, std::min(760, screen_h - y), AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  const unsigned long first = XGetPixel(img, 0, 0);
  bool varied = false;
  for (int py = 0; py < img->height && !varied; py += 4) {
    for (int px = 0; px < img->width; px += 4) {
      if (XGetPixel(img, px, py) != first) {
        varied = true;
        break;
      }
    }
  }
  XDestroyImage(img);
  return varied;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (e2e::parent_of(pid) == parent) out.push_back(pid);
  }
  return out;
}

// PSS of a process and all its descendants, in MiB.
double pss_tree_mib(pid_t root) {
  std::vector<pid_t> todo{root};
  double kib = 0;
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double value = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      if (fields >> key >> value >> unit && key == "Pss:") kib += value;
    }
    for (pid_t child : children_of(pid)) todo.push_back(child);
  }
  return kib / 1024.0;
}

pid_t desktop_below(pid_t root) {
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    if (e2e::executable_of(pid).ends_with("/quelvara-desktop")) return pid;
    for (pid_t child : children_of(pid)) todo.push_back(child);
  }
  return -1;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main() {
  auto sandbox = qv_e2e::Sandbox::create();
  if (!sandbox) {
    std::fprintf(stderr, "desktop_bench: no sandbox; run it inside scripts/with-session\n");
    return 1;
  }
  auto display = e2e::PrivateDisplay::start(*sandbox);
  if (!display) {
    std::fprintf(stderr, "desktop_bench: no Xvfb\n");
    return 1;
  }
  std::string why;
  auto agent = sandbox->start_serving_agent(&why);
  if (!agent) {
    std::fprintf(stderr, "desktop_bench: no agent: %s\n", why.c_str());
    return 1;
  }
  std::printf("desktop_bench (load average %s)\n", load().c_str());

  // 1. Launch as the user does, until the page shows.
  Display* x = XOpenDisplay(display->name().c_str());
  if (x == nullptr) return 1;
  std::vector<double> paints;
  std::vector<double> maps;
  double pss_start = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    auto desktop = e2e::start(*sandbox, {e2e::desktop_program()}, "bench-desktop-" + std::to_string(run));
    bool shown = false;
    double mapped = -1;
    while (ms_since(start) < 20000) {
      if (mapped < 0) {
        for (const auto& w : e2e::main_windows(display->name())) {
          if (w.viewable) mapped = ms_since(start);
        }
      }
      if (painted(x)) {
        shown = true;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    paints.push_back(shown ? ms_since(start) : -1);
    maps.push_back(mapped);
    if (run == 0) {
      std::this_thread::sleep_for(3s);
      pss_start = pss_tree_mib(desktop->pid());
    }
    desktop->signal(SIGTERM);
    desktop->wait(10s);
    std::this_thread::sleep_for(500ms);  // the web processes end with it
  }
  XCloseDisplay(x);
  std::printf("  launch -> window mapped:             %7.0f ms  %7.0f ms  %7.0f ms\n", maps[0], maps[1], maps[2]);
  std::printf("  launch -> first painted page:        %7.0f ms  %7.0f ms  %7.0f ms   (target 1200 ms)\n", paints[0],
              paints[1], paints[2]);
  std::printf("  PSS after start-up (desktop + web):  %7.1f MiB                      (target < 250 MB)\n", pss_start);

  // 2. The page's get_health, through the real bridge.
  const auto session_start = Clock::now();
  auto driver = e2e::WebDriver::open(*sandbox, e2e::desktop_program());
  if (!driver) {
    std::fprintf(stderr, "desktop_bench: no WebDriver session: %s\n", driver.error().c_str());
    return 1;
  }
  auto first = (*driver)->invoke("get_health");
  const double first_health = ms_since(session_start);
  if (!first.contains("ok")) {
    std::fprintf(stderr, "desktop_bench: get_health failed: %s\n", first.dump().c_str());
    return 1;
  }
  std::printf("  launch -> first answered get_health: %7.0f ms   (through a WebDriver session; target 1500 ms)\n",
              first_health);

  const pid_t desktop = desktop_below(getpid());
  std::this_thread::sleep_for(2s);
  const double before = pss_tree_mib(desktop);
  const auto poll_start = Clock::now();
  auto polled = (*driver)->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      for (let i = 0; i < 1200; i++) await window.quelvara.invoke("get_health");
      return "ok";
    })().then(done, e => done("failed: " + e));
  )JS", std::chrono::seconds(600));
  const double poll_ms = ms_since(poll_start);
  if (!polled || *polled != "ok") {
    std::fprintf(stderr, "desktop_bench: polling failed: %s\n", polled ? polled->dump().c_str() : polled.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const double after = pss_tree_mib(desktop);
  std::printf("  1,200 get_health from the page:      %7.0f ms  (%.2f ms each)\n", poll_ms, poll_ms / 1200);
  std::printf("  PSS before / after the polling:      %7.1f MiB -> %.1f MiB (%+.1f MiB; target: no growth)\n", before,
              after, after - before);
  std::printf("  (load average now %s)\n", load().c_str());
  return 0;
}
