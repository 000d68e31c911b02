#include "fake_odoo_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qv_core/event.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/json.hpp"
#include "qv_core/random.hpp"
#include "qv_core/time.hpp"

namespace qv_fake_odoo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = qv_core::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Every endpoint, searched by check_contract to map a path and by endpoint_from_name to map a
// control name; an Endpoint value missing here is answered as an unknown path and cannot be named
// on the control port.
constexpr std::array<Endpoint, 7> kEndpoints = {Endpoint::Token,  Endpoint::Events,     Endpoint::Projects,
                                                Endpoint::Today,  Endpoint::Config,     Endpoint::PortalLink,
                                                Endpoint::Register};

// Lower-cases byte by byte so header names can be compared with lower-case literals; the lambda
// takes unsigned char so that bytes above 127 never reach std::tolower as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Builds {"error":{"message":...}} with the message escaped by write_string, so "access denied"
// gives {"error":{"message":"access denied"}}.
std::string error_body(std::string_view message) {
  std::string out = R"({"error":{"message":)";
  json::write_string(out, message);
  out += "}}";
  return out;
}

// Two lower-case hex digits per byte, so 12 bytes give 24 characters; if fill_random fails, every
// byte is 0x5a and the text is "5a" repeated, and callers that need uniqueness add their own
// counter.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  if (!qv_core::fill_random(buf)) std::fill(buf.begin(), buf.end(), std::uint8_t{0x5a});
  std::string out;
  for (auto b : buf) out += fmt::format("{:02x}", b);
  return out;
}

// ---- contract checks: each returns the violation, or "" ----

// The compact form with every object's keys sorted; written here on its own so
// the check does not lean on the client's writer.
void write_canonical(std::string& out, const json::Value& v, bool sort) {
  using T = json::Value::Type;
  // Writes each value with no whitespace; the body checks compare this output byte for byte with
  // the raw request body, so any blank, reordered key or differently spelled number in the body
  // makes the request a violation.
  switch (v.type()) {
    case T::Null: out += "null"; break;
    case T::Bool: json::write_bool(out, v.as_bool()); break;
    case T::UInt: json::write_uint(out, v.as_uint()); break;
    case T::Int: json::write_int(out, v.as_int()); break;
    // Floats are spelled by nlohmann's writer, so a float in the body must already be in that
    // spelling to pass the comparison.
    case T::Float: json::write_nlohmann(out, nlohmann::json(v.as_float())); break;
    case T::String: json::write_string(out, v.as_string()); break;
    case T::Array: {
      out += '[';
      for (std::size_t i = 0; i < v.as_array().size(); ++i) {
        if (i) out += ',';
        write_canonical(out, v.as_array()[i], sort);
      }
      out += ']';
      break;
    }
    case T::Object: {
      // Pointers to the members are sorted, not the members themselves, so the value being written
      // is left untouched.
      std::vector<const json::Member*> members;
      for (const auto& m : v.as_object()) members.push_back(&m);
      // stable_sort on the key bytes keeps duplicate keys in their original order; with sort false
      // the input order is kept and the callers check key order separately through keys_of.
      if (sort) {
        std::stable_sort(members.begin(), members.end(),
                         [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      }
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        json::write_string(out, members[i]->key);
        out += ':';
        write_canonical(out, members[i]->value, sort);
      }
      out += '}';
      break;
    }
  }
}

// Keys in document order with duplicates kept, so comparing the result with an expected list
// rejects missing, extra, repeated and misordered keys at once; the value must already be an
// object, which each caller tests first.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.push_back(m.key);
  return out;
}

// Comma-joins with no blanks, for messages: {"name","platform"} gives "name,platform".
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// Accepts a string only if Uuid::parse takes it and to_string writes it back unchanged, so any
// spelling parse accepts but to_string would write differently is rejected.
bool is_canonical_uuid(const json::Value& v) {
  if (!v.is_string()) return false;
  auto u = qv_core::Uuid::parse(v.as_string());
  return u && u->to_string() == v.as_string();
}

// Both integer kinds count; a number parsed as Float, such as 2.0, does not.
bool is_integer(const json::Value& v) {
  return v.type() == json::Value::Type::UInt || v.type() == json::Value::Type::Int;
}

// Brings either integer kind to a signed 64-bit value so it can be compared with the project and
// task ids of a timer event.
std::int64_t integer_of(const json::Value& v) {
  return v.type() == json::Value::Type::UInt ? static_cast<std::int64_t>(v.as_uint()) : v.as_int();
}

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00" with the fewest fraction digits.
std::string check_event_timestamp(const std::string& s) {
  // Lengths: 19 characters of date and time plus 6 for "+00:00" give the minimum of 25; a fraction
  // adds a dot and 3, 6 or 9 digits.
  auto bad = [&] { return "event_timestamp is not the +00:00 display form: " + s; };
  if (s.size() < 25 || !s.ends_with("+00:00")) return bad();
  const std::string_view core = std::string_view(s).substr(0, s.size() - 6);
  // Only the position of the 'T' is checked here; the digits and ranges of the date and time are
  // left to parse_rfc3339 below.
  if (core.size() < 19 || core[10] != 'T') return bad();
  if (core.size() > 19) {
    if (core[19] != '.') return bad();
    const std::string_view frac = core.substr(20);
    if (frac.size() != 3 && frac.size() != 6 && frac.size() != 9) return bad();
    if (!std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; })) return bad();
    // Enforces the fewest digits: ".120" passes, ".120000" fails because it could be written
    // ".120", and ".000" fails because a zero fraction is written without a dot.
    if (frac.ends_with("000")) return bad();
  }
  if (!qv_core::Timestamp::parse_rfc3339(s)) return bad();
  return {};
}

