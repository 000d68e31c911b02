#include "desktop_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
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

#include "agent_launcher.hpp"
#include "app_scheme_webkit.hpp"
#include "bridge_webkit.hpp"
#include "hotkey_x11.hpp"
#include "ipc_client.hpp"
#include "main_thread.hpp"
#include "main_window.hpp"
#include "program_host.hpp"
#include "shortcut.hpp"
#include "tray.hpp"
#include "tray_icons.hpp"
#include "qv_core/error.hpp"

namespace quelvara_desktop_lib {
namespace {

namespace asio = boost::asio;

constexpr const char* kIconResource = "/com/quelvara/stintdesk/desktop/icon/quelvara-stintdesk.png";

// One line to standard error, written whole even when threads write at once.
void say(std::string_view line) {
  std::string out(line);
  out += '\n';
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// The folder of the tray image: "icons" beside the running executable.
std::string icon_dir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path() / "icons").string();
}

class Shell;
Shell* g_shell = nullptr;

// The GtkApplication and the order things are set up in. The jobs themselves
// live elsewhere: the window (main_window), the page's scheme and navigation
// (app_scheme_webkit), the bridge (bridge_webkit), the agent (program_host),
// the tray and the shortcut (tray_icons, hotkey_x11).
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
    bridge_.reset();
    g_object_unref(app_);
    app_ = nullptr;
    return status != 0 ? status : exit_status_;
  }

  void raise_main_window() { window_.raise(); }

 private:
  // ---- application ----

  void on_startup() {
    work_.emplace(asio::make_work_guard(io_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });

    client_ = std::make_shared<ipc_client::IpcClient>();
    auto launcher = std::make_shared<agent_launcher::AgentLauncher>(
        std::make_shared<ipc_client::IpcClient>(agent_launcher::kProbeLimits), agent_launcher::agent_beside_executable());
    host_ = std::make_shared<ProgramHost>(
        client_, std::move(launcher),
        [] {
          if (g_shell != nullptr) g_shell->raise_main_window();
        },
        say);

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
    app_scheme_webkit::serve_page_files(context_);
    bridge_ = std::make_unique<bridge_webkit::PageBridge>(G_APPLICATION(app_), window_, io_.get_executor(), host_);
  }

  void on_activate() {
    if (activated_) {
      // A second launch handed over to this instance.
      if (!window_.exists()) {
        say("[quelvara] warning: a second launch arrived but there is no main window to raise");
        return;
      }
      window_.raise();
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
    // Commands still waiting can no longer be answered by anyone.
    if (bridge_) bridge_->drop_waiting();
  }

  // ---- set-up: the agent check opens the bridge's gate; tray and shortcut at once ----

  void check_agent() {
    asio::co_spawn(
        io_, [host = host_]() -> qv_core::Task<void> { co_await host->check_agent(); },
        [this](std::exception_ptr) {
          main_thread::run([this] {
            if (app_ != nullptr && bridge_) bridge_->open_gate();
          });
        });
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

  void create_window() {
    window_.create(app_, context_, bridge_->content_manager(), automation_, [this] {
      // The driver ends its session by closing the view; a user's page only
      // hides the window.
      if (automation_) {
        g_application_quit(G_APPLICATION(app_));
      } else {
        window_.hide();
      }
    });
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
    if (!shell->window_.exists()) shell->create_window();
    return shell->window_.view();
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
        window_.raise();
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
  WebKitWebContext* context_ = nullptr;
  MainWindow window_;
  std::unique_ptr<bridge_webkit::PageBridge> bridge_;
  bool activated_ = false;
  int exit_status_ = 0;

  asio::io_context io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<ipc_client::IpcClient> client_;
  std::shared_ptr<ProgramHost> host_;
};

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
