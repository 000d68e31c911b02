#include "qv_sync/http_client.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

namespace qv_sync::http_client {
namespace {

// Idle handles kept for reuse; a handle keeps its own live connections.
constexpr std::size_t kMaxIdleHandles = 4;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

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
// is its own (URL, headers, body, time limits, where the reply goes).
void configure(CURL* h, const ClientOptions& options) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
}

}  // namespace

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) { global_init_once(); }

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  CURL* h = curl_easy_init();
  if (h != nullptr) configure(h, options_);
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
    if (status == 0) return tl::unexpected(ClientError{"error sending request: no HTTP status received"});
    return Response{status, std::move(sink.body)};
  }
  if (sink.oversize)
    return tl::unexpected(ClientError{fmt::format(
        "error reading response body: the reply body exceeds the limit of {} bytes", options.max_success_body)});
  if (status != 0 && !is_success(status)) {
    // A failure status with a body that is too long keeps its beginning; one
    // whose body broke off counts as an empty body.
    if (!sink.error_truncated) sink.body.clear();
    return Response{status, std::move(sink.body)};
  }
  const std::string detail = p.errbuf[0] != '\0' ? std::string(p.errbuf) : std::string(curl_easy_strerror(rc));
  const char* what = is_success(status) ? "error reading response body: " : "error sending request: ";
  return tl::unexpected(ClientError{what + detail});
}

}  // namespace

Outcome HttpClient::perform(const Request& request, std::optional<std::chrono::milliseconds> limit) {
  CURL* h = static_cast<CURL*>(acquire());
  if (h == nullptr) return tl::unexpected(ClientError{"error sending request: could not create an HTTP handle"});
  struct Releaser {
    HttpClient* self;
    CURL* h;
    ~Releaser() { self->release(h); }
  } releaser{this, h};

  Prepared p;
  p.h = h;
  if (!prepare(p, options_, request, limit.value_or(options_.total_timeout)))
    return tl::unexpected(ClientError{"error sending request: out of memory"});
  const CURLcode rc = curl_easy_perform(h);
  return finish(p, options_, rc, connections_opened_);
}

// ---- TransferEngine ----

struct TransferEngine::Transfer {
  Prepared prepared;
  HttpClient* client = nullptr;
  Completion done;
  ~Transfer() {
    if (prepared.h != nullptr) curl_easy_cleanup(prepared.h);
  }
};

TransferEngine::TransferEngine() {
  global_init_once();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::runtime_error("could not create the HTTP transfer engine");
  thread_ = std::thread([this] { loop(); });
}

TransferEngine::~TransferEngine() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    aborted_ = true;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  thread_.join();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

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
    t->done(tl::unexpected(ClientError{std::string(kAbortedText)}));
    return;
  }
  t->prepared.h = static_cast<CURL*>(client.acquire());
  if (t->prepared.h == nullptr) {
    t->done(tl::unexpected(ClientError{"error sending request: could not create an HTTP handle"}));
    return;
  }
  if (!prepare(t->prepared, options, request, limit)) {
    t->done(tl::unexpected(ClientError{"error sending request: out of memory"}));
    return;
  }
  curl_easy_setopt(t->prepared.h, CURLOPT_PRIVATE, t.get());
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(t));
    ++in_flight_;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void TransferEngine::abort_all() {
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

std::size_t TransferEngine::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

void TransferEngine::loop() {
  CURLM* multi = static_cast<CURLM*>(multi_);
  // Transfers added to the multi handle, owned here until they complete.
  std::vector<std::unique_ptr<Transfer>> running;
  auto complete = [this](std::unique_ptr<Transfer> t, Outcome outcome) {
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    Completion done = std::move(t->done);
    t.reset();
    done(std::move(outcome));
  };
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> added;
    bool aborted = false;
    bool closing = false;
    {
      std::lock_guard lock(mu_);
      added.swap(pending_);
      aborted = aborted_;
      closing = closing_;
    }
    if (aborted) {
      for (auto& t : running) {
        curl_multi_remove_handle(multi, t->prepared.h);
        complete(std::move(t), tl::unexpected(ClientError{std::string(kAbortedText)}));
      }
      running.clear();
      for (auto& t : added) complete(std::move(t), tl::unexpected(ClientError{std::string(kAbortedText)}));
      added.clear();
      if (closing) return;
    }
    for (auto& t : added) {
      if (curl_multi_add_handle(multi, t->prepared.h) != CURLM_OK) {
        complete(std::move(t), tl::unexpected(ClientError{"error sending request: could not start the transfer"}));
        continue;
      }
      running.push_back(std::move(t));
    }

    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* h = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi, h);
      auto it = std::find_if(running.begin(), running.end(), [h](const auto& t) { return t->prepared.h == h; });
      if (it == running.end()) continue;
      std::unique_ptr<Transfer> t = std::move(*it);
      running.erase(it);
      Outcome outcome = finish(t->prepared, t->client->options_, rc, t->client->connections_opened_);
      // Out of the multi handle, the easy handle goes back to its client,
      // configured, for the next request.
      t->client->release(std::exchange(t->prepared.h, nullptr));
      complete(std::move(t), std::move(outcome));
    }
    // Wakes for socket activity, a timeout of libcurl's, or curl_multi_wakeup.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace qv_sync::http_client
