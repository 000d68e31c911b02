#include "qv_sync/http_client.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <sys/epoll.h>

#include <cerrno>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "qv_core/os_error.hpp"

namespace qv_sync::http_client {
namespace {

// Idle handles kept for reuse; a handle keeps its own live connections.
constexpr std::size_t kMaxIdleHandles = 4;

// How every reason a TransferEngine cannot be made begins.
constexpr std::string_view kCannotCreate = "could not create the HTTP client: ";

// libcurl's process-wide set-up (OpenSSL's with it), done by the first
// engine: not before a server is configured, and never twice.
CURLcode global_init_once() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  return initialised;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

using Kind = TransportError::Kind;

tl::unexpected<TransportError> aborted_error() {
  return tl::unexpected(TransportError{std::string(kAbortedText), Kind::Aborted});
}

// The kind of a failed transfer, from libcurl's code; reading_body when the
// server had already answered with a success status.
Kind failure_kind(CURLcode rc, bool reading_body) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED: return Kind::Tls;
    default: return reading_body ? Kind::Body : Kind::Send;
  }
}

struct BodySink {
  CURL* handle = nullptr;
  const ClientOptions* options = nullptr;
  bool discard_success = false;
  unsigned status = 0;
  std::string body;
  bool oversize = false;         // a 2xx body went past its bound
  bool error_truncated = false;  // a non-2xx body was cut at its bound on purpose
};

unsigned response_code(CURL* handle) {
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  return code > 0 && code < 1000 ? static_cast<unsigned>(code) : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink.status == 0) sink.status = response_code(sink.handle);
  if (is_success(sink.status)) {
    if (sink.discard_success) return n;
    if (n > sink.options->max_success_body - sink.body.size()) {
      sink.oversize = true;
      return 0;  // any other count than n aborts the transfer
    }
    sink.body.append(data, n);
    return n;
  }
  const std::size_t room = sink.options->max_error_body - sink.body.size();
  if (n > room) {
    sink.body.append(data, room);
    sink.error_truncated = true;
    return 0;
  }
  sink.body.append(data, n);
  return n;
}

// Frees a header list after overwriting its entries, which may hold a token.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    for (curl_slist* s = list; s != nullptr; s = s->next) qv_core::wipe(s->data, std::strlen(s->data));
    curl_slist_free_all(list);
  }
  bool append(const char* line) {
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// The options every request of a client shares, set once per handle: a
// handle keeps them from request to request, and each request sets only what
// is its own (URL, headers, body, time limits, where the reply goes). An
// error when the handle cannot be limited to http and https.
tl::expected<void, std::string> configure(CURL* h, const ClientOptions& options, ProtocolOptionSetter set) {
  if (auto limited = restrict_protocols(h, set); !limited) return limited;
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  return {};
}

const char* option_name(ProtocolOption option) {
  switch (option) {
    case ProtocolOption::Names: return "CURLOPT_PROTOCOLS_STR";
    case ProtocolOption::RedirectNames: return "CURLOPT_REDIR_PROTOCOLS_STR";
    case ProtocolOption::Mask: return "CURLOPT_PROTOCOLS";
    case ProtocolOption::RedirectMask: return "CURLOPT_REDIR_PROTOCOLS";
  }
  return "?";
}

}  // namespace

int set_protocol_option(void* handle, ProtocolOption option) {
  CURL* h = static_cast<CURL*>(handle);
  constexpr long kWebMask = CURLPROTO_HTTP | CURLPROTO_HTTPS;
  switch (option) {
    case ProtocolOption::Names: return curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    case ProtocolOption::RedirectNames: return curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The masks are deprecated, and still the only form a libcurl older
    // than 7.85 understands.
    case ProtocolOption::Mask: CURL_IGNORE_DEPRECATION(return curl_easy_setopt(h, CURLOPT_PROTOCOLS, kWebMask);)
    case ProtocolOption::RedirectMask:
      CURL_IGNORE_DEPRECATION(return curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, kWebMask);)
  }
  return CURLE_UNKNOWN_OPTION;
}

