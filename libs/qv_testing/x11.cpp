#include "qv_testing/x11.hpp"

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <random>

#include "qv_core/error.hpp"
#include "qv_platform/x11_connection.hpp"
#include "qv_testing/display_numbers.hpp"
#include "qv_testing/eventually.hpp"

namespace qv_testing::x11 {

namespace {

using qv_platform::x11::Connection;

std::unique_ptr<Connection> connect(const std::string& display, std::vector<xcb_extension_t*> extensions = {},
                                    std::chrono::milliseconds limit = qv_platform::x11::kRoundTripLimit) {
  Connection::Options options;
  options.display = display;
  options.extensions = std::move(extensions);
  options.limit = limit;
  auto opened = Connection::open(options);
  return opened ? std::move(*opened) : nullptr;
}

xcb_atom_t atom(Connection& conn, const char* name) {
  auto reply = conn.reply<xcb_intern_atom_reply_t>(
      xcb_intern_atom(conn.get(), 0, static_cast<std::uint16_t>(std::strlen(name)), name));
  return reply ? (*reply)->atom : XCB_NONE;
}

void set_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::uint8_t format,
                  const void* data, std::uint32_t units) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, type, format, units, data);
}

std::uint32_t mix(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  std::uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ seed * 0xcb1ab31fu;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  h *= 0x297a2d39u;
  h ^= h >> 15;
  return h;
}

// Smooth value noise in [-1, 1] with lattice cells of `cell` pixels.
float value_noise(std::uint32_t x, std::uint32_t y, std::uint32_t cell, std::uint32_t seed) {
  const std::uint32_t gx = x / cell, gy = y / cell;
  auto fade = [](float t) { return t * t * (3 - 2 * t); };
  const float fx = fade(static_cast<float>(x % cell) / static_cast<float>(cell));
  const float fy = fade(static_cast<float>(y % cell) / static_cast<float>(cell));
  auto at = [&](std::uint32_t i, std::uint32_t j) {
    return static_cast<float>(mix(i, j, seed) & 0xffff) / 32767.5f - 1.0f;
  };
  const float top = at(gx, gy) + (at(gx + 1, gy) - at(gx, gy)) * fx;
  const float bottom = at(gx, gy + 1) + (at(gx + 1, gy + 1) - at(gx, gy + 1)) * fx;
  return top + (bottom - top) * fy;
}

}  // namespace

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::unique_ptr<Xvfb> Xvfb::launch_one(const std::vector<std::string>& extra, std::string* why,
                                       std::optional<int> number) {
  auto fail = [&](std::string reason) -> std::unique_ptr<Xvfb> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  // -displayfd writes the display number to standard output once the server
  // listens; it picks the lowest free number when none is given.
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                   "-noreset"};
  if (number) argv.insert(argv.begin() + 1, ":" + std::to_string(*number));
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Its chatter (every busy display it passes over) goes to a file of its
  // own, read back only when it fails; exec keeps the pid Xvfb's.
  std::unique_ptr<Xvfb> x(new Xvfb());
  x->log_ = std::make_unique<TempDir>("qv-xvfb");
  const std::string log = (x->log_->path() / "xvfb.log").string();
  argv.insert(argv.begin(), {"sh", "-c", "exec \"$@\" 2>\"$0\"", log});
  auto child = ChildProcess::spawn(argv);
  if (!child) return fail("Xvfb could not be started");
  auto line = child->read_line(kHangLimit);
  if (!line || line->empty()) {
    child->kill(SIGTERM);
    child->wait();
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 2000) text = text.substr(text.size() - 2000);
    return fail("Xvfb gave no display number (is it installed?): " + text);
  }
  x->display_ = ":" + *line;
  x->process_.emplace(std::move(*child));
  // The number can be ours while its abstract socket belongs to a server of
  // another session (see display_numbers.hpp): then our clients would reach
  // that one.
  if (auto stranger = display_numbers::not_served_by(x->number(), x->process_->pid()); !stranger.empty()) {
    x->stop();
    return fail(stranger);
  }
  return x;
}

std::unique_ptr<Xvfb> Xvfb::start(const std::vector<std::string>& extra, std::string* why, std::optional<int> number) {
  // A restart stays on its number, or fails saying who serves it.
  if (number) return launch_one(extra, why, number);
  if (auto x = launch_one(extra, why, std::nullopt)) return x;
  // The lowest free number was served by a stranger; numbers far above it
  // are tried by name (-displayfd alone would pick the same one again).
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string display = display_numbers::unused_display();
    if (auto x = launch_one(extra, why, std::stoi(display.substr(1)))) return x;
  }
  return nullptr;
}

std::unique_ptr<Xvfb> Xvfb::start_restartable(const std::vector<std::string>& extra, std::string* why) {
  // Servers that pick a free number take the lowest one, so one far above
  // them stays free across a restart. A number taken already fails the
  // start at once; another is tried.
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> numbers(2000, 29999);
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int number = numbers(pick);
    if (!display_numbers::unused(number)) continue;
    if (auto x = start(extra, why, number)) return x;
  }
  return nullptr;
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::signal(int signal_number) {
  if (process_) process_->kill(signal_number);
}

void Xvfb::stop() {
  if (process_) {
    process_->kill(SIGTERM);
    process_->kill(SIGCONT);  // a frozen server acts on the SIGTERM only once resumed
    process_->wait();
    process_.reset();
  }
}

