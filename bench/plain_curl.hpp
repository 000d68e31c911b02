#pragma once

// The baseline the delivery benchmarks compare against: the same bodies
// POSTed one after another with one plain libcurl handle (so one kept-alive
// connection), with the headers an event delivery carries.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace qv_bench {

inline std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Seconds to post every body once; each answer other than 200 counts a failure.
inline double plain_curl_post_seconds(const std::string& url, const std::string& token,
                                      const std::vector<std::string>& bodies, std::size_t& failures) {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  const auto start = std::chrono::steady_clock::now();
  for (const auto& body : bodies) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body);
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK || (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status), status != 200))
      ++failures;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return secs;
}

// The same as a client that posts one body at a time, for loops that do other
// work (reading and deleting rows) between posts.
class PlainPoster {
 public:
  PlainPoster(const std::string& url, const std::string& token) : url_(url), h_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~PlainPoster() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  PlainPoster(const PlainPoster&) = delete;
  PlainPoster& operator=(const PlainPoster&) = delete;

  // True when the server answered 200.
  bool post(const char* body, std::size_t size) {
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &discard_body);
    long status = 0;
    return curl_easy_perform(h_) == CURLE_OK && curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           status == 200;
  }

 private:
  std::string url_;
  CURL* h_;
  curl_slist* headers_ = nullptr;
};

}  // namespace qv_bench
