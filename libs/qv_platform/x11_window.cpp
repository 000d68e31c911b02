#include "qv_platform/x11_window.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "qv_core/json.hpp"
#include "qv_core/log.hpp"

namespace qv_platform::x11 {

namespace {

// Longest property read, in 32-bit units: 256 KiB of window list.
constexpr std::uint32_t kMaxPropertyUnits = 64 * 1024;
// Titles and class names are read no further than the characters kept need:
// four bytes (one unit) each at most. A character cut off by the read lies
// past the ones kept.
constexpr std::uint32_t kMaxTextUnits = kMaxWindowTextCharacters;

enum AtomIndex : std::size_t { kActiveWindow, kClientList, kWmName, kUtf8String, kWmPid, kAtomCount };
constexpr std::array<std::string_view, kAtomCount> kAtomNames = {"_NET_ACTIVE_WINDOW", "_NET_CLIENT_LIST",
                                                                  "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID"};

struct Property {
  xcb_atom_t type = XCB_NONE;
  std::uint8_t format = 0;
  std::string bytes;
};

// A property's value; nothing when the request fails (a stale window id gives
// BadWindow), the property is not set, or the server does not answer.
std::optional<Property> read_property(Connection& conn, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                      std::uint32_t max_units = kMaxPropertyUnits) {
  if (property == XCB_NONE) return std::nullopt;
  xcb_connection_t* c = conn.get();
  auto reply =
      conn.reply<xcb_get_property_reply_t>(xcb_get_property(c, 0, window, property, type, 0, max_units));
  if (!reply || (*reply)->type == XCB_NONE) return std::nullopt;
  Property out;
  out.type = (*reply)->type;
  out.format = (*reply)->format;
  const int length = xcb_get_property_value_length(reply->get());
  if (length > 0) out.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply->get())), length);
  return out;
}

std::vector<xcb_window_t> windows_of(const Property& p) {
  std::vector<xcb_window_t> out;
  if (p.format != 32) return out;
  out.resize(p.bytes.size() / sizeof(xcb_window_t));
  std::copy_n(p.bytes.data(), out.size() * sizeof(xcb_window_t), reinterpret_cast<char*>(out.data()));
  return out;
}

std::optional<std::string> process_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::string cut_to_characters(std::string_view utf8, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Every byte that does not continue a sequence starts a character.
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 && characters++ == limit) {
      return std::string(utf8.substr(0, i));
    }
  }
  return std::string(utf8);
}

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (const char ch : latin1) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string application_from_wm_class(std::string_view wm_class) {
  const auto nul = wm_class.find('\0');
  const std::string_view instance = wm_class.substr(0, nul);
  std::string_view klass;
  if (nul != std::string_view::npos) {
    klass = wm_class.substr(nul + 1);
    klass = klass.substr(0, klass.find('\0'));
  }
  return std::string(!klass.empty() ? klass : instance);
}

X11FocusedWindowProbe::X11FocusedWindowProbe(std::optional<std::string> display,
                                             std::shared_ptr<const Cancellation> cancel)
    : conn_(Connection::Options{std::move(display), kRoundTripLimit, std::move(cancel), {}}) {}

std::optional<FocusedWindow> X11FocusedWindowProbe::focused_window() {
  std::lock_guard lock(mu_);
  auto answer = conn_.use([this](Connection& conn) { return focused_on(conn); });
  if (!answer) {
    qv_core::log::debug(kWindowLogTarget, "could not enumerate windows", {{"error", answer.error()}});
    return std::nullopt;
  }
  return std::move(*answer);
}

std::optional<FocusedWindow> X11FocusedWindowProbe::focused_on(Connection& conn) {
  xcb_connection_t* c = conn.get();
  const xcb_window_t root = conn.screen()->root;

  // All atoms in one round trip; only_if_exists, so nothing is created.
  std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    cookies[i] = xcb_intern_atom(c, 1, static_cast<std::uint16_t>(kAtomNames[i].size()), kAtomNames[i].data());
  }
  std::array<xcb_atom_t, kAtomCount> atoms{};
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    auto reply = conn.reply<xcb_intern_atom_reply_t>(cookies[i]);
    if (!reply && reply.error().kind != RoundTripFailure::Kind::XError) return std::nullopt;
    atoms[i] = reply ? (*reply)->atom : XCB_NONE;
  }

  // The window list: the window manager's clients (a reparenting manager
  // hides them below its frames), else the root's children.
  std::vector<xcb_window_t> windows;
  if (auto clients = read_property(conn, root, atoms[kClientList], XCB_ATOM_WINDOW)) {
    windows = windows_of(*clients);
  } else {
    auto tree = conn.reply<xcb_query_tree_reply_t>(xcb_query_tree(c, root));
    if (!tree) {
      qv_core::log::debug(kWindowLogTarget, "could not enumerate windows",
                          {{"error", tree.error().text("QueryTree on the root")}});
      return std::nullopt;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree->get());
    windows.assign(children, children + xcb_query_tree_children_length(tree->get()));
  }

  const auto active_prop = read_property(conn, root, atoms[kActiveWindow], XCB_ATOM_WINDOW);
  if (!active_prop) return std::nullopt;
  const auto active_list = windows_of(*active_prop);
  if (active_list.empty() || active_list.front() == XCB_NONE) return std::nullopt;
  const xcb_window_t active = active_list.front();
  if (std::find(windows.begin(), windows.end(), active) == windows.end()) return std::nullopt;

  // Application name; a window without one is passed over.
  std::string application;
  if (auto wm_class = read_property(conn, active, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kMaxTextUnits)) {
    application = application_from_wm_class(wm_class->bytes);
  }
  if (application.empty()) {
    if (auto pid = read_property(conn, active, atoms[kWmPid], XCB_ATOM_CARDINAL);
        pid && pid->format == 32 && pid->bytes.size() >= 4) {
      std::uint32_t value = 0;
      std::copy_n(pid->bytes.data(), 4, reinterpret_cast<char*>(&value));
      application = process_name(value).value_or("");
    }
  }
  if (application.empty()) return std::nullopt;

  FocusedWindow out;
  out.application = cut_to_characters(qv_core::json::sanitize_utf8(application));
  std::string title;
  if (auto net_name = read_property(conn, active, atoms[kWmName], atoms[kUtf8String], kMaxTextUnits)) {
    title = qv_core::json::sanitize_utf8(net_name->bytes);
  }
  if (title.empty()) {
    if (auto wm_name = read_property(conn, active, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kMaxTextUnits)) {
      // STRING is Latin-1 by the ICCCM; a client that wrote UTF-8 says so.
      title = wm_name->type == atoms[kUtf8String] && atoms[kUtf8String] != XCB_NONE
                  ? qv_core::json::sanitize_utf8(wm_name->bytes)
                  : latin1_to_utf8(wm_name->bytes);
    }
  }
  if (!title.empty()) out.title = cut_to_characters(title);
  return out;
}

}  // namespace qv_platform::x11