// Checks in a fixed order and returns the first failure: strict JSON, canonical form with sorted
// keys, a one-key envelope, exactly one event, its five keys, timestamp, schema version, payload,
// type names, metadata shape and ids, and for timer events the agreement of metadata with the
// event's own project and task. event_id is written only when every check passes.
std::string check_events_body(const std::string& body, std::string* event_id) {
  auto doc = json::parse(body);
  if (!doc) return "events body is not strict JSON: " + doc.error().to_string();
  std::string canonical;
  write_canonical(canonical, *doc, true);
  // Because the canonical form sorts keys, the key lists checked below must themselves be in
  // sorted order.
  if (canonical != body) return "events body is not compact JSON with sorted keys";
  if (!doc->is_object() || keys_of(*doc) != std::vector<std::string>{"events"})
    return "events body must be an object with the one key \"events\"";
  const json::Value& events = *doc->find("events");
  if (!events.is_array() || events.as_array().size() != 1) return "\"events\" must be an array of exactly one event";
  const json::Value& ev = events.as_array()[0];
  static const std::vector<std::string> kKeys = {"event_timestamp", "event_type", "metadata", "payload",
                                                 "schema_version"};
  if (!ev.is_object() || keys_of(ev) != kKeys) return "event object keys must be " + join(kKeys);

  const json::Value& ts = *ev.find("event_timestamp");
  if (!ts.is_string()) return "event_timestamp must be a string";
  if (auto v = check_event_timestamp(ts.as_string()); !v.empty()) return v;

  const json::Value& sv = *ev.find("schema_version");
  // Only an unsigned integer 1 passes; 1.0 is parsed as a Float and fails.
  if (sv.type() != json::Value::Type::UInt || sv.as_uint() != 1) return "schema_version must be the integer 1";

  json::Value payload = *ev.find("payload");
  auto event = qv_core::event::read_domain_event(payload);
  if (!event) return "payload is not a domain event: " + event.error().to_string();
  const auto kind = qv_core::event::kind_of(*event);
  const json::Value& type = *ev.find("event_type");
  // event_type must be the string as_str gives for the kind of the decoded payload, so a valid
  // payload under the wrong event_type is a violation.
  if (!type.is_string() || type.as_string() != qv_core::event::as_str(kind))
    return fmt::format("event_type must be \"{}\" for this payload", qv_core::event::as_str(kind));
  const json::Value* tag = ev.find("payload")->find("type");
  if (tag == nullptr || !tag->is_string() || tag->as_string() != qv_core::event::variant_name(kind))
    return "payload \"type\" must name the event's variant";

  const json::Value& meta = *ev.find("metadata");
  if (!meta.is_object()) return "metadata must be an object";
  const auto meta_keys = keys_of(meta);
  // The three allowed key lists, each sorted; task_id may appear only together with project_id.
  static const std::vector<std::vector<std::string>> kMetaShapes = {
      {"correlation_id", "event_id"},
      {"correlation_id", "event_id", "project_id"},
      {"correlation_id", "event_id", "project_id", "task_id"}};
  if (std::find(kMetaShapes.begin(), kMetaShapes.end(), meta_keys) == kMetaShapes.end())
    return "metadata keys must be correlation_id,event_id[,project_id[,task_id]], got " + join(meta_keys);
  if (!is_canonical_uuid(*meta.find("correlation_id")) || !is_canonical_uuid(*meta.find("event_id")))
    return "metadata ids must be 36-character lower-case UUIDs";
  const json::Value* project = meta.find("project_id");
  const json::Value* task = meta.find("task_id");
  if ((project && !is_integer(*project)) || (task && !is_integer(*task))) return "project_id and task_id must be integers";

  // Timer start and stop carry their own project; the metadata must agree with it.
  std::optional<std::int64_t> own_project, own_task;
  bool timer_kind = false;
  if (auto* s = std::get_if<qv_core::event::TimerStarted>(&*event)) {
    timer_kind = true;
    own_project = s->project_id;
    own_task = s->task_id;
  } else if (auto* s2 = std::get_if<qv_core::event::TimerStopped>(&*event)) {
    timer_kind = true;
    own_project = s2->project_id;
    own_task = s2->task_id;
  }
  // want_task is true only when the event carries both a project and a task. Example: TimerStarted
  // with project 2 and no task needs metadata project_id 2 and no task_id; with project 2 and task
  // 11 it needs both; with a task but no project it needs neither.
  if (timer_kind) {
    const bool want_task = own_project.has_value() && own_task.has_value();
    const bool project_ok = (project != nullptr) == own_project.has_value() &&
                            (project == nullptr || integer_of(*project) == own_project.value_or(0));
    const bool task_ok = (task != nullptr) == want_task && (task == nullptr || integer_of(*task) == own_task.value_or(0));
    if (!project_ok || !task_ok) return "metadata project of a timer event must be the event's own project and task";
  }
  *event_id = meta.find("event_id")->as_string();
  return {};
}

// Requires exactly {"api_key":<string>} in compact form; with one key, key order cannot matter, so
// the canonical form is written unsorted.
std::string check_token_body(const std::string& body, std::string* api_key) {
  auto doc = json::parse(body);
  if (!doc) return "token body is not strict JSON: " + doc.error().to_string();
  if (!doc->is_object() || keys_of(*doc) != std::vector<std::string>{"api_key"} || !doc->find("api_key")->is_string())
    return "token body must be {\"api_key\": string}";
  std::string canonical;
  write_canonical(canonical, *doc, false);
  if (canonical != body) return "token body is not compact JSON";
  *api_key = doc->find("api_key")->as_string();
  return {};
}

// Four string members whose order is fixed by kKeys; the canonical form is written unsorted here,
// so the order check comes from the keys_of comparison alone.
std::string check_register_body(const std::string& body) {
  auto doc = json::parse(body);
  if (!doc) return "registration body is not strict JSON: " + doc.error().to_string();
  static const std::vector<std::string> kKeys = {"app_version", "device_uuid", "name", "platform"};
  if (!doc->is_object() || keys_of(*doc) != kKeys) return "registration body keys must be " + join(kKeys);
  for (const auto& m : doc->as_object())
    if (!m.value.is_string()) return "registration member \"" + m.key + "\" must be a string";
  if (!is_canonical_uuid(*doc->find("device_uuid"))) return "device_uuid must be a 36-character lower-case UUID";
  std::string canonical;
  write_canonical(canonical, *doc, false);
  if (canonical != body) return "registration body is not compact JSON";
  return {};
}

// Only upper-case hex digits count, so "%2f" makes check_today_query reject the query.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not the canonical form
}

