/*
 * Turns each page command name plus a JSON argument object into a reply text, mostly by building
 * one agent request, awaiting it through a Host and mapping the response. The kCommands table
 * drives everything: find locates a row by exact name, run checks the arguments and dispatches on
 * the row's Kind, build makes the request from an Args view of the object, and map turns the
 * response into JSON, or into a bare address for the SendThenOpen rows. Those rows go through
 * send_then_open, which vets the address with check_browser_url before Host::open_url. The tray's
 * open_dashboard reuses the same row.
 */
#include "commands.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "qv_core/records.hpp"
#include "qv_core/try.hpp"
#include "qv_core/url.hpp"

namespace quelvara_desktop_lib::commands {
namespace {

namespace json = qv_core::json;
namespace protocol = qv_ipc::protocol;
namespace req = protocol::request;
namespace resp = protocol::response;
using protocol::IpcRequest;
using protocol::IpcResponse;

// ---- arguments ----

using Built = tl::expected<IpcRequest, std::string>;

// A view over run's argument object, tied to the command's name for error texts. It holds a
// mutable reference, so it must not outlive the Value that run owns.
struct Args {
  std::string_view command;
  json::Value& object;  // an object (possibly empty)

  std::string invalid(std::string_view arg, std::string_view why) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, why);
  }
  // A key whose value is JSON null is treated as absent, so {"note":null} yields no note, and a
  // null required key is reported as missing.
  json::Value* find(std::string_view arg) const {
    json::Value* v = object.find(arg);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  // Required string: missing or null rejects, and so does any other JSON type, with
  // json::take_string's message after the argument and command names.
  tl::expected<std::string, std::string> text(std::string_view arg) const {
    json::Value* v = find(arg);
    if (v == nullptr) return tl::unexpected(invalid(arg, fmt::format("command {} missing required key {}", command, arg)));
    auto s = json::take_string(*v);
    if (!s) return tl::unexpected(invalid(arg, s.error().message));
    return std::move(*s);
  }
  // Absent or null gives an empty optional; a present value of the wrong type still rejects
  // through text, e.g. {"note":false}.
  tl::expected<std::optional<std::string>, std::string> optional_text(std::string_view arg) const {
    if (find(arg) == nullptr) return std::optional<std::string>();
    return text(arg);
  }
  // Absent or null gives an empty optional; otherwise read_i64 decides, and its rejection is
  // wrapped with the argument's name. The tests expect 1.5 and 9223372036854775808 to be refused
  // and INT64_MIN to be kept.
  tl::expected<std::optional<std::int64_t>, std::string> optional_i64(std::string_view arg) const {
    json::Value* v = find(arg);
    if (v == nullptr) return std::optional<std::int64_t>();
    auto n = json::read_i64(*v);
    if (!n) return tl::unexpected(invalid(arg, n.error().message));
    return std::optional<std::int64_t>(*n);
  }
  // Unlike the other readers, a boolean is always required: {} and {"keep":"yes"} both reject.
  tl::expected<bool, std::string> boolean(std::string_view arg) const {
    json::Value* v = find(arg);
    if (v == nullptr) return tl::unexpected(invalid(arg, fmt::format("command {} missing required key {}", command, arg)));
    auto b = json::read_bool(*v);
    if (!b) return tl::unexpected(invalid(arg, b.error().message));
    return *b;
  }
};

// For requests with no fields; the argument object is never read, so extra keys such as
// {"unused":1} are accepted.
template <typename R>
Built plain(const Args&) {
  return IpcRequest(R{});
}

Built login(const Args& a) {
  QV_TRY(identifier, a.text("identifier"));
  QV_TRY(secret, a.text("secret"));
  // The secret goes into the request as a SecretString, never as a plain string.
  qv_core::SecretString hidden(std::move(secret));
  return IpcRequest(req::Login{std::move(identifier), std::move(hidden)});
}

Built start_timer(const Args& a) {
  QV_TRY(note, a.optional_text("note"));
  return IpcRequest(req::StartTimer{std::move(note)});
}

Built set_active_project(const Args& a) {
  QV_TRY(project, a.optional_i64("projectId"));
  QV_TRY(task, a.optional_i64("taskId"));
  return IpcRequest(req::SetActiveProject{project, task});
}

Built resolve_idle_time(const Args& a) {
  QV_TRY(keep, a.boolean("keep"));
  return IpcRequest(req::ResolveIdleTime{keep});
}

Built set_odoo_config(const Args& a) {
  QV_TRY(base_url, a.text("baseUrl"));
  QV_TRY(api_key, a.text("apiKey"));
  // Same wrapping as login's secret. baseUrl is passed on exactly as given, surrounding spaces
  // included.
  qv_core::SecretString key(std::move(api_key));
  return IpcRequest(req::SetOdooConfig{std::move(base_url), std::move(key)});
}

// ---- replies ----

// A JSON text, or for the url rows the address to open.
using Mapped = tl::expected<std::string, std::string>;

// Ack rows answer the page with JSON null; any other response is rejected with the text
// ipc_client::expect_ack gives.
Mapped ack(IpcResponse r) {
  QV_TRY_VOID(ipc_client::expect_ack(std::move(r)));
  return std::string("null");
}

// The one accepted variant V through `write`; an Error reply's message
// unchanged; anything else the row's prefix and the reply's debug text.
template <typename V, typename F>
Mapped value_of(const IpcResponse& r, std::string_view prefix, F write) {
  // Checks in this order: the accepted variant, then Error (message alone), then anything else.
  // E.g. who_am_i answered with Ack rejects with "unexpected response to who_am_i: Ack".
  if (const auto* v = std::get_if<V>(&r)) {
    std::string out;
    write(out, *v);
    return out;
  }
  if (const auto* e = std::get_if<resp::Error>(&r)) return tl::unexpected(e->message);
  return tl::unexpected(std::string(prefix) + ipc_client::debug_text(r));
}

// Writes a JSON string, or the literal null when the value is absent.
void write_optional_text(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    json::write_string(out, *v);
  } else {
    out += "null";
  }
}

