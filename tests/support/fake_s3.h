// FakeS3: a small S3 endpoint on a loopback port for what a real S3 server
// cannot be made to do on purpose (throttling, late errors, redirects,
// stalls, cut bodies). It speaks real HTTP through the platform's server,
// verifies every request's signature with its own secret, records what it
// saw, and serves a path-style in-memory bucket unless a test's script
// answers first.
//
// Thread-safety: requests are served on the server's threads; `seen()` and
// `objects` take the fake's lock.
#pragma once

#include <time.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/server.h"
#include "storage/s3.h"
#include "storage/internal/sigv4.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace kr::storage::testing {

// A backend for tests: back-off waits return at once; a refused setting is a
// test bug.
inline std::shared_ptr<S3> TestS3(S3Config cfg, S3Options o = {}) {
  if (!o.Wait) o.Wait = [](const Context&, std::chrono::nanoseconds) { return true; };
  auto s = NewS3(std::move(cfg), std::move(o));
  if (!s) throw std::runtime_error(s.error().Message());
  return *s;
}

struct SeenRequest {
  std::string method, rawPath, rawQuery;
  http::Headers headers;
  std::string body;
  bool signatureOK = false;
};

class FakeS3 {
 public:
  // Answers a request and returns true, or returns false to leave it to the
  // in-memory bucket. `n` counts the requests seen so far, from 1.
  using Script = std::function<bool(http::ResponseWriter&, const SeenRequest&, int n)>;

  explicit FakeS3(std::string secret = "SK") : secret_(std::move(secret)) {
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
    srv_ = std::make_unique<http::Server>(o);
    if (!srv_->Start()) std::abort();
  }
  ~FakeS3() {
    release();
    (void)srv_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }

  int Port() const { return srv_->Port(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void PutObject(const std::string& rawPath, std::string data) {
    std::lock_guard lock(mu_);
    objects_[rawPath] = std::move(data);
  }
  std::optional<std::string> Object(const std::string& rawPath) const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(rawPath);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  static std::string ETagOf(std::string_view data) { return "\"" + Sha256Hex(data).substr(0, 32) + "\""; }

  // Holds a scripted answer until `release` or a bound of 10 s, so that a
  // client's deadline runs out first.
  void stall() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  static void Answer(http::ResponseWriter& w, int status, std::string_view body,
                     std::string_view type = "application/xml") {
    if (!type.empty()) w.Header().Set("Content-Type", type);
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    w.Write(body);
  }
  static std::string ErrorDoc(std::string_view code, std::string_view message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) + "</Code><Message>" +
           std::string(message) + "</Message><RequestId>r-1</RequestId></Error>";
  }

 private:
  bool verify(const SeenRequest& s) const {
    std::string auth(s.headers.Get("Authorization"));
    size_t at = auth.find("SignedHeaders=");
    if (at == std::string::npos) return false;
    std::string list = auth.substr(at + 14, auth.find(',', at) - at - 14);
    struct tm tm{};
    std::string when(s.headers.Get("X-Amz-Date"));
    if (!strptime(when.c_str(), "%Y%m%dT%H%M%SZ", &tm)) return false;
    signRequest r{s.method, std::string(s.headers.Get("Host")), s.rawPath, s.rawQuery, {}};
    for (const auto& [k, v] : s.headers.Entries()) {
      std::string lower = LowerASCII(k);
      if (lower != "host" && (";" + list + ";").find(";" + lower + ";") != std::string::npos) r.headers.Add(k, v);
    }
    std::string region = auth.substr(auth.find('/') + 10);
    region = region.substr(0, region.find('/'));
    sigV4{std::string(auth.substr(28, auth.find('/') - 28)), secret_, region}.sign(
        r, s.headers.Get("X-Amz-Content-Sha256"), std::chrono::system_clock::from_time_t(timegm(&tm)));
    return r.headers.Get("Authorization") == auth && Sha256Hex(s.body) == s.headers.Get("X-Amz-Content-Sha256");
  }

  void serve(http::ResponseWriter& w, http::Request& r) {
    SeenRequest s{r.Method(), r.RawPath(), r.RawQuery(), r.Header(), {}, false};
    auto body = r.ReadAll(64 << 20);
    if (body) s.body = std::move(*body);
    s.signatureOK = verify(s);
    Script script;
    int n;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      n = static_cast<int>(seen_.size());
      script = script_;
    }
    if (!s.signatureOK) {
      Answer(w, 403, ErrorDoc("SignatureDoesNotMatch", "The request signature we calculated does not match"));
      return;
    }
    if (script && script(w, s, n)) return;
    bucket(w, s);
  }

