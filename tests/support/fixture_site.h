// A website on a loopback port for the importer's tests: pages and files by
// host name and path, redirects and special handlers, with every request
// counted. Host names (example.test, www.example.test, cdn.other.test...)
// reach it through the outbound client's resolve override.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/server.h"

namespace kr::testsupport {

// The gzip form of `data` (a sitemap served without Content-Encoding).
inline std::string Gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own wrapper.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // The bound depends on the settings above, so it follows deflateInit2. With that much room, one
  // deflate call with Z_FINISH takes the whole input; the string is then cut to the bytes written.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Tests register answers under host + path, without the port, and serve() looks them up by the
// same key. Registration may go on while the server runs, since the maps are used under mu_.
class FixtureSite {
 public:
  using Handler = std::function<void(http::ResponseWriter&, http::Request&)>;

  FixtureSite() {
    http::ServerOptions o;
    // Port 0 lets the system pick a free port, which Port() reports once the server has started.
    o.Addr = "127.0.0.1:0";
    o.Handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
    srv_ = std::make_unique<http::Server>(std::move(o));
    EXPECT_TRUE(srv_->Start());
  }
  // The destructor body runs before the members go, so the maps and the mutex still exist during
  // the shutdown.
  ~FixtureSite() { (void)srv_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }

  int Port() const { return srv_->Port(); }
  // "http://host:port" + path.
  std::string URL(const std::string& host, const std::string& path = "") const {
    return "http://" + host + ":" + std::to_string(Port()) + path;
  }
  // The resolve override pointing every fixture host name at the server.
  std::vector<std::string> Resolve() const {
    std::vector<std::string> out;
    for (const char* h : {"example.test", "www.example.test", "blog.example.test", "cdn.other.test",
                          "other.test", "fonts.gstatic.com", "widget.hotjar.com", "files.example.test"})
      out.push_back(std::string(h) + ":" + std::to_string(Port()) + ":127.0.0.1");
    return out;
  }

  void Put(const std::string& host, const std::string& path, std::string body,
           std::string ctype = "text/html; charset=utf-8") {
    std::lock_guard lock(mu_);
    files_[host + path] = {std::move(body), std::move(ctype)};
  }
  void Redirect(const std::string& host, const std::string& path, std::string location) {
    // The location is captured by value because the handler runs after this call has returned.
    Handle(host, path, [location](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Location", location);
      w.WriteHeader(301);
    });
  }
  void Handle(const std::string& host, const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[host + path] = std::move(h);
  }
  // Requests seen for host + path (query included).
  int Hits(const std::string& host, const std::string& target) {
    std::lock_guard lock(mu_);
    // A target not yet requested is inserted with 0, so this can't be const.
    return hits_[host + target];
  }
  std::string LastHeader(const std::string& name) {
    std::lock_guard lock(mu_);
    // The name must be spelled as it was stored. A value stays until a later request sends that
    // header again, so it may come from an earlier request than the last.
    auto it = lastHeaders_.find(name);
    return it == lastHeaders_.end() ? "" : it->second;
  }

  static void Write(http::ResponseWriter& w, int status, const std::string& body, const std::string& ctype) {
    w.Header().Set("Content-Type", ctype);
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    w.Write(body);
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    std::string host = r.Host();
    // "example.test:8080" becomes "example.test"; without a colon rfind gives npos and the host
    // stays whole.
    host = host.substr(0, host.rfind(':'));
    const std::string key = host + r.Path();
    // The handler or file is copied out under the lock and used after its release, so a handler
    // may itself call Put() or Hits().
    Handler h;
    std::pair<std::string, std::string> file;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      const std::string q = r.RawQuery().empty() ? "" : "?" + r.RawQuery();
      // Counted before the lookup, so a 404 counts too. "/a?p=2" and "/a" have separate counts,
      // though both find the same answer.
      hits_[key + q]++;
      for (const auto& e : r.Header().Entries()) lastHeaders_[e.first] = e.second;
      // A handler wins over a file with the same key.
      if (auto it = handlers_.find(key); it != handlers_.end()) h = it->second;
      else if (auto f = files_.find(key); f != files_.end()) file = f->second, found = true;
    }
    if (h) return h(w, r);
    if (!found) return Write(w, 404, "not found", "text/plain");
    Write(w, 200, file.first, file.second);
  }

  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> lastHeaders_;
};

}  // namespace kr::testsupport
