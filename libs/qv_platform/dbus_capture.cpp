#include "qv_platform/dbus_capture.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <gio/gio.h>

#include "qv_core/os_error.hpp"
#include "qv_platform/dbus_session.hpp"
#include "qv_platform/image_file.hpp"

namespace qv_platform::dbus {
namespace {

constexpr const char* kCancelled = "the screen capture was cancelled";

// Runs `capture` on a private context with a session-bus connection of its
// own, closed when it is done; what stood in the way otherwise.
template <typename Capture>
Outcome on_own_connection(std::chrono::milliseconds limit, const Cancellation* stop, Capture capture) {
  PrivateContext ctx(stop);
  auto connected = open_session_bus(ctx, limit);
  if (const auto* failure = std::get_if<BusFailure>(&connected)) {
    switch (*failure) {
      case BusFailure::NoBus:
        return NoBus{};
      case BusFailure::Cancelled:
        return Failed{kCancelled};
      case BusFailure::TooLong:
        return Failed{"connecting to the session bus took too long"};
    }
  }
  ConnectionPtr conn = std::move(std::get<ConnectionPtr>(connected));
  struct Closer {
    GDBusConnection* c;
    ~Closer() { g_dbus_connection_close_sync(c, nullptr, nullptr); }
  } closer{conn.get()};
  return capture(ctx, conn.get());
}

std::string error_text(const char* what, GError* e) {
  std::string text = what;
  if (e != nullptr) {
    gchar* remote = g_dbus_error_get_remote_error(e);
    if (remote != nullptr) {
      g_dbus_error_strip_remote_error(e);
      text += std::string(": ") + remote + ": " + e->message;
      g_free(remote);
    } else {
      text += std::string(": ") + e->message;
    }
  }
  return text;
}

// How long an answer that came after the limit is still waited for, so the
// image it names is removed rather than left in the user's folders.
constexpr std::chrono::milliseconds kLateAnswerGrace{2000};

// The local file a portal answer's URI names; nothing when it names none.
std::optional<std::filesystem::path> local_file(const std::string& uri) {
  gchar* file = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  if (file == nullptr) return std::nullopt;
  std::filesystem::path path(file);
  g_free(file);
  return path;
}

// The capture's image at `path` as its outcome (removed when made for it).
Outcome read_image(const std::filesystem::path& path, const capture::ImageExpectation& expected) {
  auto frame = capture::take_image(path, expected);
  if (!frame) return Failed{std::move(frame.error().message)};
  return std::move(*frame);
}

std::string request_token() {
  static std::atomic<unsigned> counter{0};
  return "quelvara_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1) + 1);
}

}  // namespace

namespace {

// The screenshot through the desktop portal, on `conn`.
Outcome ask_portal(PrivateContext& ctx, GDBusConnection* conn, std::chrono::milliseconds limit) {
  // The request object's path is known before the call: subscribing first
  // means an early answer cannot be missed.
  const gchar* unique = g_dbus_connection_get_unique_name(conn);
  if (unique == nullptr || unique[0] != ':') return Failed{"the session bus gave this connection no name"};
  std::string sender = unique + 1;  // without ':'
  for (char& ch : sender) {
    if (ch == '.') ch = '_';
  }
  const std::string token = request_token();
  std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

  struct Answer {
    bool done = false;
    guint32 code = 2;
    std::optional<std::string> uri;
  } answer;
  auto on_response = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer data) {
    auto* a = static_cast<Answer*>(data);
    if (a->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &a->code, &results);
    const gchar* uri = nullptr;
    if (g_variant_lookup(results, "uri", "&s", &uri) && uri != nullptr) a->uri = uri;
    g_variant_unref(results);
    a->done = true;
  };
  auto subscribe = [&](const std::string& p) {
    return g_dbus_connection_signal_subscribe(conn, "org.freedesktop.portal.Desktop",
                                              "org.freedesktop.portal.Request", "Response", p.c_str(), nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);
  };
  guint subscription = subscribe(path);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  // Files the portal writes are judged against the moment of the request.
  const auto requested_at = std::chrono::system_clock::now();
  const auto expected = capture::portal_expectation(requested_at);
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      conn, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Screenshot", "Screenshot", g_variant_new("(sa{sv})", "", &options),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, millis(limit), ctx.cancellable(), &raw));
  ErrorPtr error(raw);
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(conn, subscription);
    if (ctx.cancelled()) return Failed{kCancelled};
    return Failed{error_text("the desktop portal's Screenshot call failed", error.get())};
  }
  const gchar* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  if (handle != nullptr && path != handle) {
    // Portals older than the handle_token convention pick their own path.
    g_dbus_connection_signal_unsubscribe(conn, subscription);
    path = handle;
    subscription = subscribe(path);
  }