// The query of /api/v1/time/today: nothing, or "tz=" with the zone in the
// canonical application/x-www-form-urlencoded form.
std::string check_today_query(const RecordedRequest& r) {
  // No query passes. Otherwise the query must be "tz=" and one form-encoded zone:
  // "tz=Europe%2FParis" passes, "tz=Europe/Paris" fails on '/', "tz=%41" fails because 'A' must be
  // written as itself, and "tz=a&x=1" fails on '&'.
  if (!r.has_query) return {};
  if (!r.query.starts_with("tz=")) return "today's query must be tz=<zone>";
  const std::string_view enc = std::string_view(r.query).substr(3);
  for (std::size_t i = 0; i < enc.size(); ++i) {
    const auto c = static_cast<unsigned char>(enc[i]);
    // The bytes allowed as themselves; '+' stands for a blank, so a blank written as "%20" is
    // rejected below.
    const bool plain = std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_' || c == '+';
    if (plain) continue;
    // A '%' needs two characters after it; "tz=a%2" fails here.
    if (c != '%' || i + 2 >= enc.size()) return "tz is not form-encoded";
    const int hi = hex_value(enc[i + 1]);
    const int lo = hex_value(enc[i + 2]);
    if (hi < 0 || lo < 0) return "tz is not form-encoded with upper-case hex digits";
    const auto byte = static_cast<unsigned char>(hi * 16 + lo);
    if (std::isalnum(byte) || byte == '*' || byte == '-' || byte == '.' || byte == '_' || byte == ' ')
      return "tz encodes a byte that must be written as itself";
    i += 2;
  }
  return {};
}

// Form decoding of one query key or value ("+" is a blank).
std::string form_decode(std::string_view text) {
  // Accepts hex digits of either case, unlike hex_value above.
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Letters, digits and -._~ are written as themselves and every other byte as %XX with
    // upper-case hex, so "a b/c" gives "a%20b%2Fc" and a multi-byte character becomes one escape
    // per byte.
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned>(u));
    }
  }
  return out;
}

// Escapes the four characters that matter in element text and in double-quoted attributes; the
// sign-in page places its links only inside double quotes.
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// One scripted reaction: it applies to the next remaining requests, all endpoints or only the one
// named; status and body are used by Fail alone. A rule with remaining 0 stays in the list but is
// skipped.
struct Rule {
  enum class Kind { Fail, Hang, CloseMid } kind;
  std::size_t remaining = 0;
  std::optional<Endpoint> only;
  unsigned status = 0;
  std::string body;
};

// Expiry is kept on the steady clock, so a jump of the wall clock does not expire a token.
struct TokenInfo {
  Clock::time_point expires;
  bool revoked = false;
};

// What to do with one request, decided under the lock.
struct Decision {
  enum class Kind { Answer, Hang, CloseMid } kind = Kind::Answer;
  std::optional<Endpoint> endpoint;
  bool auth_endpoint = false;
  bool wrong_method = false;
  bool scripted = false;  // status/body come from a rule
  unsigned status = 0;
  std::string body;
  std::string event_id;
  std::string presented_token;
  std::string api_key;
  // Position of the request in recorded, which is only appended to, so the index stays valid for
  // finish_record.
  std::size_t record_index = 0;
};

}  // namespace

// Exact paths matched against the request path with the query removed.
std::string_view endpoint_path(Endpoint e) {
  switch (e) {
    case Endpoint::Token: return "/api/v1/auth/token";
    case Endpoint::Events: return "/api/v1/events";
    case Endpoint::Projects: return "/api/v1/projects";
    case Endpoint::Today: return "/api/v1/time/today";
    case Endpoint::Config: return "/api/v1/config";
    case Endpoint::PortalLink: return "/api/v1/portal/link";
    case Endpoint::Register: return "/api/v1/devices/register";
  }
  return {};
}

// Names used on the control port's "endpoint" argument.
std::string_view endpoint_name(Endpoint e) {
  switch (e) {
    case Endpoint::Token: return "token";
    case Endpoint::Events: return "events";
    case Endpoint::Projects: return "projects";
    case Endpoint::Today: return "today";
    case Endpoint::Config: return "config";
    case Endpoint::PortalLink: return "portal_link";
    case Endpoint::Register: return "register";
  }
  return {};
}

// Linear search by name: "portal_link" gives PortalLink, an unknown name gives nullopt, which
// control_request turns into a 400.
std::optional<Endpoint> endpoint_from_name(std::string_view name) {
  for (auto e : kEndpoints)
    if (endpoint_name(e) == name) return e;
  return std::nullopt;
}

// Parses the query as &-separated key=value pairs, form-decoding both sides; pieces without '='
// are skipped and a repeated key keeps its last value. Without a valid port and a non-empty state
// it returns nullopt and serve answers 400.
std::optional<std::string> sign_in_page(std::string_view query, std::string_view api_key) {
  std::map<std::string, std::string> fields;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    fields[form_decode(piece.substr(0, eq))] = form_decode(piece.substr(eq + 1));
  }
  // operator[] inserts an empty value for a missing key, so a missing field and an empty one are
  // treated alike.
  const std::string& port = fields["port"];
  const std::string& state = fields["state"];
  // At most five digits keeps stoul from throwing out_of_range, and the range check then rejects 0
  // and values above 65535.
  const bool port_ok = !port.empty() && port.size() <= 5 &&
                       std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                       std::stoul(port) >= 1 && std::stoul(port) <= 65535;
  if (!port_ok || state.empty()) return std::nullopt;
  const std::string back = fmt::format("http://127.0.0.1:{}/callback?state={}", port, form_encode(state));
  const std::string approve = fmt::format("{}&key={}&user_name={}&user_login={}", back, form_encode(api_key),
                                          form_encode(kDemoUserName), form_encode(kDemoUserLogin));
  const std::string deny = back + "&error=denied";
  // Both links are HTML-escaped, turning each '&' of the URLs into &amp; inside the href
  // attributes.
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fake Odoo: sign in</title></head>"
      "<body style=\"font-family:sans-serif;text-align:center;padding:48px;\">"
      "<h2>Fake Odoo server</h2><p>Quelvara Stintdesk asks to sign in as {}.</p>"
      "<p><a href=\"{}\">Approve</a> &nbsp; <a href=\"{}\">Deny</a></p></body></html>",
      html_escape(kDemoUserName), html_escape(approve), html_escape(deny));
}

