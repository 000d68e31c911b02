#include "desktop_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_launcher.hpp"
#include "bridge.hpp"
#include "commands.hpp"
#include "hotkey_x11.hpp"
#include "ipc_client.hpp"
#include "main_thread.hpp"
#include "shortcut.hpp"
#include "tray.hpp"
#include "tray_icons.hpp"
#include "qv_core/error.hpp"

namespace quelvara_desktop_lib {
namespace {

namespace asio = boost::asio;
namespace protocol = qv_ipc::protocol;

constexpr const char* kScheme = "quelvara";
constexpr const char* kPageOrigin = "quelvara://app";
constexpr const char* kEntryPage = "quelvara://app/index.html";
constexpr const char* kWebResources = "/com/quelvara/stintdesk/desktop/web";
constexpr const char* kIconResource = "/com/quelvara/stintdesk/desktop/icon/quelvara-stintdesk.png";
constexpr const char* kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
    "connect-src 'self'; font-src 'self'; media-src 'none'; object-src 'none'; frame-src 'none'; "
    "worker-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One line to standard error, written whole even when threads write at once.
void say(std::string_view line) {
  std::string out(line);
  out += '\n';
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// A reply the page is waiting for; finished on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void finish(const std::string& json_text) {
    JSCValue* value = jsc_value_new_string(context, json_text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// An invoke command that waits for the agent check.
struct QueuedMessage {
  std::shared_ptr<PendingReply> reply;
  bridge::Message message;
};

class Shell;
Shell* g_shell = nullptr;

// What the commands, the tray and the shortcut need from the program.
class GtkHost final : public commands::Host {
 public:
  GtkHost(std::shared_ptr<const ipc_client::IpcClient> client,
          std::shared_ptr<const agent_launcher::AgentLauncher> launcher)
      : client_(std::move(client)), launcher_(std::move(launcher)) {}

  qv_core::Task<ipc_client::CallResult> call(protocol::IpcRequest request) override {
    if (!std::holds_alternative<protocol::request::GetHealth>(request)) co_return co_await client_->call(std::move(request));
    // The page reads the health every few seconds: when those reads find no
    // agent at all, it has died (crash, out of memory, killed), and nothing
    // else would bring it back.
    auto outcome = co_await client_->call_noting_absence(std::move(request));
    if (revival_.note(outcome.agent_absent, std::chrono::steady_clock::now())) {
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [launcher = launcher_]() -> qv_core::Task<void> { co_await launcher->ensure_running(say); },
          asio::detached);
    }
    co_return std::move(outcome.result);
  }
  void show_main_window() override;
  qv_core::Task<commands::Done> open_url(std::string url) override {
    // Launching goes through GIO on the main thread.
    return main_thread::await<commands::Done>(std::function<commands::Done()>([url = std::move(url)]() -> commands::Done {
      if (auto usable = commands::check_browser_url(url); !usable) return usable;
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "the browser could not be started";
        g_clear_error(&error);
        return tl::unexpected(std::move(text));
      }
      return {};
    }));
  }
  qv_core::Task<commands::Done> restart_agent() override { co_return co_await launcher_->restart(); }
  bool shortcut_registered() const override { return shortcut_registered_.load(); }

  void set_shortcut_registered(bool registered) { shortcut_registered_.store(registered); }

 private:
  std::shared_ptr<const ipc_client::IpcClient> client_;
  std::shared_ptr<const agent_launcher::AgentLauncher> launcher_;
  agent_launcher::Revival revival_;
  std::atomic<bool> shortcut_registered_{false};
};

class Shell {
 public:
  explicit Shell(bool automation) : automation_(automation) {}

