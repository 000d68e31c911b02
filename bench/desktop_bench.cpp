// desktop_bench: start-up time and memory of quelvara-desktop under a private
// Xvfb. Run it inside scripts/with-session.
//
//   desktop_bench [LAUNCHES [POLLS [SECONDS]]]
//                       (defaults: 7 launches, 1,200 polls, 60 s; 0 skips a part)
//
// 1. Launches, as a user starts the program, against an agent that is already
//    up (scripted_agentd: the real IPC server, which records when each request
//    arrives). For each launch, from the exec of the desktop:
//      - window mapped;
//      - web and network processes started (from /proc, 10 ms resolution);
//      - first painted page: the window's area on screen is no longer one flat
//        colour, polled every 2 ms;
//      - first get_health: the page's first GetHealth reaches the agent (its
//        answer is back in the page well within a millisecond after that).
//    The first launch runs with an empty home (no caches of any kind: what a
//    user sees once, right after installing); the later ones reuse what the
//    first left behind, as every later start on a real desktop does. The
//    session is the bare one of with-session: no window manager, no
//    compositor, no desktop portal and no accessibility bus (a user's session
//    has these running already, so nothing of them is counted here).
// 2. Memory, against the real agent through a WebKitWebDriver session: the
//    proportional set size (PSS) and the anonymous memory of each of the
//    desktop's processes after start-up and after every further sixth of
//    2 x POLLS get_health calls from the page (two hours of 3-second polling,
//    compressed), so a plateau shows apart from a steady leak. PSS splits
//    library pages among all their users, so it drops when other programs on
//    the machine map WebKit too; anonymous memory (heaps, JIT code) does
//    not move with them and is where a leak would show.
// 3. CPU while the timer runs: the desktop signed in, its timer running
//    (scripted agent: a running timer in every report), the page on the
//    dashboard with the clock ticking. The CPU time of all the desktop's
//    processes over SECONDS, first with the window shown and given the
//    keyboard focus (as a window manager gives it to a window the user
//    opens), then hidden (closed to the tray); beside them the same with the
//    timer stopped, the floor of polls and engine. What a laptop pays for
//    looking at its tracker, and for keeping it in the tray.
// Targets: first paint within 1.2 s, first answered get_health within 1.5 s,
// under 250 MB for all processes together, no growth; with the timer running
// and the window shown, at most 2 % of one core. Nothing is asserted.

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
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

// Clears the screen to one colour, so the next launch's paint is seen anew.
void clear_screen(Display* d) {
  XSetWindowBackground(d, DefaultRootWindow(d), BlackPixel(d, DefaultScreen(d)));
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);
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

std::vector<pid_t> tree_of(pid_t root) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    out.push_back(pid);
    for (pid_t child : children_of(pid)) todo.push_back(child);
  }
  return out;
}

std::string short_name(pid_t pid) {
  const std::string exe = e2e::executable_of(pid);
  return exe.substr(exe.rfind('/') + 1);
}

struct Memory {
  double pss = 0;      // MiB, shared pages split among their users
  double anon = 0;     // MiB, anonymous pages: heaps, JIT code, stacks (what
                       // leaks; unaffected by what else runs on the machine)
};

Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    double kib = 0;
    if (!(fields >> key >> kib)) continue;
    if (key == "Pss:") m.pss = kib / 1024.0;
    if (key == "Anonymous:") m.anon = kib / 1024.0;
  }
  return m;
}

// Memory of the desktop's processes by program (the agent, should the
// desktop have started one, is not the desktop's).
std::map<std::string, Memory> memory_by_program(pid_t desktop) {
  std::map<std::string, Memory> out;
  for (pid_t pid : tree_of(desktop)) {
    const std::string name = short_name(pid);
    if (name.empty() || name.starts_with("quelvara-agentd")) continue;
    const Memory m = memory_of(pid);
    out[name].pss += m.pss;
    out[name].anon += m.anon;
  }
  return out;
}

Memory total(const std::map<std::string, Memory>& by_program) {
  Memory sum;
  for (const auto& [name, m] : by_program) {
    sum.pss += m.pss;
    sum.anon += m.anon;
  }
  return sum;
}

// Start time of a process in ms since boot (10 ms steps).
double started_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return std::stod(field) * 1000.0 / double(sysconf(_SC_CLK_TCK));
  }
  return -1;
}

