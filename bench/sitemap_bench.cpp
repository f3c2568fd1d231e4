// The sitemap of a 50,001-page website, computed anew for every request:
// /sitemap.xml (the index) and both numbered files requested in turn
// through the server in process, next to the store's bare page listing of
// the same site in the same run. Prints the median of each and the ratio.
//
// Usage: bench_sitemap [rounds]   (default 15)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/recorder.h"
#include "bench_server.h"
#include "server/server.h"
#include "store/pages.h"
#include "store/sites.h"
#include "store/store.h"

namespace {

using namespace kr;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 50000;  // below the root: 50,001 public paths

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
  {
    BenchServer world;
    auto& store = world.store;
    auto site = store::CreateSite(*store, "Bench", "bench.example");
    auto made = store->WithTx(Context::Background(), [&](store::Store& tx) -> Result<void> {
      for (int i = 0; i < kPages; ++i) {
        store::Page p;
        p.ParentID = site->ID;
        p.Slug = "page-" + std::to_string(i);
        p.Title = "Page " + std::to_string(i);
        p.Published = true;
        if (auto r = store::CreatePage(tx, p); !r) return r;
      }
      return Ok();
    });
    if (!made) {
      std::fprintf(stderr, "setup: %s\n", made.error().Message().c_str());
      return 1;
    }

    world.Start();
    auto& srv = world.srv;

    auto request = [&](const char* target, size_t& bytes) {
      auto req = http::Request::Make("GET", target);
      req->SetHost("bench.example");
      http::Recorder rec;
      srv->ServeHTTP(rec, *req);
      bytes = rec.Body().size();
      return rec.Status();
    };

    const char* targets[] = {"/sitemap.xml", "/sitemap-1.xml", "/sitemap-2.xml"};
    std::vector<double> sitemap[3], listing;
    size_t sizes[3] = {0, 0, 0};
    size_t listed = 0;
    for (int r = 0; r < rounds; ++r) {
      for (int t = 0; t < 3; ++t) {
        const auto t0 = Clock::now();
        const int status = request(targets[t], sizes[t]);
        sitemap[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (status != 200) {
          std::fprintf(stderr, "%s answered %d\n", targets[t], status);
          return 1;
        }
      }
      const auto t0 = Clock::now();
      auto pages = store::ListPages(*store);
      listing.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      listed = pages ? pages->size() : 0;
    }

    const double list = medianMs(listing);
    std::printf("pages in the store: %zu, rounds: %d\n", listed, rounds);
    std::printf("%-26s %10s %12s %8s\n", "request", "median ms", "bytes", "ratio");
    std::printf("%-26s %10.2f %12s %8.2f\n", "store ListPages (bare)", list, "-", 1.0);
    for (int t = 0; t < 3; ++t) {
      const double ms = medianMs(sitemap[t]);
      std::printf("%-26s %10.2f %12zu %8.2f\n", targets[t], ms, sizes[t], ms / list);
    }
  }
  return 0;
}