std::unique_ptr<TestWindow> TestWindow::create(const std::string& display, const Properties& props) {
  auto conn = connect(display);
  if (!conn) return nullptr;
  std::unique_ptr<TestWindow> w(new TestWindow());
  xcb_connection_t* c = conn->get();
  xcb_screen_t* screen = conn->screen();
  w->root_ = screen->root;
  w->window_ = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w->window_, screen->root, 10, 10, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  if (props.wm_class) {
    set_property(c, w->window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, props.wm_class->data(),
                 static_cast<std::uint32_t>(props.wm_class->size()));
  }
  if (props.net_wm_name) {
    set_property(c, w->window_, atom(*conn, "_NET_WM_NAME"), atom(*conn, "UTF8_STRING"), 8, props.net_wm_name->data(),
                 static_cast<std::uint32_t>(props.net_wm_name->size()));
  }
  if (props.wm_name) {
    set_property(c, w->window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, props.wm_name->data(),
                 static_cast<std::uint32_t>(props.wm_name->size()));
  }
  if (props.net_wm_pid) {
    set_property(c, w->window_, atom(*conn, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &*props.net_wm_pid, 1);
  }
  xcb_map_window(c, w->window_);
  if (!conn->sync()) return nullptr;  // all of it applied
  w->conn_ = std::move(conn);
  return w;
}

TestWindow::~TestWindow() {
  // Destroyed and waited for here: a connection that merely closes has its
  // windows destroyed whenever the server gets to it, and a probe on another
  // connection could still find the window alive right after.
  if (!conn_) return;
  xcb_destroy_window(conn_->get(), window_);
  qv_core::ignore_status(conn_->sync(), "the server is gone, and the window with it");
}

void TestWindow::make_active(bool with_client_list) {
  xcb_connection_t* c = conn_->get();
  if (with_client_list) set_property(c, root_, atom(*conn_, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32, &window_, 1);
  set_property(c, root_, atom(*conn_, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, &window_, 1);
  qv_core::ignore_status(conn_->sync(), "a test that needs the window active finds out when it reads it");
}

bool fake_motion(const std::string& display, int x, int y) {
  auto conn = connect(display, {&xcb_test_id});
  if (!conn || conn->extension(xcb_test_id) == nullptr) return false;
  auto cookie = xcb_test_fake_input_checked(conn->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME,
                                            conn->screen()->root, static_cast<std::int16_t>(x),
                                            static_cast<std::int16_t>(y), 0);
  // After the sync the request has been answered: the check does not wait.
  if (!conn->sync()) return false;
  xcb_generic_error_t* error = xcb_request_check(conn->get(), cookie);
  std::free(error);
  return error == nullptr;
}

bool paint_root(const std::string& display, std::uint32_t width, std::uint32_t height,
                const std::vector<std::uint8_t>& rgba) {
  // Painting a huge screen takes the server a while.
  auto conn = connect(display, {}, std::chrono::minutes(2));
  if (!conn || rgba.size() < std::size_t{width} * height * 4) return false;
  xcb_connection_t* c = conn->get();
  xcb_screen_t* screen = conn->screen();
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pixmap, 0, nullptr);
  // Rows of BGRX (the 24-bit TrueColor layout of Xvfb), as many per request
  // as the server's request limit allows.
  const std::size_t row_bytes = std::size_t{width} * 4;
  const std::size_t limit = std::size_t{xcb_get_maximum_request_length(c)} * 4 - 64;
  const std::uint32_t rows_per = static_cast<std::uint32_t>(std::max<std::size_t>(1, limit / row_bytes));
  std::vector<std::uint8_t> strip;
  for (std::uint32_t y = 0; y < height; y += rows_per) {
    const std::uint32_t rows = std::min(rows_per, height - y);
    strip.resize(row_bytes * rows);
    const std::uint8_t* in = rgba.data() + y * row_bytes;
    for (std::size_t i = 0; i < strip.size(); i += 4) {
      strip[i] = in[i + 2];
      strip[i + 1] = in[i + 1];
      strip[i + 2] = in[i];
      strip[i + 3] = 0;
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(width),
                  static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, screen->root_depth,
                  static_cast<std::uint32_t>(strip.size()), strip.data());
    if (!conn->usable()) return false;
  }
  const std::uint32_t back = pixmap;
  xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXMAP, &back);
  xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
  // The root keeps the pixmap once it is its background.
  xcb_free_gc(c, gc);
  xcb_free_pixmap(c, pixmap);
  return conn->sync().has_value();
}

std::vector<std::uint8_t> photo_like(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
  // Octaves from large soft shapes down to a few pixels, with a little
  // grain on top: the spectrum of a photograph.
  const std::uint32_t cells[] = {640, 256, 96, 40, 16, 7, 3};
  // Weighted so a 4K screen of it makes the 350-420 KiB screenshots (Base64,
  // full detail) users' desktops make.
  const float weights[] = {70, 40, 47, 32, 23, 18, 14};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      float light = 128;
      for (std::size_t o = 0; o < std::size(cells); ++o) light += weights[o] * value_noise(x, y, cells[o], seed + o);
      light += static_cast<float>(static_cast<int>(mix(x, y, seed ^ 0x5bd1e995u) % 17) - 8);
      const float warm = 40 * value_noise(x, y, 300, seed + 101) + 15 * value_noise(x, y, 50, seed + 102);
      const float green = 30 * value_noise(x, y, 220, seed + 103) + 12 * value_noise(x, y, 30, seed + 104);
      auto clamp = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); };
      std::uint8_t* p = &px[(std::size_t{y} * width + x) * 4];
      p[0] = clamp(light + warm);
      p[1] = clamp(light + green);
      p[2] = clamp(light - warm * 0.7f - green * 0.5f);
      p[3] = 255;
    }
  }
  return px;
}

}  // namespace qv_testing::x11