// CPU time (user + system) a process has used so far, in ms.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

double boot_ms_now() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// The first request of `type` recorded by the scripted agent at or after `since`.
std::optional<Clock::time_point> first_request(const fs::path& record, const std::string& type, Clock::time_point since) {
  for (const auto& line : e2e::lines_of(record)) {
    const auto space = line.find(' ');
    if (space == std::string::npos || line.substr(0, space) != type) continue;
    const Clock::time_point at{std::chrono::milliseconds(std::stoll(line.substr(space + 1)))};
    if (at >= since) return at;
  }
  return std::nullopt;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Launch {
  double mapped = -1;
  double network = -1;
  double web = -1;
  double painted = -1;
  double health = -1;
  double cpu = -1;     // CPU time of the desktop's processes at first paint
  double ui_cpu = -1;  // of these, the desktop's own process
};

// An RFC 3339 UTC time `seconds_ago` before now.
std::string rfc3339_ago(int seconds_ago) {
  const time_t t = ::time(nullptr) - seconds_ago;
  tm utc{};
  gmtime_r(&t, &utc);
  std::array<char, 32> out{};
  std::strftime(out.data(), out.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out.data();
}

// The scripted agent's replies for a signed-in user whose timer has been
// running for 12 minutes (or is stopped): every report says so, with its time
// of writing.
std::vector<std::string> signed_in_replies(bool timer_running) {
  const std::string now = rfc3339_ago(0);
  const std::string started = rfc3339_ago(754);
  const std::string timer =
      timer_running
          ? R"({"state":{"status":"running","time_entry_id":"01960000-0000-7000-8000-0000000000a3","started_at":")" +
                started + R"(","accumulated":{"secs":0,"nanos":0}},"elapsed":{"secs":754,"nanos":0},"as_of":")" + now +
                R"("})"
          : R"({"state":{"status":"stopped"},"elapsed":{"secs":0,"nanos":0},"as_of":")" + now + R"("})";
  const std::string tracking = timer_running
                                   ? R"({"state":{"status":"active","started_at":")" + started + R"("},"as_of":")" + now + R"("})"
                                   : R"({"state":{"status":"stopped"},"as_of":")" + now + R"("})";
  const std::string health = R"({"type":"Health","as_of":")" + now + R"(","timer":)" + timer + R"(,"tracking":)" +
                             tracking +
                             R"(,"pending_sync_entries":2,"screenshot_count":4,"pending_idle_decision":null,)"
                             R"("recorded_today_seconds":5400})";
  return {
      R"(WhoAmI={"type":"CurrentUser","display_name":"Ada Lovelace"})",
      R"(ListProjects={"type":"Projects","projects":[{"id":7,"name":"Website","tasks":[{"id":70,"name":"Design"}]}]})",
      R"(GetActiveProject={"type":"ActiveProjectInfo","active":{"project_id":7,"task_id":70}})",
      "GetHealth=" + health,
  };
}

// True when the window's area shows the running clock's accent colour
// (dark theme), i.e. the page is on the dashboard with the timer running.
bool shows_running_clock(Display* d, unsigned long window) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, window, &a) || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(d, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  int accent = 0;
  for (int py = 0; py < img->height; py += 2) {
    for (int px = 0; px < img->width; px += 2) {
      const unsigned long p = XGetPixel(img, px, py);
      const int r = int((p >> 16) & 0xff), g = int((p >> 8) & 0xff), b = int(p & 0xff);
      if (std::abs(r - 0x2d) < 12 && std::abs(g - 0xd4) < 12 && std::abs(b - 0xa7) < 12) ++accent;
    }
  }
  XDestroyImage(img);
  return accent > 200;
}

struct CpuShare {
  double total = 0;  // % of one core, all the desktop's processes
  std::map<std::string, double> by_program;
};

// CPU time of the desktop's processes over `span`, as a share of one core.
CpuShare cpu_share(pid_t desktop, std::chrono::seconds span) {
  auto sample = [&] {
    std::map<pid_t, std::pair<std::string, double>> out;
    for (pid_t pid : tree_of(desktop)) out[pid] = {short_name(pid), cpu_ms(pid)};
    return out;
  };
  const auto before = sample();
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  const auto after = sample();
  const double wall = ms_since(start);
  CpuShare share;
  for (const auto& [pid, entry] : after) {
    auto it = before.find(pid);
    const double used = entry.second - (it == before.end() ? 0.0 : it->second.second);
    share.by_program[entry.first] += 100.0 * used / wall;
    share.total += 100.0 * used / wall;
  }
  return share;
}

