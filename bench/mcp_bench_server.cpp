// The server that bench/mcp.sh drives with wrk: a Server on a loopback port
// with one website page and 200 write tokens (the endpoint admits 600
// requests per token in 10 minutes). Prints its base URL, the page id and the
// tokens joined by blanks, one a line; serves until standard input closes.
#include <iostream>
#include <string>

#include "bench_server.h"
#include "store/accounts.h"
#include "store/pages.h"
#include "store/sites.h"

int main() {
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
  for (int i = 0; i < 200; ++i) {
    auto tok = kr::store::CreateAPIToken(*b.store, "bench" + std::to_string(i), true);
    if (!tok) {
      std::cerr << "token: " << tok.error().Message() << std::endl;
      return 1;
    }
    tokens += (i ? " " : "") + tok->second;
  }
  b.Start();
  std::cout << b.Listen() << "\n" << p.ID << "\n" << tokens << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {}
  return 0;
}
