#include "browser_sign_in.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

#include "qv_core/json.hpp"
#include "qv_core/os_error.hpp"
#include "qv_core/ports.hpp"
#include "qv_core/random.hpp"
#include "qv_core/url.hpp"
#include "qv_core/error.hpp"

namespace qv_agentd::browser_sign_in {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using qv_core::Task;

// ---- DeviceLink ----

DeviceLink::DeviceLink(std::string base_url) : base_url_(std::move(base_url)) {}

DeviceLinkState DeviceLink::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool DeviceLink::settle(DeviceLinkState outcome) {
  std::lock_guard lock(mu_);
  if (!std::holds_alternative<state::Pending>(state_)) return false;
  state_ = std::move(outcome);
  return true;
}

void DeviceLink::fail_approval(std::string message) {
  std::lock_guard lock(mu_);
  state_ = state::Failed{std::move(message)};
}

void DeviceLink::close() {
  std::function<void()> closer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closer = std::move(closer_);
    closer_ = nullptr;
  }
  if (closer) closer();
}

void DeviceLink::set_closer(std::function<void()> closer) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closer_ = std::move(closer);
      return;
    }
  }
  // Closed before the listener got going: stop it at once.
  closer();
}

// ---- the token ----

std::string format_token(std::span<const std::uint8_t, kTokenBytes> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kTokenChars);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t in_group = i % 16;
    if (in_group == 4 || in_group == 6 || in_group == 8 || in_group == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<qv_core::SecretString> new_state_token() {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  if (!qv_core::fill_random(bytes)) return std::nullopt;
  std::string text = format_token(bytes);
  qv_core::wipe(bytes.data(), bytes.size());
  qv_core::SecretString token(std::move(text));
  return token;
}

bool tokens_equal(std::string_view a, std::string_view b) noexcept {
  // The length is no secret (every token has 72 characters); the content is.
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

// ---- parsing ----

namespace {

void wipe_string(std::string& s) noexcept {
  qv_core::wipe(s.data(), s.capacity());
  s.clear();
}

// The head in the strict form the parser reads: every line ending CR LF, a
// request line with its version, and the blank line that ends the head. The
// old forms are what a plain client or a cut-off stream sends, and they say
// nothing different.
std::string strict_head(std::string_view head) {
  std::string out;
  out.reserve(head.size() + head.size() / 8 + 16);
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // An HTTP/0.9-style "METHOD target" line names no version.
  const bool needs_version = std::count(line.begin(), line.end(), ' ') == 1;
  out += line;
  if (needs_version) out += " HTTP/1.0";
  for (std::size_t i = line.size(); i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out += '\r';
    out += head[i];
  }
  if (!out.ends_with("\r\n\r\n")) out += out.ends_with("\r\n") ? "\r\n" : "\r\n\r\n";
  return out;
}

// Twice the listener's bounds: every bare line feed gains a CR.
constexpr std::uint32_t kMaxStrictHead = 2 * (kMaxRequestLine + kMaxHeaderBytes) + 64;

}  // namespace

std::map<std::string, std::string> query_of_request(std::string_view head) {
  std::string wire = strict_head(head);
  http::request_parser<http::empty_body> parser;
  // The listener bounds what it reads; these bounds hold for the parser on its own.
  parser.header_limit(kMaxStrictHead);
  // The body is never read (the head alone is the callback), so its size
  // does not matter.
  parser.body_limit(boost::none);
  error_code ec;
  try {
    parser.put(asio::buffer(wire), ec);
  } catch (const std::exception&) {  // a field beyond what the parser's fields can hold
    ec = http::error::header_limit;
  }
  std::map<std::string, std::string> query;
  const auto parsed_target = parser.get().target();
  const std::string_view target(parsed_target.data(), parsed_target.size());
  if (!ec && parser.is_header_done()) {
    // Only the origin form: a browser never sends another to a server it
    // reaches directly.
    if (target.starts_with('/') && qv_core::json::is_valid_utf8(target)) {
      const std::size_t q = target.find('?');
      if (q != std::string_view::npos) query = qv_core::url::parse_query(target.substr(q + 1));
    }
  }
  // The target may carry a key; the parser's copy goes with the wire's.
  if (!target.empty()) qv_core::wipe(const_cast<char*>(target.data()), target.size());
  wipe_string(wire);
  return query;
}

std::optional<std::size_t> head_end(std::string_view data) {
  std::size_t nl = data.find('\n');
  while (nl != std::string_view::npos) {
    const std::size_t p = nl + 1;
    if (p >= data.size()) return std::nullopt;
    if (data[p] == '\n') return p + 1;
    if (data[p] == '\r') {
      if (p + 1 >= data.size()) return std::nullopt;
      if (data[p + 1] == '\n') return p + 2;
    }
    nl = data.find('\n', p);
  }
  return std::nullopt;
}

DeviceLinkState outcome_of(const std::map<std::string, std::string>& query) {
  if (auto error = query.find("error"); error != query.end()) {
    if (error->second == "denied") return state::Denied{};
    return state::Failed{error->second};
  }
  auto key = query.find("key");
  // An empty key is no key: storing it would leave the agent without one.
  if (key == query.end() || key->second.empty()) return state::Failed{std::string(kNoApiKey)};
  auto text_of = [&query](const char* name) {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  return state::Approved{qv_core::SecretString(key->second), text_of("user_name"), text_of("user_login")};
}

// ---- answers ----

std::string http_answer(Page page) {
  std::string_view status = "200 OK";
  std::string_view title;
  std::string_view text;
  switch (page) {
    case Page::Linked:
      title = "Device linked";
      text = "You're signed in to Quelvara Stintdesk. You can close this tab and return to the desktop app.";
      break;
    case Page::Cancelled:
      title = "Sign-in cancelled";
      text = "You can close this tab and return to the desktop app.";
      break;
    case Page::Failed:
      title = "Sign-in failed";
      text = "The sign-in did not complete. Return to the desktop app to see why, then try again.";
      break;
    case Page::NotRecognised:
      status = "400 Bad Request";
      title = "Not a sign-in callback";
      text = "This address only answers the sign-in of Quelvara Stintdesk.";
      break;
  }
  const std::string body = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>{0}</title></head>"
      "<body style=\"font-family:sans-serif;text-align:center;padding:48px;\"><h2>{0}</h2><p>{1}</p></body></html>",
      title, text);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
}

Page page_for(const DeviceLinkState& outcome) {
  if (std::holds_alternative<state::Approved>(outcome)) return Page::Linked;
  if (std::holds_alternative<state::Denied>(outcome)) return Page::Cancelled;
  if (std::holds_alternative<state::Failed>(outcome)) return Page::Failed;
  return Page::NotRecognised;
}

// ---- the listener ----

tl::expected<tcp::acceptor, error_code> open_listener(const asio::any_io_executor& ex) {
  // Everything of one listener runs on its own strand.
  tcp::acceptor acceptor(asio::make_strand(ex));
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) qv_core::ignore_status(acceptor.local_endpoint(ec), "only asked to learn of a failure, in ec");
  if (ec) return tl::unexpected(ec);
  return acceptor;
}

namespace {

// One open connection of a listener, as far as making room needs to know.
struct OpenConnection {
  std::shared_ptr<tcp::socket> socket;
  bool sent_anything = false;
  bool sent_line = false;  // a whole request line has arrived
  bool sent_head = false;  // the whole head has arrived (or the stream ended)

  void close() {
    error_code ignored;
    socket->close(ignored);
  }
};

// One attempt's listener; touched only on its strand.
struct Listener {
  Listener(tcp::acceptor a, qv_core::SecretString t, std::shared_ptr<DeviceLink> l, ListenerOptions o)
      : acceptor(std::move(a)), deadline(acceptor.get_executor()), token(std::move(t)), link(std::move(l)),
        options(o) {}

  // Stops accepting, cancels the deadline and drops every connection except
  // the one still answering the callback.
  void finish(std::optional<std::uint64_t> keep = std::nullopt) {
    if (finished) return;
    finished = true;
    error_code ignored;
    acceptor.close(ignored);
    deadline.cancel();
    for (auto& [id, connection] : open) {
      if (!keep || id != *keep) connection->close();
    }
  }

  // Closes the oldest connection whose request head has not all arrived;
  // false when every open one is past its head (being answered).
  bool drop_oldest_incomplete() {
    for (auto it = open.begin(); it != open.end(); ++it) {  // ids grow with time
      if (it->second->sent_head) continue;
      it->second->close();
      open.erase(it);
      return true;
    }
    return false;
  }

  tcp::acceptor acceptor;
  asio::steady_timer deadline;
  qv_core::SecretString token;
  std::shared_ptr<DeviceLink> link;
  ListenerOptions options;
  bool finished = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<OpenConnection>> open;
};

enum class HeadKind : std::uint8_t { Complete, Empty, Broken, TooLong };

struct Head {
  HeadKind kind = HeadKind::Broken;
  std::string bytes;  // the request line and headers, up to the blank line
};

// Reads up to the end of the request head (or the end of the stream), within
// the size bounds; the head's bytes stay in data.
Task<Head> read_head(tcp::socket& connection, std::string& data, OpenConnection& state) {
  std::array<char, 4096> chunk{};
  bool at_end = false;
  for (;;) {
    const std::size_t nl = data.find('\n');
    state.sent_anything = !data.empty();
    state.sent_line = nl != std::string::npos;
    if (nl == std::string::npos ? data.size() >= kMaxRequestLine : nl + 1 > kMaxRequestLine)
      co_return Head{HeadKind::TooLong, {}};
    if (nl != std::string::npos) {
      if (auto end = head_end(data)) co_return Head{HeadKind::Complete, data.substr(0, *end)};
      if (data.size() - (nl + 1) > kMaxHeaderBytes) co_return Head{HeadKind::TooLong, {}};
    }
    if (at_end) {
      // The stream ended inside the head: take what came.
      if (data.empty()) co_return Head{HeadKind::Empty, {}};
      co_return Head{HeadKind::Complete, data};
    }
    auto [ec, n] = co_await connection.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    data.append(chunk.data(), n);
    if (ec == asio::error::eof) {
      at_end = true;
    } else if (ec) {
      co_return Head{HeadKind::Broken, {}};
    }
  }
}

Task<void> serve_connection(std::shared_ptr<Listener> listener, std::uint64_t id,
                            std::shared_ptr<OpenConnection> open) {
  std::shared_ptr<tcp::socket> connection = open->socket;
  // A connection that stays silent is closed early, and so is one that has
  // sent its request line but not the rest of its head (a browser sends its
  // head at once; one dribbling headers is not the callback). One still
  // sending its request line gets the whole limit.
  asio::steady_timer silent(listener->acceptor.get_executor());
  silent.expires_after(listener->options.silent_limit);
  silent.async_wait([open](error_code ec) {
    if (ec || open->sent_head) return;
    if (!open->sent_anything || open->sent_line) open->close();
  });
  // The whole exchange has one time limit: a client that dawdles is dropped.
  asio::steady_timer limit(listener->acceptor.get_executor());
  limit.expires_after(listener->options.connection_time_limit);
  limit.async_wait([connection](error_code ec) {
    if (ec) return;
    error_code ignored;
    connection->close(ignored);
  });

  std::string data;
  Head head = co_await read_head(*connection, data, *open);
  open->sent_head = true;  // the head is read: a wake-up of the timer already due must not close it now
  silent.cancel();
  std::optional<Page> page;
  if (head.kind == HeadKind::TooLong) {
    page = Page::NotRecognised;
  } else if (head.kind == HeadKind::Complete) {
    std::map<std::string, std::string> query = query_of_request(head.bytes);
    auto state = query.find("state");
    const bool matches = state != query.end() && tokens_equal(state->second, listener->token.reveal());
    if (!matches || listener->finished) {
      page = Page::NotRecognised;
    } else {
      DeviceLinkState outcome = outcome_of(query);
      page = page_for(outcome);
      // The state is settled before the page goes out, so a status read that
      // follows the browser's page already sees the outcome.
      listener->link->settle(std::move(outcome));
      listener->finish(id);
    }
    for (auto& [key, value] : query) wipe_string(value);
    wipe_string(head.bytes);
  }
  wipe_string(data);

  if (page) {
    const std::string answer = http_answer(*page);
    auto [write_ec, written] =
        co_await asio::async_write(*connection, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    qv_core::ignore_status(write_ec, "the browser's page is a courtesy; the sign-in goes on without it");
    qv_core::ignore_status(written, "likewise");
  }
  error_code ignored;
  connection->shutdown(tcp::socket::shutdown_send, ignored);
  connection->close(ignored);
  limit.cancel();
  // Only this connection's own entry: a dropped one may have made room for
  // another under a new id already.
  listener->open.erase(id);
}

Task<void> run_listener(std::shared_ptr<Listener> listener) {
  if (listener->finished) co_return;
  listener->deadline.expires_after(listener->options.deadline);
  listener->deadline.async_wait([listener](error_code ec) {
    if (ec || listener->finished) return;
    listener->link->settle(state::Failed{std::string(kTimedOut)});
    listener->finish();
  });

  while (!listener->finished) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (listener->finished) break;
    if (ec) {
      const std::string text = ec.category() == boost::system::system_category() ||
                                       ec.category() == boost::system::generic_category()
                                   ? qv_core::os_error_text(ec.value())
                                   : ec.message();
      listener->link->settle(state::Failed{std::string(kAcceptFailed) + text});
      listener->finish();
      break;
    }
    if (listener->open.size() >= listener->options.max_connections && !listener->drop_oldest_incomplete()) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    const std::uint64_t id = listener->next_id++;
    auto connection = std::make_shared<OpenConnection>();
    connection->socket = std::make_shared<tcp::socket>(std::move(socket));
    listener->open.emplace(id, connection);
    auto task = serve_connection(listener, id, std::move(connection));
    asio::co_spawn(listener->acceptor.get_executor(), std::move(task), asio::detached);
  }
}

}  // namespace

void await_callback(tcp::acceptor acceptor, qv_core::SecretString token, std::shared_ptr<DeviceLink> link,
                    ListenerOptions options) {
  auto listener = std::make_shared<Listener>(std::move(acceptor), std::move(token), link, options);
  auto ex = listener->acceptor.get_executor();
  std::weak_ptr<Listener> weak = listener;
  link->set_closer([weak, ex] {
    asio::post(ex, [weak] {
      if (auto alive = weak.lock()) alive->finish();
    });
  });
  auto task = run_listener(std::move(listener));
  asio::co_spawn(ex, std::move(task), asio::detached);
}

}  // namespace qv_agentd::browser_sign_in