// Does not go through value_of, so an Error reply is not unwrapped: the page gets "unexpected
// response to ping: " followed by the Error's debug text.
Mapped ping_reply(IpcResponse r) {
  if (std::holds_alternative<resp::Pong>(r)) return std::string("true");
  return tl::unexpected("unexpected response to ping: " + ipc_client::debug_text(r));
}

Mapped health_reply(IpcResponse r) {
  return value_of<resp::Health>(r, "unexpected response to get_health: ",
                                [](std::string& out, const resp::Health& v) { qv_core::records::write_json(out, v.report); });
}

Mapped login_reply(IpcResponse r) {
  return value_of<resp::LoggedIn>(r, "unexpected response to login: ", [](std::string& out, const resp::LoggedIn& v) {
    json::write_string(out, v.display_name);
  });
}

Mapped who_am_i_reply(IpcResponse r) {
  return value_of<resp::CurrentUser>(r, "unexpected response to who_am_i: ",
                                     [](std::string& out, const resp::CurrentUser& v) {
                                       write_optional_text(out, v.display_name);
                                     });
}

Mapped projects_reply(IpcResponse r) {
  return value_of<resp::Projects>(r, "unexpected response to list_projects: ",
                                  [](std::string& out, const resp::Projects& v) {
                                    // Writes a JSON array with commas only between elements; no
                                    // projects gives "[]".
                                    out += '[';
                                    for (std::size_t i = 0; i < v.projects.size(); ++i) {
                                      if (i) out += ',';
                                      qv_core::records::write_json(out, v.projects[i]);
                                    }
                                    out += ']';
                                  });
}

Mapped active_project_reply(IpcResponse r) {
  return value_of<resp::ActiveProjectInfo>(r, "unexpected response to get_active_project: ",
                                           [](std::string& out, const resp::ActiveProjectInfo& v) {
                                             if (v.active) {
                                               qv_core::records::write_json(out, *v.active);
                                             } else {
                                               out += "null";
                                             }
                                           });
}

Mapped odoo_config_reply(IpcResponse r) {
  return value_of<resp::OdooConfig>(r, "unexpected response to get_odoo_config: ",
                                    [](std::string& out, const resp::OdooConfig& v) {
                                      // Builds the object by hand. With both fields absent the
                                      // text is {"base_url":null,"api_key":null}.
                                      out += "{\"base_url\":";
                                      write_optional_text(out, v.base_url);
                                      out += ",\"api_key\":";
                                      if (v.api_key) {
                                        // The key is revealed here on purpose, because
                                        // get_odoo_config's value to the page carries it.
                                        json::write_string(out, v.api_key->reveal());
                                      } else {
                                        out += "null";
                                      }
                                      out += '}';
                                    });
}

