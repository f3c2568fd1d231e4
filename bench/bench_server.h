// An in-process Server over a BenchStore (an admin app of one page, media on
// local files, no rate limit): the common ground of the benchmarks that go
// through the routes. Start it once the data is in; Listen puts it on a
// loopback port.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "bench_store.h"
#include "http/server.h"
#include "media/media.h"
#include "secrets/secrets.h"
#include "api/filetree.h"
#include "server/server.h"
#include "storage/storage.h"

struct BenchServer : BenchStore {
  void Start(kr::server::Server::Options opts = {}) {
    auto admin = std::make_shared<kr::api::MemFileTree>();
    admin->Add("index.html", "<!doctype html>");
    auto m = std::make_shared<kr::media::Media>(std::make_shared<kr::storage::Local>((dir / "media").string()));
    keeper.Configure("", dir.string());
    opts.RateLimit = 0;
    srv = kr::server::Server::New({*store, m, admin, keeper}, opts);
  }
  // The base URL of the listening server.
  std::string Listen() {
    kr::http::ServerOptions so;
    so.Addr = "127.0.0.1:0";
    so.Handler = [s = srv.get()](kr::http::ResponseWriter& w, kr::http::Request& r) { s->ServeHTTP(w, r); };
    listener = std::make_unique<kr::http::Server>(so);
    (void)listener->Start();
    return "http://127.0.0.1:" + std::to_string(listener->Port());
  }
  ~BenchServer() {
    if (listener) listener->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    listener.reset();
    srv.reset();
  }

  kr::secrets::SecretKeeper keeper;
  std::unique_ptr<kr::server::Server> srv;
  std::unique_ptr<kr::http::Server> listener;
};
