// A blocking HTTP client for the benchmarks that go through the routes over
// loopback: one keep-alive connection with a bearer token and JSON bodies.
#pragma once

#include <curl/curl.h>

#include <string>

namespace benchhttp {

inline size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One keep-alive connection; send gives the status (0 on a transport error).
class Client {
 public:
  explicit Client(const std::string& token) : c_(curl_easy_init()) {
    curl_easy_setopt(c_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, discard);
    std::string auth = "Authorization: Bearer " + token;
    hdr_ = curl_slist_append(nullptr, auth.c_str());
    hdr_ = curl_slist_append(hdr_, "Content-Type: application/json");
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, hdr_);
  }
  ~Client() {
    curl_slist_free_all(hdr_);
    curl_easy_cleanup(c_);
  }
  long send(const char* method, const std::string& url, const std::string& body) {
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c_, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c_, CURLOPT_COPYPOSTFIELDS, body.c_str());
    long status = 0;
    if (curl_easy_perform(c_) != CURLE_OK) return 0;
    curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  CURL* c_;
  curl_slist* hdr_ = nullptr;
};

}  // namespace benchhttp