tl::expected<void, std::string> restrict_protocols(void* handle, ProtocolOptionSetter set) {
  struct Way {
    ProtocolOption names;
    ProtocolOption mask;
  };
  for (const Way way : {Way{ProtocolOption::Names, ProtocolOption::Mask},
                        Way{ProtocolOption::RedirectNames, ProtocolOption::RedirectMask}}) {
    const int by_names = set(handle, way.names);
    if (by_names == CURLE_OK) continue;
    const int by_mask = set(handle, way.mask);
    if (by_mask == CURLE_OK) continue;
    return tl::unexpected(fmt::format("libcurl cannot limit requests to http and https: {} was refused ({}), and so "
                                      "was {} ({})",
                                      option_name(way.names), curl_easy_strerror(static_cast<CURLcode>(by_names)),
                                      option_name(way.mask), curl_easy_strerror(static_cast<CURLcode>(by_mask))));
  }
  return {};
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

tl::expected<void*, TransportError> HttpClient::acquire(ProtocolOptionSetter set) {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  CURL* h = curl_easy_init();
  if (h == nullptr)
    return tl::unexpected(TransportError{"error sending request: could not create an HTTP handle", Kind::Send});
  if (auto configured = configure(h, options_, set); !configured) {
    curl_easy_cleanup(h);
    return tl::unexpected(TransportError{"error sending request: " + configured.error(), Kind::Send});
  }
  return h;
}

void HttpClient::release(void* handle) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

namespace {

// One request's handle and the buffers libcurl writes into while it runs.
struct Prepared {
  CURL* h = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  BodySink sink;
  HeaderList headers;
};

// Sets every option of one request on p.h; false when out of memory.
bool prepare(Prepared& p, const ClientOptions& options, const Request& request, std::chrono::milliseconds limit) {
  CURL* h = p.h;
  p.errbuf[0] = '\0';
  p.sink.handle = h;
  p.sink.options = &options;
  p.sink.discard_success = request.discard_success_body;

  bool ok = true;
  if (request.bearer != nullptr) {
    std::string line;
    line.reserve(22 + request.bearer->size());
    line += "Authorization: Bearer ";
    line += request.bearer->reveal();
    ok = ok && p.headers.append(line.c_str());
    qv_core::wipe(line.data(), line.size());
  }
  if (request.method == Method::Post) {
    // An empty value removes a header libcurl would otherwise add itself.
    ok = ok && p.headers.append(request.json_body ? "Content-Type: application/json" : "Content-Type:");
    ok = ok && p.headers.append("Expect:");
  }
  if (!ok) return false;

  const auto total = std::min(options.total_timeout, std::max(limit, std::chrono::milliseconds(1)));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, p.errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(options.connect_timeout, total).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &p.sink);
  if (p.headers.list != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, p.headers.list);
  if (request.method == Method::Post) {
    const std::string_view body = request.json_body.value_or(std::string_view{});
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  return true;
}

// The outcome of a finished transfer; counts its new connections.
Outcome finish(Prepared& p, const ClientOptions& options, CURLcode rc, std::atomic<std::uint64_t>& connections) {
  CURL* h = p.h;
  long connects = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
    connections.fetch_add(static_cast<std::uint64_t>(connects));
  // Drop the references to this call's buffers before the handle is reused.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  BodySink& sink = p.sink;
  const unsigned status = response_code(h);
  if (rc == CURLE_OK) {
    if (status == 0)
      return tl::unexpected(TransportError{"error sending request: no HTTP status received", Kind::Send});
    return Response{status, std::move(sink.body)};
  }
  if (sink.oversize)
    return tl::unexpected(TransportError{
        fmt::format("error reading response body: the reply body exceeds the limit of {} bytes",
                    options.max_success_body),
        Kind::Body});
  if (status != 0 && !is_success(status)) {
    // A failure status with a body that is too long keeps its beginning; one
    // whose body broke off counts as an empty body.
    if (!sink.error_truncated) sink.body.clear();
    return Response{status, std::move(sink.body)};
  }
  const std::string detail = p.errbuf[0] != '\0' ? std::string(p.errbuf) : std::string(curl_easy_strerror(rc));
  const bool reading_body = is_success(status);
  const char* what = reading_body ? "error reading response body: " : "error sending request: ";
  return tl::unexpected(TransportError{what + detail, failure_kind(rc, reading_body)});
}

}  // namespace

// ---- TransferEngine ----

namespace {

// The completion of an awaited transfer, as one argument of its own.
struct Finished {
  Outcome outcome;
};

}  // namespace

using qv_core::Task;

struct TransferEngine::Transfer {
  Prepared prepared;
  HttpClient* client = nullptr;
  Completion done;
  ~Transfer() {
    if (prepared.h != nullptr) curl_easy_cleanup(prepared.h);
  }
};

// The engine thread's event loop. libcurl's sockets live in an epoll set of
// their own (level-triggered), and the loop waits for that set as a whole:
// each wake-up hands libcurl every socket that is ready until none is left,
// so no readiness can be missed between two waits.
struct TransferEngine::Loop {
  explicit Loop(int epoll_fd) : ready(io, epoll_fd), timer(io) {}

  boost::asio::io_context io{1};
  boost::asio::posix::stream_descriptor ready;
  boost::asio::steady_timer timer;
  // When the timer is set to go off; none while it is idle.
  std::optional<std::chrono::steady_clock::time_point> armed;
  // When libcurl last asked to be woken; none when it has no timer running.
  std::optional<std::chrono::steady_clock::time_point> wanted;
  // libcurl asked for its timers to run at once (a timeout of 0).
  bool timeout_due = false;
  // Inside a call into libcurl: a request started now is added afterwards.
  bool driving = false;
  // Added to the multi handle, owned here until they complete.
  std::vector<std::unique_ptr<Transfer>> running;

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void* assigned) {
    auto* self = static_cast<TransferEngine*>(user);
    const int epfd = self->loop_->ready.native_handle();
    if (what == CURL_POLL_REMOVE) {
      // libcurl forgets the assignment itself; the socket may already be closed.
      epoll_ctl(epfd, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    ev.events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    if (assigned == nullptr) {
      if (epoll_ctl(epfd, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST) epoll_ctl(epfd, EPOLL_CTL_MOD, s, &ev);
      curl_multi_assign(static_cast<CURLM*>(self->multi_), s, self);
    } else {
      epoll_ctl(epfd, EPOLL_CTL_MOD, s, &ev);
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<TransferEngine*>(user);
    Loop& loop = *self->loop_;
    if (timeout_ms < 0) {
      // The timer may still go off once; that only makes libcurl look at its
      // clocks, and leaving it saves resetting it for every request.
      loop.wanted.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      loop.wanted.reset();
      loop.timeout_due = true;
      if (!loop.driving) boost::asio::post(loop.io, [self] { self->drive(CURL_SOCKET_TIMEOUT, 0); });
      return 0;
    }
    loop.wanted = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    loop.arm(self);
    return 0;
  }

  // Sets the timer for the time libcurl last asked for, unless it is already
  // set to go off sooner: then it is set again for that time when it does,
  // since libcurl names a time only when its earliest one changes.
  void arm(TransferEngine* self) {
    if (!wanted || (armed && *armed <= *wanted)) return;
    armed = *wanted;
    timer.expires_at(*armed);
    timer.async_wait([self](boost::system::error_code ec) {
      if (ec) return;
      Loop& loop = *self->loop_;
      loop.armed.reset();
      self->drive(CURL_SOCKET_TIMEOUT, 0);
      if (loop.wanted && *loop.wanted <= std::chrono::steady_clock::now())
        loop.wanted = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      loop.arm(self);
    });
  }
};

TransferEngine::TransferEngine(ProtocolOptionSetter set_protocol_option)
    : set_protocol_option_(set_protocol_option) {
  if (const CURLcode initialised = global_init_once(); initialised != CURLE_OK)
    throw std::runtime_error(fmt::format("{}libcurl could not be initialised ({})", kCannotCreate,
                                         curl_easy_strerror(initialised)));
  // Checked once here, so an agent whose libcurl cannot keep to the web
  // protocols says so when it starts, not at its first request.
  {
    CURL* probe = curl_easy_init();
    if (probe == nullptr) throw std::runtime_error(std::string(kCannotCreate) + "could not create an HTTP handle");
    auto limited = restrict_protocols(probe, set_protocol_option_);
    curl_easy_cleanup(probe);
    if (!limited) throw std::runtime_error(std::string(kCannotCreate) + limited.error());
  }
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) throw std::runtime_error(std::string(kCannotCreate) + qv_core::os_error_text(errno));
  loop_ = std::make_unique<Loop>(epfd);
  multi_ = curl_multi_init();
  if (multi_ == nullptr)
    throw std::runtime_error(std::string(kCannotCreate) + "libcurl could not create a multi handle");
  CURLM* multi = static_cast<CURLM*>(multi_);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  wait_ready();
  thread_ = std::thread([this] { loop_->io.run(); });
}

TransferEngine::~TransferEngine() {
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
    // Posted under the lock: every transfer handed over before comes first.
    boost::asio::post(loop_->io, [this] {
      abort_running();
      loop_->io.stop();
    });
  }
  thread_.join();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
  loop_.reset();
}

boost::asio::any_io_executor TransferEngine::executor() const { return loop_->io.get_executor(); }

bool TransferEngine::on_engine_thread() const { return loop_->io.get_executor().running_in_this_thread(); }

void TransferEngine::start(HttpClient& client, const Request& request, std::chrono::milliseconds limit,
                           Completion done) {
  const ClientOptions& options = client.options_;
  auto t = std::make_unique<Transfer>();
  t->client = &client;
  t->done = std::move(done);
  bool aborted = false;
  {
    std::lock_guard lock(mu_);
    aborted = aborted_;
  }
  if (aborted) {
    t->done(aborted_error());
    return;
  }
  auto handle = client.acquire(set_protocol_option_);
  if (!handle) {
    t->done(tl::unexpected(std::move(handle).error()));
    return;
  }
  t->prepared.h = static_cast<CURL*>(*handle);
  if (!prepare(t->prepared, options, request, limit)) {
    t->done(tl::unexpected(TransportError{"error sending request: out of memory", Kind::Send}));
    return;
  }
  curl_easy_setopt(t->prepared.h, CURLOPT_PRIVATE, t.get());
  // Already on the engine's thread and outside libcurl, the request goes out
  // now; from anywhere else it is handed to that thread.
  const bool here = loop_->io.get_executor().running_in_this_thread() && !loop_->driving;
  {
    std::unique_lock lock(mu_);
    if (!aborted_) {
      ++in_flight_;
      if (!here) {
        // Posted under the lock, so it runs before the destructor's last round.
        boost::asio::post(loop_->io, [this, t = std::move(t)]() mutable { add(std::move(t)); });
        return;
      }
      lock.unlock();
      add(std::move(t));
      return;
    }
  }
  Completion aborted_done = std::move(t->done);
  t.reset();
  aborted_done(aborted_error());
}

Task<Outcome> TransferEngine::send(HttpClient& client, Request request, std::chrono::milliseconds limit) {
  // The request lives in this frame until the transfer has completed.
  auto initiate = [this, &client, &request, limit](auto handler) {
    // The guard keeps the caller's executor running while only the engine
    // has work for it.
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    start(client, request, limit, [shared, work = std::move(work)](Outcome outcome) mutable {
      auto executor = work.get_executor();
      boost::asio::post(executor, [shared, work = std::move(work), outcome = std::move(outcome)]() mutable {
        (*shared)(Finished{std::move(outcome)});
        work.reset();
      });
    });
  };
  Finished finished = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Finished)>(
      initiate, boost::asio::use_awaitable);
  co_return std::move(finished.outcome);
}

void TransferEngine::add(std::unique_ptr<Transfer> t) {
  bool aborted = false;
  {
    std::lock_guard lock(mu_);
    aborted = aborted_;
  }
  if (aborted) {
    complete(std::move(t), aborted_error());
    return;
  }
  CURLM* multi = static_cast<CURLM*>(multi_);
  loop_->driving = true;
  const CURLMcode added = curl_multi_add_handle(multi, t->prepared.h);
  loop_->driving = false;
  if (added != CURLM_OK) {
    complete(std::move(t),
             tl::unexpected(TransportError{"error sending request: could not start the transfer", Kind::Send}));
    return;
  }
  loop_->running.push_back(std::move(t));
  // Sends the request right away rather than on the next round of the loop.
  drive(CURL_SOCKET_TIMEOUT, 0);
}

void TransferEngine::complete(std::unique_ptr<Transfer> t, Outcome outcome) {
  {
    std::lock_guard lock(mu_);
    --in_flight_;
  }
  Completion done = std::move(t->done);
  t.reset();
  done(std::move(outcome));
}

void TransferEngine::drive(int socket, int events) {
  CURLM* multi = static_cast<CURLM*>(multi_);
  Loop& loop = *loop_;
  curl_socket_t s = socket;
  int mask = events;
  for (;;) {
    if (s == CURL_SOCKET_TIMEOUT) loop.timeout_due = false;
    int still_running = 0;
    loop.driving = true;
    curl_multi_socket_action(multi, s, mask, &still_running);
    loop.driving = false;
    reap();
    if (!loop.timeout_due) return;
    s = CURL_SOCKET_TIMEOUT;
    mask = 0;
  }
}

void TransferEngine::reap() {
  CURLM* multi = static_cast<CURLM*>(multi_);
  Loop& loop = *loop_;
  int queued = 0;
  for (;;) {
    loop.driving = true;
    CURLMsg* msg = curl_multi_info_read(multi, &queued);
    if (msg == nullptr || msg->msg != CURLMSG_DONE) {
      loop.driving = false;
      if (msg == nullptr) return;
      continue;
    }
    CURL* h = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    curl_multi_remove_handle(multi, h);
    loop.driving = false;
    auto it = std::find_if(loop.running.begin(), loop.running.end(),
                           [h](const auto& t) { return t->prepared.h == h; });
    if (it == loop.running.end()) continue;
    std::unique_ptr<Transfer> t = std::move(*it);
    loop.running.erase(it);
    Outcome outcome = finish(t->prepared, t->client->options_, rc, t->client->connections_opened_);
    // Out of the multi handle, the easy handle goes back to its client,
    // configured, for the next request.
    t->client->release(std::exchange(t->prepared.h, nullptr));
    complete(std::move(t), std::move(outcome));
  }
}

void TransferEngine::wait_ready() {
  loop_->ready.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](boost::system::error_code ec) {
    if (!ec) on_ready();
  });
}