Mapped link_status_reply(IpcResponse r) {
  return value_of<resp::DeviceLinkStatus>(r, "unexpected response to get_device_link_status: ",
                                          [](std::string& out, const resp::DeviceLinkStatus& v) {
                                            protocol::write_json(out, v.status);
                                          });
}

// The url rows give the bare address, which goes to the browser, not the page.
Mapped dashboard_url(IpcResponse r) {
  // Assigns rather than appends: out becomes the raw address, not a JSON string, and
  // send_then_open reads it that way.
  return value_of<resp::DashboardLink>(r, "unexpected response to get_dashboard_link: ",
                                       [](std::string& out, const resp::DashboardLink& v) { out = v.url; });
}

Mapped device_link_url(IpcResponse r) {
  return value_of<resp::DeviceLinkStarted>(r, "unexpected response to start_device_link: ",
                                           [](std::string& out, const resp::DeviceLinkStarted& v) { out = v.auth_url; });
}

// ---- the table ----

enum class Kind : std::uint8_t {
  // The Kind picks the path in run; only Send and SendThenOpen rows have build and map.
  Send,         // one request, reply mapped to the page's value
  SendThenOpen, // one request, the mapped address handed to the browser
  // Shows the main window through the Host; nothing is sent to the agent.
  Raise,
  // Awaits Host::restart_agent and answers null, or passes on its rejection.
  Restart,
  // Answered from answer_at_once, with no request.
  Label,
};

// What a SendThenOpen row rejects with when no browser could be opened.
using Unopened = std::string (*)(std::string_view url);

// Ignores the address; the dashboard rejection names no address.
std::string no_browser(std::string_view) { return std::string(kNoBrowser); }

// Rows of kind Raise, Restart and Label leave build, map and unopened null, and run returns before
// it would call them. Only SendThenOpen rows set unopened.
struct Command {
  std::string_view name;
  Kind kind;
  Built (*build)(const Args&) = nullptr;
  Mapped (*map)(IpcResponse) = nullptr;
  Unopened unopened = nullptr;
};

// The row order is what names() exposes, so ping comes first and toggle_timer_shortcut_label last.
// The count 26 must match kNames and the header's list.
constexpr std::array<Command, 26> kCommands{{
    {"ping", Kind::Send, plain<req::Ping>, ping_reply},
    {"get_health", Kind::Send, plain<req::GetHealth>, health_reply},
    {"login", Kind::Send, login, login_reply},
    {"logout", Kind::Send, plain<req::Logout>, ack},
    {"start_timer", Kind::Send, start_timer, ack},
    {"pause_timer", Kind::Send, plain<req::PauseTimer>, ack},
    {"resume_timer", Kind::Send, plain<req::ResumeTimer>, ack},
    {"stop_timer", Kind::Send, plain<req::StopTimer>, ack},
    {"start_tracking", Kind::Send, plain<req::StartTracking>, ack},
    {"pause_tracking", Kind::Send, plain<req::PauseTracking>, ack},
    {"resume_tracking", Kind::Send, plain<req::ResumeTracking>, ack},
    {"stop_tracking", Kind::Send, plain<req::StopTracking>, ack},
    {"trigger_sync", Kind::Send, plain<req::TriggerSync>, ack},
    {"who_am_i", Kind::Send, plain<req::WhoAmI>, who_am_i_reply},
    {"list_projects", Kind::Send, plain<req::ListProjects>, projects_reply},
    {"set_active_project", Kind::Send, set_active_project, ack},
    {"get_active_project", Kind::Send, plain<req::GetActiveProject>, active_project_reply},
    {"resolve_idle_time", Kind::Send, resolve_idle_time, ack},
    {"bring_to_front", Kind::Raise},
    {"open_dashboard", Kind::SendThenOpen, plain<req::GetDashboardLink>, dashboard_url, no_browser},
    {"get_odoo_config", Kind::Send, plain<req::GetOdooConfig>, odoo_config_reply},
    {"set_odoo_config", Kind::Send, set_odoo_config, ack},
    {"start_device_link", Kind::SendThenOpen, plain<req::StartDeviceLink>, device_link_url, no_browser_for_sign_in},
    {"get_device_link_status", Kind::Send, plain<req::GetDeviceLinkStatus>, link_status_reply},
    {"restart_agent", Kind::Restart},
    {"toggle_timer_shortcut_label", Kind::Label},
}};