// Returns the first header with exactly this name; serve stores names lower-cased, so callers must
// pass lower-case names, and check_contract counts duplicates separately.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

// Everything behind the public class, held by shared_ptr so its address stays fixed for the io
// thread and the lambdas that capture it.
struct FakeOdooServer::Impl {
  // token_expires_in is initialised from options, which works because options is declared, and so
  // constructed, before it.
  explicit Impl(Options o) : options(std::move(o)), token_expires_in(options.token_expires_in) {}

  // ---- configuration and state (under mu) ----
  Options options;
  // Engaged only when Options carries TLS files; base_url and accept_loop choose between http and
  // https on it.
  std::optional<asio::ssl::context> tls;
  // Mutable so that const members such as events_paused can lock it.
  mutable std::mutex mu;
  // Atomic so accept_loop can read it without mu; only connections accepted after it is set are
  // held silently.
  std::atomic<bool> never_answer{false};  // accept connections, read and answer nothing
  // Consulted in insertion order by decide; the first live matching rule takes the request.
  std::vector<Rule> rules;
  // Per-endpoint status and body that replace the normal reply until cleared; the token check
  // still comes first.
  std::map<Endpoint, std::pair<unsigned, std::string>> overrides;
  // The lifetime given to new tokens, set by the setter or the control port and restored from
  // options by reset_script.
  std::uint64_t token_expires_in;
  std::chrono::milliseconds delay{0};
  std::optional<Endpoint> delay_only;
  // When set, an unscripted event request waits once events_since_pause reaches it;
  // events_since_pause counts events answered since the last pause_after_events.
  std::optional<std::size_t> pause_after;
  std::size_t events_since_pause = 0;
  // Tokens are never erased; revoke marks them, and answer rejects revoked or expired ones.
  std::map<std::string, TokenInfo> tokens;
  std::uint64_t token_counter = 0;
  // The set answers "seen before" for event ids; accepted_ids keeps the order of first acceptance
  // for accepted_event_ids.
  std::set<std::string> seen_event_ids;
  std::vector<std::string> accepted_ids;
  // Every request serve reads, except the sign-in page and the icon; seq is position plus one.
  std::vector<RecordedRequest> recorded;
  std::vector<std::string> violation_list;
  // Opened in append mode when a record file is given; if opening fails it stays closed and
  // finish_record writes nothing.
  std::ofstream record;
  // Counts every accepted connection, the silently held ones included.
  std::atomic<std::uint64_t> connections{0};
  // Set once in the constructor before the io thread starts, so port() reads it without a lock.
  std::uint16_t port = 0;

  // A separate mutex so waiting for shutdown never holds mu.
  std::mutex shutdown_mu;
  std::condition_variable shutdown_cv;
  bool shutdown_requested = false;

  // ---- networking (io thread only); declared last so it goes first ----
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<tcp::acceptor> control;
  // Set to expire at time_point::max, so it never fires; event requests paused by pause_after wait
  // on it, and cancel wakes them all to check events_paused again. Cancelling leaves the expiry as
  // it is, so later waits still wait.
  asio::steady_timer resume_signal{io, Clock::time_point::max()};
  // Runs io.run() until the destructor stops the context.
  std::thread thread;

  std::string base_url() const {
    return fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", port);
  }

  // ---- one request ----

  std::string check_contract(const RecordedRequest& r, std::optional<Endpoint>& endpoint, Decision& d) {
    // endpoint is set only on an exact path match; the first failing check below decides the one
    // violation text a request gets.
    for (auto e : kEndpoints)
      if (endpoint_path(e) == r.path) endpoint = e;
    if (!endpoint) return "unknown path " + r.path;
    const Endpoint e = *endpoint;
    const bool post = e == Endpoint::Token || e == Endpoint::Events || e == Endpoint::PortalLink ||
                      e == Endpoint::Register;
    // The method is compared case-sensitively with "POST" or "GET".
    d.wrong_method = r.method != (post ? "POST" : "GET");
    if (d.wrong_method) return fmt::format("{} must be a {}", r.path, post ? "POST" : "GET");
    if (r.has_query && e != Endpoint::Today) return r.path + " takes no query";
    // Host is required, Expect is refused, and a body must be framed by Content-Length, not
    // chunked.
    if (!r.header("host")) return "no Host header";
    if (r.header("expect")) return "unexpected Expect header";
    if (r.header("transfer-encoding")) return "the body must be sent with a Content-Length";
    std::size_t auth_count = 0, type_count = 0;
    for (const auto& [k, v] : r.headers) {
      auth_count += k == "authorization";
      type_count += k == "content-type";
    }
    d.auth_endpoint = e != Endpoint::Token && e != Endpoint::Register;
    if (d.auth_endpoint) {
      const auto auth = r.header("authorization");
      // Exactly one header, starting "Bearer " with something after it: "Bearer abc" yields "abc"
      // and "Bearer " alone fails. auth_count is tested first, so auth is engaged when it is
      // dereferenced.
      if (auth_count != 1 || !auth->starts_with("Bearer ") || auth->size() == 7)
        return "missing or malformed Authorization: Bearer header";
      d.presented_token = auth->substr(7);
    } else if (auth_count != 0) {
      return r.path + " must be sent without an Authorization header";
    }
    const bool json_body = e == Endpoint::Token || e == Endpoint::Events || e == Endpoint::Register;
    if (json_body) {
      // The value must be exactly application/json; "application/json; charset=utf-8" fails.
      if (type_count != 1 || r.header("content-type") != "application/json")
        return "Content-Type must be exactly application/json";
    } else if (type_count != 0) {
      return r.path + " must be sent without a Content-Type";
    }
    if (!json_body) {
      if (!r.body.empty()) return r.path + " must be sent without a body";
      const auto length = r.header("content-length");
      // The portal-link POST must carry an explicit Content-Length: 0, while the GET endpoints may
      // omit the header or send 0.
      if (e == Endpoint::PortalLink && length != "0") return "the portal link POST must carry Content-Length: 0";
      if (e != Endpoint::PortalLink && length && *length != "0") return r.path + " must be sent without a body";
    }
    // Per-endpoint body and query checks; Projects, Config and PortalLink need none beyond the
    // header checks above.
    switch (e) {
      case Endpoint::Token: return check_token_body(r.body, &d.api_key);
      case Endpoint::Events: return check_events_body(r.body, &d.event_id);
      case Endpoint::Register: return check_register_body(r.body);
      case Endpoint::Today: return check_today_query(r);
      default: return {};
    }
  }