void print_cpu_row(const char* label, const CpuShare& share) {
  auto get = [&](const char* name) {
    auto it = share.by_program.find(name);
    return it == share.by_program.end() ? 0.0 : it->second;
  };
  std::printf("  %-32s %6.2f %%   (desktop %.2f, web %.2f, network %.2f)   load %s\n", label, share.total,
              get("quelvara-desktop"), get("WebKitWebProcess"), get("WebKitNetworkProcess"), load().c_str());
}

double median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void print_memory_row(const char* label, const std::map<std::string, Memory>& m) {
  auto get = [&](const char* name) {
    auto it = m.find(name);
    return it == m.end() ? Memory{} : it->second;
  };
  const Memory ui = get("quelvara-desktop");
  const Memory web = get("WebKitWebProcess");
  const Memory net = get("WebKitNetworkProcess");
  const Memory all = total(m);
  std::printf("  %-20s %6.1f %6.1f %6.1f %7.1f   %6.1f %6.1f %6.1f %7.1f\n", label, ui.pss, web.pss, net.pss, all.pss,
              ui.anon, web.anon, net.anon, all.anon);
}

using MemoryByProgram = std::map<std::string, Memory>;

bool bench_launches(qv_e2e::Sandbox& sandbox, const e2e::PrivateDisplay& display, int launches,
                    MemoryByProgram& after_first_launch) {
  // ---- 1. launches ----
  auto agent = e2e::ScriptedAgent::start(sandbox, {R"(WhoAmI={"type":"CurrentUser"})"});
  if (!agent) {
    std::fprintf(stderr, "desktop_bench: the scripted agent did not start\n");
    return false;
  }
  const fs::path record = sandbox.root() / "scripted-requests.txt";
  Display* x = XOpenDisplay(display.name().c_str());
  if (x == nullptr) return false;
  std::vector<Launch> runs;
  std::printf("  launch   mapped  network  web proc  painted  get_health   (ms from exec)  CPU ms at paint (UI)\n");
  for (int run = 0; run < launches; ++run) {
    clear_screen(x);
    const auto start = Clock::now();
    const double boot_start = boot_ms_now();
    auto desktop = e2e::start(sandbox, {e2e::desktop_program()}, "bench-desktop-" + std::to_string(run));
    Launch l;
    while (ms_since(start) < 20000) {
      if (l.mapped < 0) {
        for (const auto& w : e2e::main_windows(display.name())) {
          if (w.viewable) l.mapped = ms_since(start);
        }
      }
      if (painted(x)) {
        l.painted = ms_since(start);
        l.cpu = 0;
        for (pid_t pid : tree_of(desktop->pid())) l.cpu += cpu_ms(pid);
        l.ui_cpu = cpu_ms(desktop->pid());
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    for (pid_t child : children_of(desktop->pid())) {
      const std::string name = short_name(child);
      if (name == "WebKitWebProcess") l.web = started_ms(child) - boot_start;
      if (name == "WebKitNetworkProcess") l.network = started_ms(child) - boot_start;
    }
    std::optional<Clock::time_point> health;
    while (!(health = first_request(record, "GetHealth", start)) && ms_since(start) < 20000) {
      std::this_thread::sleep_for(5ms);
    }
    if (health) l.health = ms_since(start, *health);
    std::printf("  %-6s %8.0f %8.0f %9.0f %8.0f %11.0f %30.0f (%.0f)\n",
                run == 0 ? "first" : std::to_string(run).c_str(), l.mapped, l.network, l.web, l.painted, l.health,
                l.cpu, l.ui_cpu);
    runs.push_back(l);
    if (run == 0) {
      std::this_thread::sleep_for(3s);
      after_first_launch = memory_by_program(desktop->pid());
    }
    desktop->signal(SIGTERM);
    desktop->wait(10s);
    std::this_thread::sleep_for(500ms);  // the web processes end with it
  }
  XCloseDisplay(x);
  auto column = [&](double Launch::*field) {
    std::vector<double> v;
    for (size_t i = 1; i < runs.size(); ++i) v.push_back(runs[i].*field);
    return v;
  };
  auto range = [](std::vector<double> v) {
    std::erase_if(v, [](double x) { return x < 0; });
    if (v.empty()) return std::string("-");
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char out[64];
    std::snprintf(out, sizeof out, "%.0f-%.0f", *lo, *hi);
    return std::string(out);
  };
  std::printf("  later launches, median (range):\n");
  std::printf("    first painted page:  %6.0f ms (%s)   target 1200 ms\n", median(column(&Launch::painted)),
              range(column(&Launch::painted)).c_str());
  std::printf("    first get_health:    %6.0f ms (%s)   target 1500 ms\n", median(column(&Launch::health)),
              range(column(&Launch::health)).c_str());
  std::printf("    web process started: %6.0f ms (%s)\n", median(column(&Launch::web)),
              range(column(&Launch::web)).c_str());
  std::printf("    CPU time to paint:   %6.0f ms (%s)   all the desktop's processes together\n",
              median(column(&Launch::cpu)), range(column(&Launch::cpu)).c_str());
  ::kill(agent->pid(), SIGTERM);  // removes its socket on the way out
  std::this_thread::sleep_for(500ms);
  agent.reset();

  return true;
}

bool bench_memory(qv_e2e::Sandbox& sandbox, int polls, const MemoryByProgram& after_first_launch) {
  // ---- 2. memory over time, against the real agent ----
  std::string why;
  auto real_agent = sandbox.start_serving_agent(&why);
  if (!real_agent) {
    std::fprintf(stderr, "desktop_bench: no agent: %s\n", why.c_str());
    return false;
  }
  const auto session_start = Clock::now();
  auto driver = e2e::WebDriver::open(sandbox, e2e::desktop_program());
  if (!driver) {
    std::fprintf(stderr, "desktop_bench: no WebDriver session: %s\n", driver.error().c_str());
    return false;
  }
  auto first = (*driver)->invoke("get_health");
  const double first_health = ms_since(session_start);
  if (!first.contains("ok")) {
    std::fprintf(stderr, "desktop_bench: get_health failed: %s\n", first.dump().c_str());
    return false;
  }
  std::printf("  WebDriver session start -> first get_health answered: %.0f ms (includes the driver's own start)\n",
              first_health);

  const pid_t desktop = [] {
    for (pid_t pid : tree_of(getpid())) {
      if (short_name(pid) == "quelvara-desktop") return pid;
    }
    return pid_t(-1);
  }();
  std::this_thread::sleep_for(2s);
  std::printf("  memory, MiB           PSS: desktop    web    net   total    anon: desktop    web    net   total\n");
  if (!after_first_launch.empty()) print_memory_row("after first launch", after_first_launch);
  const auto before = memory_by_program(desktop);
  print_memory_row("driven, 0 polls", before);
  const int step = polls / 3;
  std::map<std::string, Memory> after_first_hour;
  std::map<std::string, Memory> after;
  double poll_ms = 0;
  for (int done = 0; done < 2 * polls; done += step) {
    const auto poll_start = Clock::now();
    auto polled = (*driver)->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      (async () => {
        for (let i = 0; i < )JS" + std::to_string(step) + R"JS(; i++) await window.quelvara.invoke("get_health");
        return "ok";
      })().then(done, e => done("failed: " + e));
    )JS",
                                           std::chrono::seconds(600));
    poll_ms += ms_since(poll_start);
    if (!polled || *polled != "ok") {
      std::fprintf(stderr, "desktop_bench: polling failed: %s\n",
                   polled ? polled->dump().c_str() : polled.error().c_str());
      return false;
    }
    std::this_thread::sleep_for(1s);
    after = memory_by_program(desktop);
    const std::string label = "driven, " + std::to_string(done + step) + " polls";
    print_memory_row(label.c_str(), after);
    if (done + step == polls) after_first_hour = after;
  }
  std::printf("  get_health from the page: %.2f ms each\n", poll_ms / (2 * polls));
  std::printf("  growth, PSS:     first %d polls %+.1f MiB, next %d %+.1f MiB (target: no growth)\n", polls,
              total(after_first_hour).pss - total(before).pss, polls, total(after).pss - total(after_first_hour).pss);
  std::printf("  growth, anon:    first %d polls %+.1f MiB, next %d %+.1f MiB\n", polls,
              total(after_first_hour).anon - total(before).anon, polls,
              total(after).anon - total(after_first_hour).anon);
  std::printf("  (load average now %s)\n", load().c_str());
  return true;
}