  // Objects live under their raw path (path style: "/bucket/key").
  void bucket(http::ResponseWriter& w, const SeenRequest& s) {
    std::unique_lock lock(mu_);
    if (s.rawQuery == "uploads=") {
      lock.unlock();
      return Answer(w, 200, "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>");
    }
    if (s.rawQuery.find("uploadId=") != std::string::npos) {
      if (s.method == "PUT") {  // a part: its ETag is its number
        parts_.push_back(s.body);
        w.Header().Set("ETag", "\"p" + std::to_string(parts_.size()) + "\"");
        lock.unlock();
        return Answer(w, 200, "", "");
      }
      if (s.method == "POST") {
        std::string all;
        for (const auto& p : parts_) all += p;
        objects_[s.rawPath] = all;
        parts_.clear();
        lock.unlock();
        return Answer(w, 200, "<CompleteMultipartUploadResult/>");
      }
      parts_.clear();  // DELETE: abort
      lock.unlock();
      return Answer(w, 204, "", "");
    }
    if (s.method == "PUT") {
      objects_[s.rawPath] = s.body;
      w.Header().Set("ETag", ETagOf(s.body));
      lock.unlock();
      Answer(w, 200, "", "");
      return;
    }
    auto it = objects_.find(s.rawPath);
    if (s.method == "DELETE") {
      if (it != objects_.end()) objects_.erase(it);
      lock.unlock();
      Answer(w, 204, "", "");
      return;
    }
    if (it == objects_.end()) {
      lock.unlock();
      if (s.method == "HEAD") return Answer(w, 404, "", "");
      return Answer(w, 404, ErrorDoc("NoSuchKey", "The specified key does not exist."));
    }
    std::string data = it->second;
    lock.unlock();
    std::string etag = ETagOf(data);
    if (auto im = s.headers.Get("If-Match"); !im.empty() && im != etag)
      return Answer(w, 412, ErrorDoc("PreconditionFailed", "At least one of the pre-conditions you specified did not hold"));
    w.Header().Set("ETag", etag);
    w.Header().Set("Last-Modified", "Fri, 14 Mar 2025 09:30:05 GMT");
    if (s.method == "HEAD") {
      w.Header().Set("Content-Length", std::to_string(data.size()));
      w.WriteHeader(200);
      return;
    }
    int status = 200;
    if (auto range = s.headers.Get("Range"); range.starts_with("bytes=")) {  // "bytes=from-" or "bytes=from-to"
      std::string spec(range.substr(6));
      size_t from = std::stoull(spec), dash = spec.find('-');
      size_t to = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : data.size() - 1;
      to = std::min(to, data.size() - 1);
      w.Header().Set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                          std::to_string(data.size()));
      data = data.substr(std::min(from, data.size()), to + 1 - std::min(from, to + 1));
      status = 206;
    }
    Answer(w, status, data, "application/octet-stream");
  }

  std::string secret_;
  std::unique_ptr<http::Server> srv_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Script script_;
  std::vector<SeenRequest> seen_;
  std::map<std::string, std::string> objects_;
  std::vector<std::string> parts_;  // of the one upload in progress
};

}  // namespace kr::storage::testing