  // Records the request, checks it and picks what to do; under the lock.
  Decision decide(RecordedRequest r) {
    // seq is assigned before the check, so recorded requests are numbered 1, 2, 3... in the order
    // decide runs.
    std::lock_guard lock(mu);
    r.seq = recorded.size() + 1;
    Decision d;
    std::optional<Endpoint> endpoint;
    r.violation = check_contract(r, endpoint, d);
    d.endpoint = endpoint;
    d.record_index = recorded.size();
    if (!r.violation.empty()) {
      violation_list.push_back(fmt::format("{} {}: {}", r.method, r.target, r.violation));
      // An unknown path gets 404, a wrong method 405, any other violation 400; marking it scripted
      // keeps answer from replacing it.
      d.status = !endpoint ? 404 : d.wrong_method ? 405 : 400;
      d.body = error_body("contract violation: " + r.violation);
      d.scripted = true;
    } else {
      // Rules are consulted only for conforming requests; the first rule with remaining above 0
      // and a matching endpoint loses one count and ends the search.
      for (auto& rule : rules) {
        if (rule.remaining == 0 || (rule.only && rule.only != endpoint)) continue;
        --rule.remaining;
        // Hang and CloseMid leave the reply unscripted, so answer still builds the normal reply:
        // CloseMid sends half of it and Hang sends none.
        if (rule.kind == Rule::Kind::Hang) d.kind = Decision::Kind::Hang;
        if (rule.kind == Rule::Kind::CloseMid) d.kind = Decision::Kind::CloseMid;
        if (rule.kind == Rule::Kind::Fail) {
          d.scripted = true;
          d.status = rule.status;
          d.body = rule.body;
        }
        break;
      }
    }
    // Pushed after record_index was taken, so the index points at this request.
    recorded.push_back(std::move(r));
    return d;
  }

  // Example: with pause_after 2, the first two events in a row are answered and the third waits
  // until resume, because answer increments the count after this test.
  bool events_paused() const {
    std::lock_guard lock(mu);
    return pause_after && events_since_pause >= *pause_after;
  }