void TransferEngine::on_ready() {
  // Rounds before other work on this thread gets its turn.
  constexpr int kMaxRounds = 64;
  const int epfd = loop_->ready.native_handle();
  epoll_event events[16];
  for (int round = 0; round < kMaxRounds; ++round) {
    const int n = epoll_wait(epfd, events, 16, 0);
    if (n <= 0) {
      // Drained: the set's next readiness wakes the wait set up again.
      wait_ready();
      return;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint32_t e = events[i].events;
      int mask = 0;
      if ((e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0) mask |= CURL_CSELECT_IN;
      if ((e & EPOLLOUT) != 0) mask |= CURL_CSELECT_OUT;
      if ((e & EPOLLERR) != 0) mask |= CURL_CSELECT_ERR;
      drive(events[i].data.fd, mask);
    }
  }
  // Sockets still ready (a long upload): the rest after whatever else waits.
  boost::asio::post(loop_->io, [this] { on_ready(); });
}

void TransferEngine::abort_running() {
  CURLM* multi = static_cast<CURLM*>(multi_);
  std::vector<std::unique_ptr<Transfer>> running;
  running.swap(loop_->running);
  for (auto& t : running) {
    loop_->driving = true;
    curl_multi_remove_handle(multi, t->prepared.h);
    loop_->driving = false;
    complete(std::move(t), aborted_error());
  }
}

void TransferEngine::abort_all() {
  std::lock_guard lock(mu_);
  aborted_ = true;
  boost::asio::post(loop_->io, [this] { abort_running(); });
}

std::size_t TransferEngine::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

}  // namespace qv_sync::http_client
