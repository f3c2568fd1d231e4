// Requests per second of the server core next to the bare platform:
//  - in-process (ServeHTTP with a recorder): the cost of dispatch and guard;
//  - over loopback HTTP with keep-alive, one connection per benchmark thread:
//    a trivial handler on the platform server, /healthz, and a token-
//    authenticated API GET through the full guard (the token is looked up in
//    the store on every request, as with the rate limit off).
// items_per_second is the request rate.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/filetree.h"
#include "http/http.h"
#include "http/recorder.h"
#include "http/server.h"
#include "media/media.h"
#include "secrets/secrets.h"
#include "server/server.h"
#include "storage/storage.h"
#include "store/accounts.h"
#include "store/store.h"

namespace {

using namespace kr;

// One store and one Server with a read token, listening on loopback, and the
// platform server with a trivial handler beside it.
struct World {
  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kr-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    store = std::move(*store::Store::Open((dir / "korvane.db").string()));
    token = store::CreateAPIToken(*store, "bench", false)->second;
    auto admin = std::make_shared<api::MemFileTree>();
    admin->Add("index.html", "<!doctype html>");
    auto m = std::make_shared<media::Media>(std::make_shared<storage::Local>((dir / "media").string()));
    keeper.Configure("", dir.string());
    server::Server::Options opts;
    opts.Version = "v0.12.0";
    opts.PageCacheBytes = 128 << 20;
    opts.RateLimit = 0;  // measure the guard, not the limiter's refusals
    srv = server::Server::New({*store, m, admin, keeper}, opts);

    http::ServerOptions full;
    full.Addr = "127.0.0.1:0";
    full.Handler = [s = srv.get()](http::ResponseWriter& w, http::Request& r) { s->ServeHTTP(w, r); };
    listener = std::make_unique<http::Server>(full);
    (void)listener->Start();

    http::ServerOptions bare;
    bare.Addr = "127.0.0.1:0";
    bare.Handler = [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.Write("{\"status\":\"ok\",\"db\":\"ok\"}\n");
    };
    raw = std::make_unique<http::Server>(bare);
    (void)raw->Start();
  }
  ~World() {
    listener->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    raw->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    listener.reset();
    raw.reset();
    srv.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  kr::secrets::SecretKeeper keeper;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<http::Server> listener, raw;
  std::string token;
};

World& world() {
  static World w;
  return w;
}

void inProcess(benchmark::State& state, const char* target, bool withToken) {
  World& w = world();
  for (auto _ : state) {
    auto req = http::Request::Make("GET", target);
    if (withToken) req->Header().Set("Authorization", "Bearer " + w.token);
    http::Recorder rec;
    w.srv->ServeHTTP(rec, *req);
    if (rec.Status() != 200) {
      state.SkipWithError(("status " + std::to_string(rec.Status())).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InProcessHealthz(benchmark::State& s) { inProcess(s, "/healthz", false); }
void BM_InProcessTokenGET(benchmark::State& s) { inProcess(s, "/api/v1/pages", true); }
BENCHMARK(BM_InProcessHealthz)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InProcessTokenGET)->Unit(benchmark::kMicrosecond);

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void loopback(benchmark::State& state, bool rawServer, const char* path, bool withToken) {
  World& w = world();
  int port = rawServer ? w.raw->Port() : w.listener->Port();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_slist* hdr = nullptr;
  std::string auth = "Authorization: Bearer " + w.token;
  if (withToken) hdr = curl_slist_append(hdr, auth.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdr);
  for (auto _ : state) {
    long status = 0;
    if (curl_easy_perform(c) != CURLE_OK || curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200) {
      state.SkipWithError(("request failed, status " + std::to_string(status)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  curl_slist_free_all(hdr);
  curl_easy_cleanup(c);
}

void BM_LoopbackRawHandler(benchmark::State& s) { loopback(s, true, "/", false); }
void BM_LoopbackHealthz(benchmark::State& s) { loopback(s, false, "/healthz", false); }
void BM_LoopbackTokenGET(benchmark::State& s) { loopback(s, false, "/api/v1/pages", true); }
BENCHMARK(BM_LoopbackRawHandler)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LoopbackHealthz)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LoopbackTokenGET)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
