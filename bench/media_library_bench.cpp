// The two whole-site scans of the media library, which hold the single
// database connection while they run: POST /api/v1/files/usage with 200
// ids and GET /api/v1/cleanup, through the route guard in process, on a
// site of 10,000 files, 2,000 pages and 5,000 entries. A third of the
// pages show files in their HTML, a third in a block; entries hold files in
// an image field; the rest is unused.
//
// Each benchmark reports the median of single calls (p50_ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/recorder.h"
#include "bench_server.h"
#include "server/server.h"
#include "store/accounts.h"
#include "store/collections.h"
#include "store/files.h"
#include "store/pages.h"
#include "store/sites.h"
#include "store/snippets.h"
#include "store/store.h"

namespace {

using namespace kr;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000, kPages = 2000, kEntries = 5000;

// Must give the same path for the same i, since pages rebuild it to link a file. key(1) is
// "2026/01/photo-1-100007919.jpg". For i below kFiles the product stays under 80 million, so the
// number fits an int and keeps nine digits.
std::string key(int i) { return "2026/01/photo-" + std::to_string(i) + "-" + std::to_string(100000000 + i * 7919) + ".jpg"; }

struct World : BenchServer {
  // File numbers are split into ranges so that the uses don't overlap: pages link files from 0 to
  // 1999 in HTML and 2000 to 3999 in blocks, entries hold 4000 to 6999, and 7000 onwards stay
  // unused.
  World() {
    token = store::CreateAPIToken(*store, "bench", true)->second;
    auto site = store::CreateSite(*store, "Bench", "bench.example");
    // The whole site is written in one transaction instead of one for each row. The first failing
    // call returns its error from the lambda, which ends in the abort below.
    auto ok = store->WithTx(Context::Background(), [&](store::Store& tx) -> Result<void> {
      for (int i = 0; i < kFiles; ++i) {
        store::File f;
        f.Name = "photo-" + std::to_string(i) + ".jpg";
        f.Path = key(i);
        f.Mime = "image/jpeg";
        f.Size = 200000;
        f.Width = 1600;
        f.Height = 1200;
        // The height keeps the 4:3 shape of 1600 x 1200, so 320 gives 240. Cutting the last four
        // characters drops ".jpg" before the width is added, as in "-320w.jpg".
        for (int w : {320, 640, 960, 1280}) f.Variants.push_back({w, w * 3 / 4, f.Path.substr(0, f.Path.size() - 4) + "-" + std::to_string(w) + "w.jpg"});
        if (auto r = store::CreateFile(tx, f); !r) return r;
        // The ID is read after CreateFile has filled it in. Pushing in loop order makes fileIDs[i]
        // the ID of the file stored under key(i).
        fileIDs.push_back(f.ID);
      }
      // The name "hero" and the parameter "img" must match the block JSON of the pages below; the
      // type "image" is what marks the number there as a file.
      store::Snippet hero;
      hero.Name = "hero";
      hero.Schema = store::BlockSchema{};
      hero.Schema->Block = true;
      store::BlockParam img;
      img.Field.Name = "img";
      img.Field.Label = "Image";
      img.Field.Type = "image";
      hero.Schema->Params.push_back(img);
      if (auto r = store::CreateSnippet(tx, hero); !r) return r;
      for (int i = 0; i < kPages; ++i) {
        store::Page p;
        p.ParentID = site->ID;
        p.Slug = "page-" + std::to_string(i);
        p.Title = "Page " + std::to_string(i);
        p.Published = true;
        std::string html = "<section><h1>Page " + std::to_string(i) + "</h1>" + std::string(1500, 'x');
        if (i % 3 == 0) html += "<img src=\"/media/" + key(i) + "\" alt=\"\">";
        p.HTML = html + "</section>";
        // Page 1 shows file 2001 by its ID, while page 0 links file 0 by its path. Page 2 shows
        // none.
        if (i % 3 == 1)
          p.Blocks = R"([{"id":"b1","type":"hero","params":{"img":)" + std::to_string(fileIDs[kPages + i]) + "}}]";
        if (auto r = store::CreatePage(tx, p); !r) return r;
      }
      store::Collection c;
      c.Slug = "news";
      c.Name = "News";
      c.Fields = {{"title", "Title", "text"}, {"body", "Body", "textarea"}, {"pic", "Picture", "image"}};
      if (auto r = store::CreateCollection(tx, c); !r) return r;
      // The 5,000 entries share 3,000 files, so files 4000 to 5999 are held by two entries each
      // and 6000 to 6999 by one.
      std::vector<store::Item> items;
      for (int i = 0; i < kEntries; ++i) {
        store::Item it;
        it.Published = true;
        it.Data = R"({"title":"Entry )" + std::to_string(i) + R"(","body":")" + std::string(500, 'y') + R"(","pic":)" +
                  std::to_string(fileIDs[2 * kPages + i % 3000]) + "}";
        items.push_back(std::move(it));
      }
      return store::CreateItems(tx, c.ID, items);
    });
    // Without the full site the timings would mean nothing, so the program stops here.
    if (!ok) {
      fprintf(stderr, "fixture: %s\n", ok.error().Message().c_str());
      abort();
    }
    Start();
  }

  // Runs one request through the server's handler without a socket and returns only the status;
  // the reply stays in the recorder.
  int serve(const std::string& method, const std::string& target, const std::string& body) {
    auto req = http::Request::Make(method, target, body);
    req->SetContentLength(static_cast<int64_t>(body.size()));
    req->Header().Add("Authorization", "Bearer " + token);
    http::Recorder rec;
    srv->ServeHTTP(rec, *req);
    return rec.Status();
  }

  std::string token;
  std::vector<int64_t> fileIDs;
};

// Filling the site is slow, so both benchmarks share one, made on first use.
World& world() {
  static World w;
  return w;
}

// Fetches the world before the loop to keep its building out of the samples. Each sample covers
// making the request as well as serving it.
void timed(benchmark::State& state, const std::string& method, const std::string& target, const std::string& body) {
  World& w = world();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int status = w.serve(method, target, body);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // A quick error reply would look like a fast scan, so any other status marks the run as
    // failed.
    if (status != 200) state.SkipWithError(("status " + std::to_string(status)).c_str());
  }
  std::sort(ms.begin(), ms.end());
  // With 5 samples this takes index 2, the third smallest, so one slow call does not move the
  // result.
  if (!ms.empty()) state.counters["p50_ms"] = ms[ms.size() / 2];
}

// 200 ids spread over the files shown in HTML, in blocks, in entries and unused.
void BM_FilesUsage200(benchmark::State& state) {
  World& w = world();
  std::string ids;
  // The step is 10,000 / 200 = 50, giving files 0, 50 and so on to 9950. That puts 40 ids in the
  // HTML range, 40 in the block range, 60 in the entries' range and 60 among the unused.
  for (int i = 0; i < 200; ++i) ids += (i ? "," : "") + std::to_string(w.fileIDs[size_t(i) * (kFiles / 200)]);
  timed(state, "POST", "/api/v1/files/usage", R"({"ids":[)" + ids + "]}");
}
BENCHMARK(BM_FilesUsage200)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Cleanup(benchmark::State& state) { timed(state, "GET", "/api/v1/cleanup", ""); }
BENCHMARK(BM_Cleanup)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
