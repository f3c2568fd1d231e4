// The peers of the sync tests, each started once per test binary:
//
// - Instance: a second instance of the program (run in this process) on its
//   own loopback port and data directory, with a write token made by
//   -create-token and a read-only token. Tests change its content (pushes
//   replace it); each reads what it needs from it.
// - Stub: a small server for what a real instance cannot show. The first
//   path segment of a connection's URL picks the behaviour, so that one
//   stub serves every case at once (see stub.cpp-like table in Handle).
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/http.h"
#include "http/server.h"
#include "program.h"
#include "store/accounts.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/json_member.h"
#include "support/offline_geo.h"
#include "util/json_reader.h"

namespace kr::sync::test {

// A member of a JSON object, as the sync tests read their answers.
inline std::string member(const std::string& json, std::string_view key) { return kr::test::JSONMember(json, key); }

// One request over loopback; the status (0 on a transport failure).
inline long curlDo(const std::string& method, const std::string& url, const std::string& token,
                   const std::string& body = "", std::string* out = nullptr) {
  CURL* c = curl_easy_init();
  std::string sink;
  curl_slist* h = nullptr;
  if (!token.empty()) h = curl_slist_append(h, ("Authorization: Bearer " + token).c_str());
  h = curl_slist_append(h, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  if (out) *out = sink;
  return status;
}

// The program run in this process on its own data directory and loopback
// port, with a write token made by -create-token and a read-only token.
// Running it here, not as a child process, spares each test binary two
// program starts (the token, then the server).
class Program {
 public:
  // `media`: objects (key to bytes) in the media directory before the start.
  explicit Program(const std::vector<std::pair<std::string, std::string>>& media = {}) {
    const std::string data = dir_.File("data");
    std::filesystem::create_directories(data + "/media");
    for (const auto& [key, bytes] : media) {
      std::filesystem::create_directories(std::filesystem::path(data + "/media/" + key).parent_path());
      std::ofstream(data + "/media/" + key, std::ios::binary) << bytes;
    }
    write_ = createToken(data);
    {
      auto st = store::Store::Open(data + "/korvane.db");
      if (st) {
        if (auto t = store::CreateAPIToken(**st, "reader", false)) read_ = t->second;
        (void)(*st)->Close();
      }
    }
    auto listening = listening_.get_future();
    thread_ = std::thread([this, data] {
      app::RunHooks hooks;
      hooks.ServerOptions = kr::test::OfflineGeo;
      bool up = false;
      hooks.Listening = [this, &up](server::Server&, int p) {
        up = true;
        listening_.set_value(p);
      };
      hooks.WaitForStop = [this] { stop_.wait(); };
      std::vector<std::string> args{"-data", data, "-addr", "127.0.0.1:0", "-rate-limit", "0"};
      app::Run(args, hooks);
      if (!up) listening_.set_value(0);
    });
    port_ = listening.get();
  }
  ~Program() {
    stop_.count_down();
    thread_.join();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  const std::string& WriteToken() const { return write_; }
  const std::string& ReadToken() const { return read_; }

 private:
  // -create-token prints the token on standard output.
  std::string createToken(const std::string& data) {
    const std::string out = dir_.File("token.txt");
    std::cout.flush();
    std::fflush(stdout);
    int saved = ::dup(1);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    std::vector<std::string> args{"-data", data, "-create-token", "deploy"};
    app::RunHooks quiet;  // keeps the signal mask of this process as it is
    quiet.WaitForStop = [] {};
    app::Run(args, quiet);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string t = ss.str();
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
  }

  ::kr::test::TempDir dir_;
  std::string write_, read_;
  int port_ = 0;
  std::promise<int> listening_;
  std::latch stop_{1};
  std::thread thread_;
};

// The second instance of the transfer tests, started by the first test that
// asks for it and stopped with its suite (Stop).
class Instance {
 public:
  static Program& Get() {
    if (!one()) one() = std::make_unique<Program>();
    return *one();
  }
  static void Stop() { one().reset(); }

 private:
  static std::unique_ptr<Program>& one() {
    static std::unique_ptr<Program> p;
    return p;
  }
};

// The stub peer. Behaviours by the first path segment:
//   /older /s /newer bundle information of the schema before ours, ours and
//                    the one after (media_bytes 100);
//                    uploads are read and answered {"stub":true}; GET
//                    /api/v1/bundle answers 503 with a JSON error
//   /e401 /e403 /e404 /e500j /e500 /e502j
//                    that status for everything (j: a JSON error body)
//   /big             information of 2 MiB; /text: information that is no JSON
//   /hold            as /s, but an upload's answer waits for Release()
//   /stall           as /s, but the bundle download stops after 1000 bytes
//                    until Release()
//   /junk            as /s, the bundle download is 5000 bytes of no ZIP
class Stub {
 public:
  static Stub& Get() {
    static Stub* one = new Stub();
    return *one;
  }
  std::string URL(const std::string& behaviour) const { return base_ + "/" + behaviour; }
  // Lets held answers go on (until Hold() again).
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void Hold() {
    std::lock_guard l(mu_);
    released_ = false;
  }
  // Uploads read to their end so far.
  int Uploads() {
    std::lock_guard l(mu_);
    return uploads_;
  }

 private:
  Stub() {
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = [this](http::ResponseWriter& w, http::Request& r) { handle(w, r); };
    srv_ = std::make_unique<http::Server>(o);
    (void)srv_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(srv_->Port());
  }

  void waitRelease(std::chrono::seconds most) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, most, [this] { return released_; });
  }

  static void json(http::ResponseWriter& w, int status, const std::string& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body);
  }