// Computed at compile time from kCommands, so it always lists the names in table order.
constexpr std::array<std::string_view, 26> kNames = [] {
  std::array<std::string_view, 26> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// A linear, exact, case-sensitive match: "Ping", "GET_HEALTH" and "get_health " all give nullptr.
const Command* find(std::string_view name) {
  auto it = std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

// Runs in this order: the request, the mapping to an address, the address check, and only then the
// browser. A failure at any step returns before anything is opened.
qv_core::Task<Reply> send_then_open(std::shared_ptr<Host> host, IpcRequest request, const Command& command) {
  QV_CO_AWAIT_TRY(reply, host->call(std::move(request)));
  QV_CO_TRY(url, command.map(std::move(reply)));
  if (auto usable = check_browser_url(url); !usable) co_return tl::unexpected(std::move(usable).error());
  auto opening = host->open_url(url);
  // The Host's own failure text is dropped and replaced with the row's unopened text for this
  // address.
  if (auto opened = co_await std::move(opening); !opened) co_return tl::unexpected(command.unopened(url));
  co_return std::string("null");
}

}  // namespace

std::span<const std::string_view> names() { return kNames; }

bool is_command(std::string_view name) { return find(name) != nullptr; }

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// Answers only the Label row. The registration flag is read on every call, so a false flag rejects
// rather than advertising the key.
std::optional<Reply> answer_at_once(std::string_view name, const Host& host) {
  const Command* c = find(name);
  if (c == nullptr || c->kind != Kind::Label) return std::nullopt;
  if (!host.shortcut_registered()) return Reply(tl::unexpected(std::string(kShortcutNotRegistered)));
  std::string out;
  json::write_string(out, kShortcutLabel);
  return Reply(std::move(out));
}

// Steps run in this order: name lookup, then null args become {}, then the object check. An
// unknown name is rejected before its arguments are looked at.
qv_core::Task<Reply> run(std::shared_ptr<Host> host, std::string name, json::Value args) {
  const Command* c = find(name);
  if (c == nullptr) co_return tl::unexpected(not_found(name));
  if (args.is_null()) args.set(json::Value::Object{});
  if (!args.is_object()) co_return tl::unexpected(fmt::format("invalid args for command `{}`: expected an object", name));

  switch (c->kind) {
    case Kind::Label:
      // The optional always holds a value here, because c is the Label row.
      co_return *answer_at_once(name, *host);
    case Kind::Raise:
      host->show_main_window();
      co_return std::string("null");
    case Kind::Restart: {
      QV_CO_AWAIT_TRY_VOID(host->restart_agent());
      co_return std::string("null");
    }
    case Kind::Send:
    case Kind::SendThenOpen:
      break;
  }

  // Argument errors reject here, before the Host is asked for anything.
  QV_CO_TRY(request, c->build(Args{c->name, args}));
  if (c->kind == Kind::SendThenOpen) co_return co_await send_then_open(std::move(host), std::move(request), *c);
  QV_CO_AWAIT_TRY(reply, host->call(std::move(request)));
  co_return c->map(std::move(reply));
}

qv_core::Task<Done> open_dashboard(std::shared_ptr<Host> host) {
  IpcRequest request = req::GetDashboardLink{};
  // Takes the open_dashboard table row so that the tray and the page share the mapping, the
  // address check and the no_browser text.
  QV_CO_AWAIT_TRY_VOID(send_then_open(std::move(host), std::move(request), *find("open_dashboard")));
  co_return Done{};
}

std::string no_browser_for_sign_in(std::string_view url) {
  return fmt::format("{} {}{}", kNoBrowser, kSignInByHand, url);
}

Done check_browser_url(std::string_view url) {
  // Whatever the agent names is opened by another program; only web
  // addresses may go there, never a local file or a script.
  auto refuse = [] { return tl::unexpected(std::string("invalid url: only http and https addresses can be opened")); };
  const auto parts = qv_core::url::authority_of(url);
  // The URL must parse into scheme and authority, and the scheme must be http or https; the tests
  // accept "HTTPS" as well.
  if (!parts || !qv_core::url::is_web_scheme(parts->scheme)) return refuse();
  const std::string_view host = parts->host_and_port;
  // An empty host, or a host part that starts with ':' (a port with no host), is refused.
  if (host.empty() || host.front() == ':') return refuse();
  // Control characters and blanks never belong in an address; a browser or
  // launcher could read them as separate arguments.
  for (unsigned char ch : url) {
    if (ch <= 0x20 || ch == 0x7f) return refuse();
  }
  return Done{};
}

}  // namespace quelvara_desktop_lib::commands
