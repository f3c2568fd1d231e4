// Path resolution and website choice on a website of 1,000 pages.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench_store.h"
#include "store/pages.h"
#include "store/records_content.h"
#include "store/sites.h"

namespace {

using kr::store::Page;
using kr::store::Store;

// One website of 1,000 pages (10 sections x 10 groups x 9 pages plus the
// sections and groups), the deepest pages three levels down; four further
// websites with domains so that SiteForHost has lists to search.
struct Fixture : BenchStore {
  Fixture() {
    root = kr::store::CreateSite(*store, "Main", "www.main.test main.test")->ID;
    for (int i = 0; i < 4; ++i) (void)kr::store::CreateSite(*store, "Other", "site" + std::to_string(i) + ".test");
    auto r = store->WithTx(kr::Context::Background(), [&](Store& tx) -> kr::Result<void> {
      // Starts at 1 to count the website's root page, which CreateSite made.
      int pages = 1;
      auto add = [&](int64_t parent, const std::string& slug, bool catchAll) -> int64_t {
        Page p;
        p.ParentID = parent;
        p.Slug = slug;
        p.Title = slug;
        p.HTML = "<main>" + slug + "</main>";
        p.Published = true;
        p.CatchAll = catchAll;
        (void)kr::store::CreatePage(tx, p);
        ++pages;
        // The ID is read from p after CreatePage, and the next level down uses it as its parent.
        return p.ID;
      };
      for (int s = 0; s < 10; ++s) {
        int64_t sec = add(root, "section-" + std::to_string(s), s == 9);
        for (int g = 0; g < 10; ++g) {
          int64_t grp = add(sec, "group-" + std::to_string(g), false);
          // The limit stops only this innermost loop. A full section adds 1 + 10 + 90 = 101, so
          // nine of them bring the count to 910; in section-9 the limit is reached after page-7 of
          // group-8, and group-9 is still created, without pages.
          for (int p = 0; p < 9 && pages < 1000; ++p) add(grp, "page-" + std::to_string(p), false);
        }
      }
      return kr::Ok();
    });
    // Without the tree the benchmarks would measure nothing useful, and a constructor has no
    // result to return.
    if (!r) abort();
  }
  int64_t root = 0;
};

// Built on the first call and shared by the four benchmarks, which call it before their loops, so
// the setup is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ResolvePathDeep(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = kr::store::ResolvePath(*f.store, f.root, "/section-4/group-7/page-3", true);
    if (!r) state.SkipWithError("not found");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolvePathDeep);

void BM_ResolvePathCatchAll(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // section-9 is the one section created with CatchAll and has no child called "nothing", so the
    // lookup can succeed only through the catch-all rule.
    auto r = kr::store::ResolvePath(*f.store, f.root, "/section-9/nothing/here", true);
    if (!r) state.SkipWithError("not found");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolvePathCatchAll);

void BM_SiteForHost(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // site3.test is the last website created. The capital letter and the port mean it is found
    // only if the lookup ignores both.
    auto r = kr::store::SiteForHost(*f.store, "Site3.test:8080");
    if (!r) state.SkipWithError("no site");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SiteForHost);

void BM_SiteForHostDefault(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // No website lists this domain. The result is not checked, so a miss would not stop the
    // benchmark.
    auto r = kr::store::SiteForHost(*f.store, "unknown.test");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SiteForHostDefault);

}  // namespace