  static std::string info(int64_t schema) {
    return R"({"schema":)" + std::to_string(schema) +
           R"(,"build":"b","commit":"c","version":"v0.0.1","headless":false,"content_fingerprint":"stubfp",)"
           R"("counts":{"pages":1},"media_files":1,"media_bytes":100})";
  }

  void handle(http::ResponseWriter& w, http::Request& r) {
    std::string path = r.Path();
    auto slash = path.find('/', 1);
    const std::string kind = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    if (kind == "e401") return json(w, 401, R"({"error":"authentication required","code":"auth.required"})");
    if (kind == "e403") return json(w, 403, R"({"error":"token is read-only"})");
    if (kind == "e404") {
      w.WriteHeader(404);
      w.Write("404 page not found\n");
      return;
    }
    if (kind == "e500j") return json(w, 500, R"({"error":"disk full","code":"common.internalError"})");
    if (kind == "e502j") return json(w, 502, R"({"error":""})");
    if (kind == "e500") {
      w.WriteHeader(500);
      w.Write("Internal Server Error");
      return;
    }
    if (rest == "/api/v1/bundle/info") {
      if (kind == "big") return json(w, 200, "{\"pad\":\"" + std::string(2 << 20, 'x') + "\"}");
      if (kind == "text") return json(w, 200, "hello");
      const int64_t here = store::Store::SchemaVersion();
      const int64_t schema = kind == "older" ? here - 1 : kind == "newer" ? here + 1 : here;
      return json(w, 200, info(schema));
    }
    if (rest == "/api/v1/bundle" && r.Method() == "POST") {
      auto body = r.ReadAll(int64_t(1) << 30);
      {
        std::lock_guard l(mu_);
        ++uploads_;
      }
      if (kind == "hold") waitRelease(std::chrono::seconds(20));
      if (kind == "bigresult") return json(w, 200, "{\"pad\":\"" + std::string(2 << 20, 'x') + "\"}");
      return json(w, 200, "  {\"stub\":true,\"bytes\":" + std::to_string(body ? body->size() : 0) + "}\n");
    }
    if (rest == "/api/v1/bundle" && r.Method() == "GET") {
      if (kind == "junk") {
        w.Header().Set("Content-Type", "application/zip");
        w.Write(std::string(5000, 'j'));
        return;
      }
      if (kind == "stall") {
        w.Header().Set("Content-Type", "application/zip");
        w.Write(std::string(1000, 'z'));
        w.Flush();
        waitRelease(std::chrono::seconds(20));
        return;
      }
      return json(w, 503, R"({"error":"maintenance"})");
    }
    w.WriteHeader(404);
    w.Write("404 page not found\n");
  }

  std::unique_ptr<http::Server> srv_;
  std::string base_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int uploads_ = 0;
};

}  // namespace kr::sync::test
