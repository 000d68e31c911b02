#include "qv_testing/x11.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qv_testing::x11 {

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                      nullptr);
  const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
  std::free(reply);
  return a;
}

void set_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::uint8_t format,
                  const void* data, std::uint32_t units) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, type, format, units, data);
}

}  // namespace

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::unique_ptr<Xvfb> Xvfb::start(const std::vector<std::string>& extra, std::string* why, std::optional<int> number) {
  auto fail = [&](std::string reason) -> std::unique_ptr<Xvfb> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  // -displayfd picks a free display number and writes it to standard output.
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
  auto line = child->read_line(std::chrono::seconds(20));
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
  return x;
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
  if (process_) {
    process_->kill(SIGTERM);
    process_->wait();
    process_.reset();
  }
}

std::unique_ptr<TestWindow> TestWindow::create(const std::string& display, const Properties& props) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return nullptr;
  }
  std::unique_ptr<TestWindow> w(new TestWindow());
  w->c_ = c;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  w->root_ = screen->root;
  w->window_ = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w->window_, screen->root, 10, 10, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  if (props.wm_class) {
    set_property(c, w->window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, props.wm_class->data(),
                 static_cast<std::uint32_t>(props.wm_class->size()));
  }
  if (props.net_wm_name) {
    set_property(c, w->window_, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8, props.net_wm_name->data(),
                 static_cast<std::uint32_t>(props.net_wm_name->size()));
  }
  if (props.wm_name) {
    set_property(c, w->window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, props.wm_name->data(),
                 static_cast<std::uint32_t>(props.wm_name->size()));
  }
  if (props.net_wm_pid) {
    set_property(c, w->window_, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &*props.net_wm_pid, 1);
  }
  xcb_map_window(c, w->window_);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip: all of it applied
  return w;
}

TestWindow::~TestWindow() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

void TestWindow::make_active(bool with_client_list) {
  if (with_client_list) set_property(c_, root_, atom(c_, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32, &window_, 1);
  set_property(c_, root_, atom(c_, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, &window_, 1);
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

bool fake_motion(const std::string& display, int x, int y) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  bool ok = xcb_connection_has_error(c) == 0;
  if (ok) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto cookie = xcb_test_fake_input_checked(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root,
                                              static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    ok = error == nullptr;
    std::free(error);
  }
  xcb_disconnect(c);
  return ok;
}

}  // namespace qv_testing::x11