  int run() {
    app_ = gtk_application_new(kApplicationId,
                               automation_ ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<Shell*>(self)->on_startup();
                     }),
                     this);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<Shell*>(self)->on_activate();
                     }),
                     this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<Shell*>(self)->on_shutdown();
                     }),
                     this);
    // The program takes no options: only its name goes to the application.
    char name[] = "quelvara-desktop";
    char* argv[] = {name, nullptr};
    const int status = g_application_run(G_APPLICATION(app_), 1, argv);
    g_object_unref(app_);
    app_ = nullptr;
    return status != 0 ? status : exit_status_;
  }

  void raise_main_window() {
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

 private:
  // ---- application ----

  void on_startup() {
    work_.emplace(asio::make_work_guard(io_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });

    client_ = std::make_shared<ipc_client::IpcClient>();
    launcher_ = std::make_shared<agent_launcher::AgentLauncher>(
        std::make_shared<ipc_client::IpcClient>(agent_launcher::kProbeLimits), agent_launcher::agent_beside_executable());
    host_ = std::make_shared<GtkHost>(client_, launcher_);

    // Ordered exit on SIGTERM/SIGINT, also when started from a terminal.
    for (int sig : {SIGTERM, SIGINT}) {
      g_unix_signal_add(sig, +[](gpointer app) -> gboolean {
        g_application_quit(G_APPLICATION(app));
        return G_SOURCE_CONTINUE;
      }, app_);
    }

    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kIconResource, nullptr)) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }

    if (automation_) {
      context_ = webkit_web_context_new_with_website_data_manager(webkit_website_data_manager_new_ephemeral());
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    } else {
      context_ = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
    }
    // One small page, no history: no memory cache and no page cache.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_, kScheme, on_app_scheme, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_), kScheme);

    content_ = webkit_user_content_manager_new();
    const std::string script(bridge::script());
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, user_script);
    webkit_user_script_unref(user_script);
    const std::string style(bridge::style());
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(style.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content_, sheet);
    webkit_user_style_sheet_unref(sheet);
    const std::string detailed = "script-message-with-reply-received::" + std::string(bridge::kHandlerName);
    g_signal_connect(content_, detailed.c_str(), G_CALLBACK(on_script_message), this);
    const std::string handler(bridge::kHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), nullptr);
  }

  void on_activate() {
    if (activated_) {
      // A second launch handed over to this instance.
      if (window_ == nullptr) {
        say("[quelvara] warning: a second launch arrived but there is no main window to raise");
        return;
      }
      raise_main_window();
      return;
    }
    activated_ = true;
    // The agent check goes first: when the agent has to be started, it starts
    // while WebKit brings up its processes, not after. The tray and the
    // shortcut do not wait for it: an agent that is slow or does not answer
    // must not leave the desktop without them.
    check_agent();
    if (!set_up_tray_and_shortcut()) return;
    if (automation_) {
      // The driver asks for the window (create-web-view); until then the
      // application stays up without one.
      g_application_hold(G_APPLICATION(app_));
    } else {
      create_window();
    }
  }

  void on_shutdown() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Replies still queued can no longer be answered by anyone.
    queued_.clear();
  }

  // ---- set-up: the agent check opens the gate; tray and shortcut at once ----

  void check_agent() {
    auto launcher = launcher_;
    asio::co_spawn(
        io_, [launcher]() -> qv_core::Task<void> { co_await launcher->ensure_running(say); },
        [this](std::exception_ptr) { main_thread::run([this] { open_gate(); }); });
  }

  bool set_up_tray_and_shortcut() {
    auto built = tray_icons::build(icon_dir(), [this](std::string_view id) { on_tray_item(id); });
    if (!built) {
      say("Failed to setup app: " + built.error());
      exit_status_ = 1;
      g_application_quit(G_APPLICATION(app_));
      return false;
    }
    // Before the page exists, so its one question about the label always
    // finds the outcome.
    host_->set_shortcut_registered(hotkey_x11::register_ctrl_alt_t([this] { on_hotkey(); }, say));
    return true;
  }

  void open_gate() {
    if (app_ == nullptr) return;
    gate_open_ = true;
    auto queued = std::move(queued_);
    queued_.clear();
    for (auto& m : queued) invoke(std::move(m.reply), std::move(m.message));
  }

  static std::string icon_dir() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (self.parent_path() / "icons").string();
  }

  // ---- window ----

  void create_window() {
    window_ = gtk_application_window_new(app_);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, kProductName);
    gtk_window_set_default_size(w, 440, 760);
    GdkGeometry minimum{};
    minimum.min_width = 380;
    minimum.min_height = 560;
    gtk_window_set_geometry_hints(w, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, TRUE);
    // Closing hides: the program lives on in the tray.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(widget);
                       return TRUE;
                     }),
                     nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, "is-controlled-by-automation", gboolean(automation_), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // GPU compositing buys this page (forms and text; no canvas, video or
    // heavy animation) nothing and costs the web process a GL context: on a
    // machine without a GPU, Mesa's software renderer, about 80 MB more and a
    // third more CPU time before the first frame. Software painting it is.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;  // no new windows
                     }),
                     nullptr);
    // window.close() from the page and the driver's end of session.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       auto* shell = static_cast<Shell*>(self);
                       if (shell->automation_) {
                         g_application_quit(G_APPLICATION(shell->app_));
                       } else if (shell->window_ != nullptr) {
                         gtk_widget_hide(shell->window_);
                       }
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    window_css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(window_css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Dark is the page's theme until it says otherwise.
    apply_theme(true);
    // Loading first sets WebKit's processes going while GTK maps the window.
    webkit_web_view_load_uri(view_, kEntryPage);
    gtk_widget_show_all(window_);
  }

  // ---- theme ----

  // The page's background in each theme: what the window and the web view
  // show until the page has painted, so the window never flashes white.
  static constexpr GdkRGBA kDarkBackground{0x0b / 255.0, 0x0f / 255.0, 0x12 / 255.0, 1.0};
  static constexpr GdkRGBA kLightBackground{0xf6 / 255.0, 0xf8 / 255.0, 0xf7 / 255.0, 1.0};

  void apply_theme(bool dark) {
    // GTK draws the open list of the page's selects itself: in the dark
    // variant of its theme for the dark page.
    if (GtkSettings* settings = gtk_settings_get_default())
      g_object_set(settings, "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
    const GdkRGBA& background = dark ? kDarkBackground : kLightBackground;
    if (view_ != nullptr) webkit_web_view_set_background_color(view_, &background);
    if (window_css_ != nullptr) {
      char* colour = gdk_rgba_to_string(&background);
      const std::string css = std::string("window { background-color: ") + colour + "; }";
      g_free(colour);
      gtk_css_provider_load_from_data(window_css_, css.c_str(), -1, nullptr);
    }
  }

  static bool on_own_page(const char* uri) {
    const std::string_view origin = kPageOrigin;
    return uri != nullptr && std::string_view(uri).starts_with(origin) &&
           (std::strlen(uri) == origin.size() || uri[origin.size()] == '/');
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The page's own origin only (about:blank is what a fresh view shows).
      if (on_own_page(uri) || g_strcmp0(uri, "about:blank") == 0) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    return FALSE;
  }

  // ---- page files ----

  static const char* content_type(std::string_view path) {
    struct Type {
      std::string_view ext;
      const char* type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
    };
    for (const Type& t : kTypes) {
      if (path.ends_with(t.ext)) return t.type;
    }
    return "application/octet-stream";
  }

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
    // Only quelvara://app/… serves files.
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!on_own_page(uri) || path == nullptr) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const std::string file = (g_strcmp0(path, "/") == 0 || *path == '\0') ? "/index.html" : path;
    const std::string resource = kWebResources + file;
    GError* error = nullptr;
    GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (bytes == nullptr) {
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, gint64(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, content_type(file));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // With nosniff, WebKit goes by the header alone: without it a stylesheet
    // loads with no rules, whatever set_content_type said.
    soup_message_headers_append(headers, "Content-Type", content_type(file));
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(in);
    g_bytes_unref(bytes);
  }

  // ---- automation (tests only) ----

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quelvara-desktop");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    if (shell->window_ == nullptr) shell->create_window();
    return shell->view_;
  }

  // ---- bridge ----

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // Only the app's own page may talk to the shell; navigation elsewhere is
    // refused, and this holds should anything slip through.
    if (shell->view_ == nullptr || !on_own_page(webkit_web_view_get_uri(shell->view_)) ||
        !jsc_value_is_string(value)) {
      pending->finish(bridge::fail("message refused: only the app's own page may use the bridge"));
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    auto message = bridge::parse(text != nullptr ? text : "");
    g_free(text);
    if (!message) {
      pending->finish(bridge::fail(message.error()));
    } else if (message->op == bridge::Op::Invoke && !shell->gate_open_) {
      // Commands wait until the agent check has ended (the agent may be
      // starting); the window's own operations never do.
      shell->queued_.push_back({std::move(pending), std::move(*message)});
    } else {
      shell->handle_message(std::move(pending), std::move(*message));
    }
    return TRUE;
  }

  void handle_message(std::shared_ptr<PendingReply> reply, bridge::Message message) {
    switch (message.op) {
      case bridge::Op::Invoke:
        invoke(std::move(reply), std::move(message));
        return;
      case bridge::Op::WindowMinimize:
        if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
        break;
      case bridge::Op::WindowToggleMaximize:
        if (window_ != nullptr) {
          if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
            gtk_window_unmaximize(GTK_WINDOW(window_));
          } else {
            gtk_window_maximize(GTK_WINDOW(window_));
          }
        }
        break;
      case bridge::Op::WindowClose:
        if (window_ != nullptr) gtk_widget_hide(window_);
        break;
      case bridge::Op::WindowStartDragging:
        start_dragging();
        break;
      case bridge::Op::NotificationIsPermissionGranted:
        reply->finish(bridge::ok("true"));
        return;
      case bridge::Op::NotificationRequestPermission:
        reply->finish(bridge::ok("\"granted\""));
        return;
      case bridge::Op::NotificationSend:
        notify(std::move(reply), message.title, message.body);
        return;
      case bridge::Op::WindowTheme:
        apply_theme(message.dark);
        break;
    }
    reply->finish(bridge::ok("null"));
  }

  void invoke(std::shared_ptr<PendingReply> reply, bridge::Message message) {
    if (auto at_once = commands::answer_at_once(message.cmd, *host_)) {
      reply->finish(*at_once ? bridge::ok(**at_once) : bridge::fail(at_once->error()));
      return;
    }
    if (!commands::is_command(message.cmd)) {
      reply->finish(bridge::fail(commands::not_found(message.cmd)));
      return;
    }
    // The reply moves on to the main thread, so its last reference is
    // always dropped there.
    asio::co_spawn(io_, commands::run(host_, std::move(message.cmd), std::move(message.args)),
                   [reply = std::move(reply)](std::exception_ptr failure, commands::Reply result) mutable {
                     std::string text = failure ? bridge::fail("the command failed unexpectedly")
                                        : result ? bridge::ok(*result)
                                                 : bridge::fail(result.error());
                     main_thread::run([reply = std::move(reply), text = std::move(text)] { reply->finish(text); });
                   });
  }

  void start_dragging() {
    if (window_ == nullptr) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
  }

  void notify(std::shared_ptr<PendingReply> reply, const std::string& title, const std::string& body) {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
    if (bus == nullptr) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    else g_object_ref(bus);
    if (bus == nullptr) {
      reply->finish(bridge::fail("notifications need a D-Bus session bus"));
      return;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const std::string app_name = kProductName;
    auto* holder = new std::shared_ptr<PendingReply>(std::move(reply));
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<PendingReply>> pending(static_cast<std::shared_ptr<PendingReply>*>(data));
          GError* error = nullptr;
          GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (answer != nullptr) {
            g_variant_unref(answer);
            (*pending)->finish(bridge::ok("null"));
          } else {
            (*pending)->finish(bridge::fail(error != nullptr ? error->message : "the notification was not shown"));
            g_clear_error(&error);
          }
        },
        holder);
    g_object_unref(bus);
  }

  // ---- tray and shortcut ----

  void on_tray_item(std::string_view id) {
    tray::Choice choice = tray::choose(id);
    switch (choice.action) {
      case tray::Action::Quit:
        exit_status_ = 0;
        g_application_quit(G_APPLICATION(app_));
        break;
      case tray::Action::RaiseWindow:
        raise_main_window();
        break;
      case tray::Action::OpenMyDashboard:
        asio::co_spawn(io_, tray::open_my_dashboard(host_), asio::detached);
        break;
      case tray::Action::SendRequest:
        // Fire and forget: the page shows the outcome at its next poll.
        asio::co_spawn(
            io_,
            [client = client_, request = std::move(*choice.request)]() mutable -> qv_core::Task<void> {
              auto outcome = co_await client->call(std::move(request));
              qv_core::ignore_status(outcome, "the page shows the outcome at its next poll");
            },
            asio::detached);
        break;
      case tray::Action::None:
        break;
    }
  }

  void on_hotkey() { asio::co_spawn(io_, shortcut::toggle_timer(host_, [](std::string line) { say(line); }), asio::detached); }

  bool automation_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkCssProvider* window_css_ = nullptr;
  bool activated_ = false;
  bool gate_open_ = false;
  std::vector<QueuedMessage> queued_;
  int exit_status_ = 0;

  asio::io_context io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<ipc_client::IpcClient> client_;
  std::shared_ptr<agent_launcher::AgentLauncher> launcher_;
  std::shared_ptr<GtkHost> host_;
};

void GtkHost::show_main_window() {
  main_thread::run([] {
    if (g_shell != nullptr) g_shell->raise_main_window();
  });
}

}  // namespace

int run() {
  g_set_prgname(kApplicationId);
  g_set_application_name(kProductName);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    say(std::string("error while running the Quelvara Stintdesk desktop shell: cannot open display: ") +
        (display != nullptr ? display : ""));
    return 1;
  }
  const char* automation = std::getenv(kAutomationVariable);
  Shell shell(automation != nullptr && std::string_view(automation) == "1");
  g_shell = &shell;
  const int status = shell.run();
  g_shell = nullptr;
  return status;
}

}  // namespace quelvara_desktop_lib
