#include "program_host.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include <gio/gio.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "main_thread.hpp"

namespace quelvara_desktop_lib {

namespace asio = boost::asio;

ProgramHost::ProgramHost(std::shared_ptr<const ipc_client::IpcClient> client,
                         std::shared_ptr<const agent_launcher::AgentLauncher> launcher,
                         std::function<void()> raise_main_window, std::function<void(std::string_view)> say,
                         agent_launcher::Revival::Clock::duration revival_gap)
    : client_(std::move(client)),
      launcher_(std::move(launcher)),
      raise_main_window_(std::move(raise_main_window)),
      say_(std::move(say)),
      revival_(revival_gap) {}

qv_core::Task<void> ProgramHost::check_agent() {
  // Named values, not a co_await inside the condition: g++ 12 lays out the
  // frame of a coroutine without local variables wrongly when a condition
  // holds a co_await (it crashed here).
  auto check = launcher_->ensure_running(say_);
  const bool answering = co_await std::move(check);
  if (!answering) revival_.note_failed_check(std::chrono::steady_clock::now());
}

qv_core::Task<ipc_client::CallResult> ProgramHost::call(qv_ipc::protocol::IpcRequest request) {
  if (!std::holds_alternative<qv_ipc::protocol::request::GetHealth>(request)) {
    co_return co_await client_->call(std::move(request));
  }
  auto outcome = co_await client_->call_noting_absence(std::move(request));
  if (revival_.note(outcome.agent_absent, std::chrono::steady_clock::now())) {
    // The executor is fetched in a statement of its own. With a co_await in
    // the same expression as the lambda below, g++ 12 destroys the lambda's
    // captures twice: every revival dropped one reference of the launcher
    // until it was freed while still in use.
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [launcher = launcher_, say = say_]() -> qv_core::Task<void> { co_await launcher->ensure_running(say); },
        asio::detached);
  }
  co_return std::move(outcome.result);
}

void ProgramHost::show_main_window() { main_thread::run(raise_main_window_); }

qv_core::Task<commands::Done> ProgramHost::open_url(std::string url) {
  // Launching goes through GIO on the main thread. GIO looks the default
  // browser up at each launch, so one installed since the last try is found.
  return main_thread::await<commands::Done>(
      std::function<commands::Done()>([url = std::move(url), say = say_]() -> commands::Done {
        if (auto usable = commands::check_browser_url(url); !usable) return usable;
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
          // GIO's text is in the user's language; the page gets a fixed one
          // and the reason stays here.
          std::string text = error != nullptr ? error->message : "the browser could not be started";
          g_clear_error(&error);
          say("[quelvara] warning: no web browser could be opened: " + text);
          return tl::unexpected(std::move(text));
        }
        return {};
      }));
}

qv_core::Task<commands::Done> ProgramHost::restart_agent() { co_return co_await launcher_->restart(); }

}  // namespace quelvara_desktop_lib