  // The real server's answer; under the lock.
  void answer(Decision& d) {
    // Leaves scripted decisions untouched; otherwise it checks the token, then applies an
    // override, then builds the built-in reply.
    std::lock_guard lock(mu);
    if (d.scripted) return;
    const Endpoint e = *d.endpoint;
    if (d.auth_endpoint) {
      auto it = tokens.find(d.presented_token);
      // An unknown, revoked or expired token gets 401 before any override, so an override never
      // answers a request without a valid token.
      if (it == tokens.end() || it->second.revoked || Clock::now() >= it->second.expires) {
        d.status = 401;
        d.body = error_body("access denied");
        return;
      }
    }
    if (auto o = overrides.find(e); o != overrides.end()) {
      d.status = o->second.first;
      d.body = o->second.second;
      // An overridden 2xx on events counts toward the pause but neither records an event id nor
      // marks it seen.
      if (e == Endpoint::Events && d.status >= 200 && d.status <= 299) ++events_since_pause;
      return;
    }
    d.status = 200;
    switch (e) {
      case Endpoint::Token: {
        if (d.api_key != options.api_key) {
          d.status = 401;
          d.body = error_body("invalid api key");
          return;
        }
        // Token text is "fake-token-", the counter and 24 hex characters; the counter keeps tokens
        // distinct even if the random part repeats.
        std::string token = fmt::format("fake-token-{}-{}", ++token_counter, random_hex(12));
        // The lifetime is capped at ten years (315,360,000 seconds) so the steady-clock sum stays
        // in range; expires_in in the reply is the uncapped value. With 0, the token is expired at
        // once and its first use gets 401.
        const auto lifetime = std::chrono::seconds(std::min<std::uint64_t>(token_expires_in, 10ULL * 365 * 86400));
        tokens[token] = TokenInfo{Clock::now() + lifetime, false};
        d.body = R"({"access_token":)";
        json::write_string(d.body, token);
        d.body += fmt::format(R"(,"expires_in":{},"token_type":"Bearer"}})", token_expires_in);
        return;
      }
      case Endpoint::Events: {
        // A repeated event_id is still answered 200 but with "accepted":0 and is not added to
        // accepted_ids; both cases count toward the pause.
        const bool fresh = seen_event_ids.insert(d.event_id).second;
        if (fresh) accepted_ids.push_back(d.event_id);
        ++events_since_pause;
        const auto now = qv_core::Timestamp::system_now();
        // server_time is the current system time cut to whole seconds and written in RFC 3339
        // form.
        d.body = fmt::format(R"({{"accepted":{},"server_time":"{}"}})", fresh ? 1 : 0,
                             qv_core::Timestamp::from_unix(now.unix_secs(), 0)->to_rfc3339());
        return;
      }
      case Endpoint::Projects:
        d.body = R"({"projects":[{"id":1,"name":"Internal","tasks":[{"id":10,"name":"Meetings"},)"
                 R"({"id":11,"name":"Support"}]},{"id":2,"name":"Website","tasks":[]}]})";
        return;
      case Endpoint::Today: d.body = R"({"date":"today","seconds":5400,"deducted_seconds":600})"; return;
      case Endpoint::Config: d.body = R"({"screenshot_interval_seconds":600,"idle_threshold_seconds":300})"; return;
      case Endpoint::PortalLink:
        d.body = fmt::format(R"({{"url":"https://odoo.example.test/my/timesheets?portal_token={}"}})", random_hex(8));
        return;
      case Endpoint::Register:
        d.status = 201;
        d.body = R"({"registered":true})";
        return;
    }
  }

  // Status 0 marks a hung request; each line is flushed at once so a reader of the record file
  // sees it before the reply goes out.
  void finish_record(std::size_t index, unsigned status) {
    std::lock_guard lock(mu);
    RecordedRequest& r = recorded[index];
    r.status = status;
    if (!record.is_open()) return;
    nlohmann::json line = to_record_json(r);
    record << line.dump() << '\n';
    record.flush();
  }

  // Authorization values keep only their scheme and every token body is replaced, so neither the
  // bearer token nor the api key reaches the record. sanitize_utf8 keeps dump() from throwing on
  // invalid UTF-8 in headers, target or body.
  static nlohmann::json to_record_json(const RecordedRequest& r) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [k, v] : r.headers) {
      std::string value = v;
      if (k == "authorization") value = v.starts_with("Bearer ") ? "Bearer [token]" : "[redacted]";
      headers.push_back({k, json::sanitize_utf8(value)});
    }
    std::string body = json::sanitize_utf8(r.body);
    if (r.path == endpoint_path(Endpoint::Token)) body = R"({"api_key":"[redacted]"})";
    nlohmann::json out = {{"seq", r.seq},       {"connection", r.connection},
                          {"method", r.method}, {"target", json::sanitize_utf8(r.target)},
                          {"headers", headers}, {"body", body},
                          {"status", r.status}};
    out["violation"] = r.violation.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.violation);
    return out;
  }

  // ---- serving ----

  template <typename Stream>
  static void close_stream(Stream& stream) {
    // Shutdown errors are ignored, since the peer may already be gone; closing the lowest layer
    // sends no TLS close_notify.
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream).close();
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream stream, std::uint64_t connection) {
    // The buffer outlives each request so bytes the client sent ahead for the next request are
    // kept; the parser is made anew per request because a request_parser serves one message.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises the body limit to 256 MiB; a larger body makes the read fail and the connection
      // end.
      parser.body_limit(256ULL * 1024 * 1024);
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // Any read error, the client closing included, ends the connection without a record.
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();

      RecordedRequest r;
      r.connection = connection;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      // Only the first '?' splits: a bare "?" still sets has_query with an empty query, which
      // check_contract treats as a query.
      const std::size_t q = r.target.find('?');
      r.path = r.target.substr(0, q);
      if (q != std::string::npos) {
        r.has_query = true;
        r.query = r.target.substr(q + 1);
      }
      for (const auto& field : req) r.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
      r.body = req.body();
      // The sign-in page and the icon are answered before decide, so they are neither recorded nor
      // checked and never count as violations.
      if (r.method == "GET" && r.path == kSignInPagePath) {
        // Everything the reply takes is made before the co_await: g++ 12
        // destroys temporaries of a conditional inside a co_await twice.
        auto page = sign_in_page(r.query, options.api_key);
        const unsigned status = page ? 200 : 400;
        const std::string_view type = page ? "text/html; charset=utf-8" : "text/plain; charset=utf-8";
        std::string body = page ? std::move(*page) : std::string("the sign-in page needs the port and state of the agent");
        if (!co_await reply(stream, req, status, type, std::move(body))) co_return;
        continue;
      }
      if (r.method == "GET" && r.path == kBrowserIconPath) {
        // The browser showing the sign-in page asks for the site's icon;
        // there is none.
        if (!co_await reply(stream, req, 404, "text/plain; charset=utf-8", "no icon")) co_return;
        continue;
      }
      // decide takes the lock; everything after it until answer runs without holding mu.
      Decision d = decide(std::move(r));

      // The request is recorded with status 0 and the connection is held open, unread, on a timer
      // that never expires until the io context stops.
      if (d.kind == Decision::Kind::Hang) {
        finish_record(d.record_index, 0);
        asio::steady_timer never(io, Clock::time_point::max());
        co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      if (!d.scripted && d.endpoint == Endpoint::Events) {
        while (events_paused()) co_await resume_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // Runs after the pause, so the event is counted and marked seen only when it is released.
      answer(d);
      std::chrono::milliseconds wait;
      {
        std::lock_guard lock(mu);
        // With no delay_only the delay applies to every endpoint; otherwise only to that one. It
        // runs after answer, so a token is issued or an event accepted before the client sees the
        // reply.
        wait = !delay_only || delay_only == d.endpoint ? delay : std::chrono::milliseconds(0);
      }
      if (wait.count() > 0) {
        asio::steady_timer timer(io, wait);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      finish_record(d.record_index, d.status);

      if (d.kind == Decision::Kind::CloseMid) {
        // The head announces the full body length but only the first half follows, 10 bytes of a
        // 21-byte body, and then the connection closes, so the client reads a cut-off reply.
        std::string raw = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                      d.status, std::string(http::obsolete_reason(static_cast<http::status>(d.status))),
                                      d.body.size());
        raw += d.body.substr(0, d.body.size() / 2);
        co_await asio::async_write(stream, asio::buffer(raw), asio::redirect_error(asio::use_awaitable, ec));
        close_stream(stream);
        co_return;
      }

      if (!co_await reply(stream, req, d.status, "application/json", std::move(d.body))) co_return;
    }
  }

  // Writes one whole reply; false (the connection closed) when the write
  // failed or the connection is not to be kept.
  template <typename Stream>
  static asio::awaitable<bool> reply(Stream& stream, const http::request<http::string_body>& req, unsigned status,
                                     std::string_view content_type, std::string body) {
    // keep_alive follows the request and prepare_payload sets Content-Length from the body.
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::server, "fake-odoo");
    res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    boost::system::error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    // The stream is closed here, so a caller seeing false must only return.
    if (ec || !res.keep_alive()) {
      close_stream(stream);
      co_return false;
    }
    co_return true;
  }

  // Keeps an accepted connection open and unread until the client leaves.
  asio::awaitable<void> hold_silently(tcp::socket socket) {
    // The socket lives in this coroutine frame and is never read; it stays open until the wait
    // completes or the io context stops.
    boost::system::error_code ec;
    co_await socket.async_wait(tcp::socket::wait_error, asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> serve_tls(tcp::socket socket, std::uint64_t connection) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    boost::system::error_code ec;
    // A failed handshake ends the connection quietly, with no record.
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve(std::move(stream), connection);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      // operation_aborted means the acceptor was closed or cancelled and ends the loop; any other
      // accept error is skipped.
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      // The id is taken before the never_answer test, so silently held connections are counted
      // too.
      const std::uint64_t id = ++connections;
      if (never_answer.load()) {
        asio::co_spawn(io, hold_silently(std::move(socket)), asio::detached);
        continue;
      }
      if (tls) {
        asio::co_spawn(io, serve_tls(std::move(socket), id), asio::detached);
      } else {
        asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket)), id), asio::detached);
      }
    }
  }

  // ---- control ----

  std::pair<unsigned, std::string> control_request(const std::string& method, const std::string& path,
                                                   const std::string& body);
  asio::awaitable<void> control_session(beast::tcp_stream stream);
  asio::awaitable<void> control_loop();
};