// One desktop against a scripted agent: the window given the focus, then
// CPU measured over `span` shown and, when `also_hidden`, again hidden.
bool cpu_session(qv_e2e::Sandbox& sandbox, const e2e::PrivateDisplay& display, std::chrono::seconds span,
                 bool timer_running, bool also_hidden) {
  auto agent = e2e::ScriptedAgent::start(sandbox, signed_in_replies(timer_running));
  if (!agent) {
    std::fprintf(stderr, "desktop_bench: the scripted agent did not start\n");
    return false;
  }
  const fs::path record = sandbox.root() / "scripted-requests.txt";
  const auto start = Clock::now();
  auto desktop = e2e::start(sandbox, {e2e::desktop_program()}, "bench-desktop-cpu");
  Display* x = XOpenDisplay(display.name().c_str());
  if (x == nullptr) return false;
  auto shown = [&] {
    for (const auto& w : e2e::main_windows(display.name())) {
      if (w.viewable) return w.id;
    }
    return 0UL;
  };
  unsigned long window = 0;
  while ((window = shown()) == 0 && ms_since(start) < 30000) std::this_thread::sleep_for(20ms);
  // What a window manager does for a window the user opens.
  if (window != 0) {
    XRaiseWindow(x, window);
    XSetInputFocus(x, window, RevertToParent, CurrentTime);
    XSync(x, False);
  }
  bool ready = false;
  while (window != 0 && !ready && ms_since(start) < 30000) {
    // The page is up once it has asked for a report; a running timer also
    // shows its accent-coloured clock.
    ready = first_request(record, "GetHealth", start) && (!timer_running || shows_running_clock(x, window));
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  bool ok = ready;
  if (!ok) {
    std::fprintf(stderr, "desktop_bench: the page never showed the signed-in dashboard\n");
  } else {
    std::this_thread::sleep_for(3s);  // past start-up
    const char* state = timer_running ? "timer running" : "timer stopped";
    print_cpu_row((std::string(state) + ", window shown").c_str(), cpu_share(desktop->pid(), span));
    if (also_hidden) {
      e2e::request_close(display.name(), window);
      const auto closing = Clock::now();
      while (shown() != 0 && ms_since(closing) < 10000) std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(1s);
      print_cpu_row((std::string(state) + ", window hidden").c_str(), cpu_share(desktop->pid(), span));
    }
  }
  XCloseDisplay(x);
  desktop->signal(SIGTERM);
  desktop->wait(10s);
  ::kill(agent->pid(), SIGTERM);  // removes its socket on the way out
  std::this_thread::sleep_for(500ms);
  return ok;
}

bool bench_cpu(qv_e2e::Sandbox& sandbox, const e2e::PrivateDisplay& display, std::chrono::seconds span) {
  // ---- 3. CPU while the timer runs ----
  std::printf("  CPU of all the desktop's processes over %lld s, %% of one core   (target: timer running, window "
              "shown, at most 2 %%)\n",
              static_cast<long long>(span.count()));
  return cpu_session(sandbox, display, span, true, true) && cpu_session(sandbox, display, span, false, false);
}

}  // namespace

int main(int argc, char** argv) {
  int launches = argc > 1 ? std::max(0, std::atoi(argv[1])) : 7;
  if (launches == 1) launches = 2;  // the first launch is told apart from the later ones
  const int polls = argc > 2 ? std::max(0, std::atoi(argv[2])) : 1200;
  const int cpu_seconds = argc > 3 ? std::max(0, std::atoi(argv[3])) : 60;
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
  std::printf("desktop_bench: %d launches, %d polls, %d s of CPU per window state (load average %s)\n", launches,
              polls, cpu_seconds, load().c_str());
  MemoryByProgram after_first_launch;
  if (launches > 0 && !bench_launches(*sandbox, *display, launches, after_first_launch)) return 1;
  if (polls > 0 && !bench_memory(*sandbox, polls, after_first_launch)) return 1;
  if (cpu_seconds > 0 && !bench_cpu(*sandbox, *display, std::chrono::seconds(cpu_seconds))) return 1;
  return 0;
}
