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

}  // namespace qv_bench