// ---- the public face ----

FakeOdooServer::FakeOdooServer(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // A bad certificate or key file makes the context calls throw, and the server is never started.
  Impl& s = *impl_;
  if (s.options.tls) {
    s.tls.emplace(asio::ssl::context::tls_server);
    s.tls->use_certificate_chain_file(s.options.tls->cert_chain_file);
    s.tls->use_private_key_file(s.options.tls->private_key_file, asio::ssl::context::pem);
  }
  if (!s.options.record_file.empty()) s.record.open(s.options.record_file, std::ios::app);
  const tcp::endpoint where(asio::ip::address_v4::loopback(), s.options.port);
  s.acceptor.open(where.protocol());
  // reuse_address lets a fixed port be bound again soon after a previous run; with port 0 the
  // system picks a free port, which is read back below.
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(where);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  // The accept loop is spawned before the io thread starts and runs on it once io.run() begins;
  // bind and listen errors reach the caller as exceptions from this constructor.
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

FakeOdooServer::~FakeOdooServer() {
  // Stops the context so pending coroutines are never resumed, then joins the thread before Impl's
  // members can be destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeOdooServer::port() const { return impl_->port; }
std::string FakeOdooServer::base_url() const { return impl_->base_url(); }
const std::string& FakeOdooServer::api_key() const { return impl_->options.api_key; }

// Appended after any existing rules, so earlier rules with counts left take requests first; n of 0
// adds a rule that never applies.
void FakeOdooServer::fail_next(std::size_t n, unsigned status, std::string body, std::optional<Endpoint> only) {
  std::lock_guard lock(impl_->mu);
  impl_->rules.push_back(Rule{Rule::Kind::Fail, n, only, status, std::move(body)});
}

void FakeOdooServer::hang_next(std::size_t n, std::optional<Endpoint> only) {
  std::lock_guard lock(impl_->mu);
  impl_->rules.push_back(Rule{Rule::Kind::Hang, n, only, 0, {}});
}

// Read only at accept time, so connections already being served go on being answered.
void FakeOdooServer::never_answer(bool on) { impl_->never_answer.store(on); }

void FakeOdooServer::close_mid_reply_next(std::size_t n, std::optional<Endpoint> only) {
  std::lock_guard lock(impl_->mu);
  impl_->rules.push_back(Rule{Rule::Kind::CloseMid, n, only, 0, {}});
}

// Lasts until clear_reply or reset_script; token checks still come first.
void FakeOdooServer::set_reply(Endpoint e, unsigned status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->overrides[e] = {status, std::move(body)};
}

void FakeOdooServer::clear_reply(Endpoint e) {
  std::lock_guard lock(impl_->mu);
  impl_->overrides.erase(e);
}

void FakeOdooServer::set_token_expires_in(std::uint64_t secs) {
  std::lock_guard lock(impl_->mu);
  impl_->token_expires_in = secs;
}

// Marks only the tokens issued so far; tokens issued later are valid.
void FakeOdooServer::revoke_tokens() {
  std::lock_guard lock(impl_->mu);
  for (auto& [token, info] : impl_->tokens) info.revoked = true;
}

void FakeOdooServer::set_delay(std::chrono::milliseconds delay, std::optional<Endpoint> only) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
  impl_->delay_only = only;
}

// Resets the count, so k of 0 holds the very next event request.
void FakeOdooServer::pause_after_events(std::size_t k) {
  std::lock_guard lock(impl_->mu);
  impl_->pause_after = k;
  impl_->events_since_pause = 0;
}

// The timer belongs to the io thread, so the cancel is posted there instead of being called here;
// woken waiters then find pause_after reset and go on.
void FakeOdooServer::resume() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->pause_after.reset();
  }
  Impl* s = impl_.get();
  asio::post(s->io, [s] { s->resume_signal.cancel(); });
}

// Clears the scripting only: recorded requests, tokens, seen event ids and violations stay as they
// are.
void FakeOdooServer::reset_script() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->rules.clear();
    impl_->overrides.clear();
    impl_->delay = std::chrono::milliseconds(0);
    impl_->delay_only.reset();
    impl_->token_expires_in = impl_->options.token_expires_in;
  }
  impl_->never_answer.store(false);
  resume();
}

// Returns a copy taken under the lock, so the caller may keep it while the server goes on
// recording.
std::vector<RecordedRequest> FakeOdooServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

// Filters by path only, so requests with the wrong method or a violation on that path are
// included.
std::vector<RecordedRequest> FakeOdooServer::requests_to(Endpoint e) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.path == endpoint_path(e)) out.push_back(r);
  return out;
}

std::size_t FakeOdooServer::count(Endpoint e) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                                                [&](const RecordedRequest& r) { return r.path == endpoint_path(e); }));
}

std::size_t FakeOdooServer::violations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->violation_list.size();
}

std::vector<std::string> FakeOdooServer::violation_texts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->violation_list;
}

std::uint64_t FakeOdooServer::connections() const { return impl_->connections.load(); }

std::vector<std::string> FakeOdooServer::accepted_event_ids() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted_ids;
}

// ---- control endpoint ----