  const bool answered = ctx.run_until(Clock::now() + limit, [&] { return answer.done; });
  if (!answered) {
    // An answer just after the limit still names a file made for us.
    ctx.run_until(Clock::now() + kLateAnswerGrace, [&] { return answer.done; });
    if (auto late = answer.uri ? local_file(*answer.uri) : std::nullopt) capture::discard_image(*late, expected);
  }
  g_dbus_connection_signal_unsubscribe(conn, subscription);
  if (!answered) {
    // Tell the portal to drop the request; its answer no longer matters.
    // Sent without waiting for the reply: a stop must not wait on it.
    g_dbus_connection_call(conn, "org.freedesktop.portal.Desktop", path.c_str(),
                           "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
    if (ctx.cancelled()) return Failed{kCancelled};
    return Failed{"the desktop portal did not answer the screenshot request in time"};
  }
  const auto file_path = answer.uri ? local_file(*answer.uri) : std::nullopt;
  // A failed answer that still names an image leaves nothing behind.
  if (answer.code != 0 && file_path) capture::discard_image(*file_path, expected);
  if (answer.code == 1) return Failed{"the screenshot was cancelled at the desktop portal"};
  if (answer.code != 0) return Failed{"the desktop portal ended the screenshot request (code " + std::to_string(answer.code) + ")"};
  if (!answer.uri) return Failed{"the desktop portal answered without an image"};
  if (!file_path) return Failed{"the desktop portal's image is not a local file: " + *answer.uri};
  return read_image(*file_path, expected);
}

// The screenshot through GNOME Shell, on `conn`.
Outcome ask_gnome_shell(PrivateContext& ctx, GDBusConnection* conn, std::chrono::milliseconds limit) {
  // GNOME Shell writes where it is told: a folder only this user can enter.
  std::filesystem::path base = "/tmp";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') base = runtime;
  std::string pattern = (base / "quelvara-screenshot-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return Failed{std::string("cannot create a private folder for the screenshot: ") + qv_core::os_error_description(errno)};
  }
  const std::filesystem::path folder(pattern);
  struct FolderGuard {
    std::filesystem::path p;
    ~FolderGuard() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);  // removes links themselves, never their targets
    }
  } folder_guard{folder};
  const std::filesystem::path target = folder / "screenshot.png";
  const capture::ImageExpectation expected{{folder}, {}, std::chrono::system_clock::now()};

  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      conn, "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
      "Screenshot", g_variant_new("(bbs)", FALSE, FALSE, target.c_str()), G_VARIANT_TYPE("(bs)"),
      G_DBUS_CALL_FLAGS_NONE, millis(limit), ctx.cancellable(), &raw));
  ErrorPtr error(raw);
  if (!reply && ctx.cancelled()) return Failed{kCancelled};
  if (!reply) return Failed{error_text("GNOME Shell's Screenshot call failed", error.get())};
  gboolean success = FALSE;
  const gchar* used = nullptr;
  g_variant_get(reply.get(), "(b&s)", &success, &used);
  if (!success) return Failed{"GNOME Shell could not take the screenshot"};
  // Only the file inside our folder is read, whatever name comes back.
  const std::filesystem::path used_path = used != nullptr ? std::filesystem::path(used) : target;
  if (used_path.parent_path() != folder) {
    return Failed{"GNOME Shell wrote the screenshot outside the folder it was given: " + used_path.string()};
  }
  return read_image(used_path, expected);
}

}  // namespace

Outcome capture_with_portal(std::chrono::milliseconds limit, const Cancellation* stop) {
  return on_own_connection(limit, stop, [limit](PrivateContext& ctx, GDBusConnection* conn) {
    return ask_portal(ctx, conn, limit);
  });
}

Outcome capture_with_gnome_shell(std::chrono::milliseconds limit, const Cancellation* stop) {
  return on_own_connection(limit, stop, [limit](PrivateContext& ctx, GDBusConnection* conn) {
    return ask_gnome_shell(ctx, conn, limit);
  });
}

}  // namespace qv_platform::dbus
