// The server that bench/mcp.sh drives with wrk: a Server on a loopback port
// with one website page and 200 write tokens (the endpoint admits 600
// requests per token in 10 minutes). Prints its base URL, the page id and the
// tokens joined by blanks, one a line; serves until standard input closes.
// With `--calls N mcp|rest` it instead makes N in-process calls of one path
// and exits: the form to run under callgrind.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "http/recorder.h"

#include "bench_server.h"
#include "store/accounts.h"
#include "store/pages.h"
#include "store/sites.h"

int main(int argc, char** argv) {
  BenchServer b;
  auto site = kr::store::CreateSite(*b.store, "Bench", "bench.example");
  if (!site) return 1;
  kr::store::Page p;
  p.ParentID = site->ID;
  p.Title = "Bench";
  p.Slug = "bench";
  p.Published = true;
  p.HTML = "<h1>{{ page.title }}</h1>" + std::string(2000, 'x');
  if (auto made = kr::store::CreatePage(*b.store, p); !made) {
    std::cerr << "page: " << made.error().Message() << std::endl;
    return 1;
  }
  std::string tokens;
  std::vector<std::string> each;
  for (int i = 0; i < 200; ++i) {
    auto tok = kr::store::CreateAPIToken(*b.store, "bench" + std::to_string(i), true);
    if (!tok) {
      std::cerr << "token: " << tok.error().Message() << std::endl;
      return 1;
    }
    tokens += (i ? " " : "") + tok->second;
    each.push_back(tok->second);
  }
  b.Start();
  if (argc == 4 && std::string_view(argv[1]) == "--calls") {
    const int n = std::atoi(argv[2]);
    const bool mcp = std::string_view(argv[3]) == "mcp";
    const std::string id = std::to_string(p.ID);
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_page","arguments":{"page":")" +
                             id + R"("}}})";
    for (int i = 0; i < n; ++i) {
      auto req = mcp ? kr::http::Request::Make("POST", "/mcp", body) : kr::http::Request::Make("GET", "/api/v1/pages/" + id, "");
      if (!req) return 1;
      req->SetHost("localhost");
      req->SetRemoteAddr("127.0.0.1:40000");
      req->Header().Add("Authorization", "Bearer " + each[size_t(i) % each.size()]);
      if (mcp) {
        req->SetContentLength(int64_t(body.size()));
        req->Header().Add("Content-Type", "application/json");
        req->Header().Add("Accept", "application/json, text/event-stream");
      }
      kr::http::Recorder w;
      b.srv->ServeHTTP(w, *req);
      if (w.Status() != 200 || (mcp && w.Body().find("\"isError\":true") != std::string::npos)) {
        std::cerr << w.Status() << " " << w.Body() << std::endl;
        return 1;
      }
    }
    return 0;
  }
  std::cout << b.Listen() << "\n" << p.ID << "\n" << tokens << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {}
  return 0;
}