std::pair<unsigned, std::string> FakeOdooServer::Impl::control_request(const std::string& method,
                                                                      const std::string& path,
                                                                      const std::string& body) {
  // The GET requests read state under mu; token_requests counts every recorded request to the
  // token path, failed ones included.
  if (method == "GET" && path == "/stats") {
    std::lock_guard lock(mu);
    const auto tokens_asked = std::count_if(recorded.begin(), recorded.end(), [](const RecordedRequest& r) {
      return r.path == endpoint_path(Endpoint::Token);
    });
    nlohmann::json out = {{"connections", connections.load()},
                          {"requests", recorded.size()},
                          {"violations", violation_list.size()},
                          {"events_accepted", accepted_ids.size()},
                          {"token_requests", tokens_asked}};
    return {200, out.dump()};
  }
  if (method == "GET" && path == "/violations") {
    std::lock_guard lock(mu);
    return {200, nlohmann::json(violation_list).dump()};
  }
  if (method == "GET" && path == "/requests") {
    std::lock_guard lock(mu);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : recorded) out.push_back(to_record_json(r));
    return {200, out.dump()};
  }
  // Any other method gets 405; a POST to one of the GET paths falls through to the unknown-request
  // 404 below.
  if (method != "POST") return {405, error_body("control requests are GET /stats|/violations|/requests or POST")};

  // An empty body counts as {}; parsing with exceptions off yields a discarded value for bad JSON,
  // which is answered 400.
  nlohmann::json args = body.empty() ? nlohmann::json::object() : nlohmann::json::parse(body, nullptr, false);
  if (args.is_discarded() || !args.is_object()) return {400, error_body("control body must be a JSON object")};
  std::optional<Endpoint> only;
  // A non-string "endpoint" is ignored, leaving the rule for all endpoints; a string that names no
  // endpoint is a 400.
  if (args.contains("endpoint") && args["endpoint"].is_string()) {
    only = endpoint_from_name(args["endpoint"].get<std::string>());
    if (!only) return {400, error_body("unknown endpoint name")};
  }
  // "count" defaults to 1 and serves both as the number of requests a rule takes and as the limit
  // for /pause_after_events.
  const std::size_t count = args.value("count", std::size_t{1});
  auto add_rule = [&](Rule::Kind kind, unsigned status, std::string text) {
    std::lock_guard lock(mu);
    rules.push_back(Rule{kind, count, only, status, std::move(text)});
  };
  if (path == "/fail_next") {
    add_rule(Rule::Kind::Fail, args.value("status", 500u), args.value("body", std::string()));
  } else if (path == "/hang_next") {
    add_rule(Rule::Kind::Hang, 0, {});
  } else if (path == "/never_answer") {
    // "on" defaults to true, so an empty POST to /never_answer turns it on.
    never_answer.store(args.value("on", true));
  } else if (path == "/close_mid_reply_next") {
    add_rule(Rule::Kind::CloseMid, 0, {});
  } else if (path == "/set_reply") {
    if (!only) return {400, error_body("set_reply needs an endpoint")};
    std::lock_guard lock(mu);
    overrides[*only] = {args.value("status", 200u), args.value("body", std::string())};
  } else if (path == "/clear_reply") {
    if (!only) return {400, error_body("clear_reply needs an endpoint")};
    std::lock_guard lock(mu);
    overrides.erase(*only);
  } else if (path == "/token_expires_in") {
    std::lock_guard lock(mu);
    // Without "seconds", the lifetime becomes 3600, not the value from options.
    token_expires_in = args.value("seconds", std::uint64_t{3600});
  } else if (path == "/revoke_tokens") {
    std::lock_guard lock(mu);
    for (auto& [t, info] : tokens) info.revoked = true;
  } else if (path == "/delay") {
    std::lock_guard lock(mu);
    delay = std::chrono::milliseconds(args.value("ms", std::uint64_t{0}));
    delay_only = only;
  } else if (path == "/pause_after_events") {
    std::lock_guard lock(mu);
    pause_after = count;
    events_since_pause = 0;
  } else if (path == "/resume" || path == "/reset_script") {
    std::lock_guard lock(mu);
    pause_after.reset();
    if (path == "/reset_script") {
      rules.clear();
      overrides.clear();
      delay = std::chrono::milliseconds(0);
      delay_only.reset();
      token_expires_in = options.token_expires_in;
    }
    resume_signal.cancel();  // on the io thread already
  } else if (path == "/shutdown") {
    std::lock_guard lock(shutdown_mu);
    shutdown_requested = true;
    shutdown_cv.notify_all();
  } else {
    return {404, error_body("unknown control request")};
  }
  return {200, R"({"ok":true})"};
}

// Reads each control request, answers it through control_request and keeps the connection while
// the client asks for keep-alive; the query is dropped before dispatch.
asio::awaitable<void> FakeOdooServer::Impl::control_session(beast::tcp_stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string target(req.target());
    auto [status, body] = control_request(std::string(req.method_string()), target.substr(0, target.find('?')), req.body());
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) co_return;
  }
}

// Same accept pattern as accept_loop: closing the acceptor ends it and other accept errors are
// skipped.
asio::awaitable<void> FakeOdooServer::Impl::control_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await control->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(io, control_session(beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

// The acceptor is created on the io thread, where every control connection is served; the caller
// blocks on the future until the port is bound, and a bind failure is rethrown by fut.get() in the
// caller's thread.
std::uint16_t FakeOdooServer::start_control(std::uint16_t port) {
  Impl* s = impl_.get();
  std::promise<std::uint16_t> bound;
  auto fut = bound.get_future();
  // bound is captured by reference; it stays alive because this function waits in fut.get() until
  // the lambda has set it.
  asio::post(s->io, [s, port, &bound] {
    try {
      const tcp::endpoint where(asio::ip::address_v4::loopback(), port);
      s->control.emplace(s->io);
      s->control->open(where.protocol());
      s->control->set_option(tcp::acceptor::reuse_address(true));
      s->control->bind(where);
      s->control->listen();
      asio::co_spawn(s->io, s->control_loop(), asio::detached);
      bound.set_value(s->control->local_endpoint().port());
    } catch (...) {
      bound.set_exception(std::current_exception());
    }
  });
  return fut.get();
}

// The predicate returns at once if shutdown was already requested and guards against spurious
// wake-ups.
void FakeOdooServer::wait_for_shutdown() {
  std::unique_lock lock(impl_->shutdown_mu);
  impl_->shutdown_cv.wait(lock, [&] { return impl_->shutdown_requested; });
}

// The flag is set under shutdown_mu, so a waiter between its check and its wait cannot miss the
// notification.
void FakeOdooServer::request_shutdown() {
  std::lock_guard lock(impl_->shutdown_mu);
  impl_->shutdown_requested = true;
  impl_->shutdown_cv.notify_all();
}

}  // namespace qv_fake_odoo
