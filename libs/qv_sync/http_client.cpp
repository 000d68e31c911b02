#include "qv_sync/http_client.hpp"

#include <cstring>
#include <mutex>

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
  return curl_easy_init();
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

Outcome HttpClient::perform(const Request& request) {
  CURL* h = static_cast<CURL*>(acquire());
  if (h == nullptr) return tl::unexpected(ClientError{"error sending request: could not create an HTTP handle"});
  struct Releaser {
    HttpClient* self;
    CURL* h;
    ~Releaser() { self->release(h); }
  } releaser{this, h};

  // Reset keeps the handle's live connections, so keep-alive survives it.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  BodySink sink;
  sink.handle = h;
  sink.options = &options_;
  sink.discard_success = request.discard_success_body;

  HeaderList headers;
  bool ok = true;
  if (request.bearer != nullptr) {
    std::string line;
    line.reserve(22 + request.bearer->size());
    line += "Authorization: Bearer ";
    line += request.bearer->reveal();
    ok = ok && headers.append(line.c_str());
    qv_core::wipe(line.data(), line.size());
  }
  if (request.method == Method::Post) {
    // An empty value removes a header libcurl would otherwise add itself.
    ok = ok && headers.append(request.json_body ? "Content-Type: application/json" : "Content-Type:");
    ok = ok && headers.append("Expect:");
  }
  if (!ok) return tl::unexpected(ClientError{"error sending request: out of memory"});

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (headers.list != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  if (request.method == Method::Post) {
    const std::string_view body = request.json_body.value_or(std::string_view{});
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(h);
  long connects = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
    connections_opened_.fetch_add(static_cast<std::uint64_t>(connects));
  // Drop the references to this call's buffers before the handle is reused.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  const unsigned status = response_code(h);
  if (rc == CURLE_OK) {
    if (status == 0) return tl::unexpected(ClientError{"error sending request: no HTTP status received"});
    return Response{status, std::move(sink.body)};
  }
  if (sink.oversize)
    return tl::unexpected(ClientError{fmt::format(
        "error reading response body: the reply body exceeds the limit of {} bytes", options_.max_success_body)});
  if (status != 0 && !is_success(status)) {
    // A failure status with a body that is too long keeps its beginning; one
    // whose body broke off counts as an empty body.
    if (!sink.error_truncated) sink.body.clear();
    return Response{status, std::move(sink.body)};
  }
  const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  const char* what = is_success(status) ? "error reading response body: " : "error sending request: ";
  return tl::unexpected(ClientError{what + detail});
}

}  // namespace qv_sync::http_client
