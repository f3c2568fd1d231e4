// The trivial handler that bench/http.sh measures: GET /page answers the same
// 10 KB file nginx serves, through the router, on the address given as the
// first argument (default 127.0.0.1:18080), until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "http/router.h"
#include "http/server.h"

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:18080";
  std::string page(10240, 'x');
  if (argc > 2) {
    std::ifstream f(argv[2], std::ios::binary);
    page.assign(std::istreambuf_iterator<char>(f), {});
  }
  kr::http::Router router;
  router.Handle("GET /page", [&page](kr::http::ResponseWriter& w, kr::http::Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(page);
  });
  router.Handle("GET /", [](kr::http::ResponseWriter& w, kr::http::Request& r) { kr::http::NotFound(w, r); });

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread inherits the mask

  kr::http::Server srv({.Addr = addr, .Handler = router.AsHandler()});
  if (auto ok = srv.Start(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "listening on %s\n", addr.c_str());
  int sig = 0;
  sigwait(&set, &sig);
  (void)srv.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return 0;
}
