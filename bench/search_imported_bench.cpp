// A public site search on a website of 1,300 imported pages (13 sections of
// 100 pages, 53 KB of HTML and 1 KB of head each: 69 MB as an import of a
// documentation site leaves it): GET /api/v1/search over loopback HTTP, one
// client after another (median and p99), then 40 searches 8 at a time
// (requests per second, median), with the process's resident memory before,
// after and at its peak. A search reads the section titles of the website;
// the HTML of its pages is no part of an answer and should not be read.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "bench_client.h"
#include "bench_server.h"
#include "store/imports.h"
#include "store/pages.h"
#include "store/search.h"
#include "store/sites.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSections = 13, kPerSection = 100;

// Resident memory in MB (VmRSS) and the peak so far (ru_maxrss).
double rssMB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}
double peakMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

struct Fixture : BenchServer {
  Fixture() {
    auto root = must(kr::store::CreateSite(*store, "Docs", "bench.test"));
    siteID = root.ID;
    std::string html = "<!doctype html><html><body><main>";
    while (html.size() < 53 * 1024) html += "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do.</p>\n";
    html += "</main></body></html>";
    const std::string head(1024, ' ');
    std::vector<kr::store::SearchDoc> docs;
    for (int s = 0; s < kSections; ++s) {
      kr::store::Page sec;
      sec.ParentID = root.ID;
      sec.Slug = "section-" + std::to_string(s);
      sec.Title = "Section " + std::to_string(s);
      sec.HTML = html;
      sec.Head = head;
      sec.Published = true;
      must(kr::store::CreatePage(*store, sec));
      must(kr::store::MarkPageImported(*store, sec.ID, "https://docs.example/" + sec.Slug + "/", "h", root.ID));
      for (int i = 0; i < kPerSection - 1; ++i) {
        kr::store::Page p;
        p.ParentID = sec.ID;
        p.Slug = "page-" + std::to_string(i);
        p.Title = "Page " + std::to_string(i) + " of section " + std::to_string(s);
        p.HTML = html;
        p.Head = head;
        p.Published = true;
        must(kr::store::CreatePage(*store, p));
        must(kr::store::MarkPageImported(*store, p.ID, "https://docs.example/" + sec.Slug + "/" + p.Slug, "h", root.ID));
        kr::store::SearchDoc d;
        d.Path = "/" + sec.Slug + "/" + p.Slug;
        d.Kind = "page";
        d.Lang = "en";
        d.Section = "/" + sec.Slug;
        d.Title = p.Title;
        d.Body = "Lorem ipsum dolor sit amet " + std::string(i % 7 == 0 ? "needle " : "") + "consectetur adipiscing elit.";
        docs.push_back(std::move(d));
      }
    }
    must(kr::store::ReplaceSearchDocs(*store, siteID, docs));
    Start();
    base = Listen();
    url = base + "/api/v1/search?site=" + std::to_string(siteID) + "&q=needle";
  }
  int64_t siteID = 0;
  std::string base, url;
};

Fixture& fx() {
  static Fixture f;
  return f;
}

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_SearchImported(benchmark::State& state) {
  Fixture& f = fx();
  benchhttp::Client c("");
  const double before = rssMB();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (c.send("GET", f.url, "") != 200) state.SkipWithError("status");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["median_ms"] = at(ms, 0.5);
  state.counters["p99_ms"] = at(ms, 0.99);
  state.counters["rss_before_MB"] = before;
  state.counters["rss_after_MB"] = rssMB();
  state.counters["rss_peak_MB"] = peakMB();
}

// 40 searches, 8 clients at a time.
void BM_SearchImportedConcurrent(benchmark::State& state) {
  Fixture& f = fx();
  const double before = rssMB();
  std::vector<double> ms, rates;
  for (auto _ : state) {
    std::vector<std::vector<double>> each(8);
    std::atomic<int> left{40};
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (auto& mine : each) {
      ts.emplace_back([&f, &left, &mine] {
        benchhttp::Client c("");
        while (left.fetch_sub(1) > 0) {
          auto s0 = Clock::now();
          (void)c.send("GET", f.url, "");
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
        }
      });
    }
    for (auto& t : ts) t.join();
    rates.push_back(40 / std::chrono::duration<double>(Clock::now() - t0).count());
    for (auto& m : each) ms.insert(ms.end(), m.begin(), m.end());
  }
  state.counters["req_per_s"] = at(rates, 0.5);
  state.counters["median_ms"] = at(ms, 0.5);
  state.counters["rss_before_MB"] = before;
  state.counters["rss_after_MB"] = rssMB();
  state.counters["rss_peak_MB"] = peakMB();
}

}  // namespace

BENCHMARK(BM_SearchImported)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchImportedConcurrent)->Iterations(5)->Unit(benchmark::kMillisecond);
