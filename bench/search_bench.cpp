// Site search over 10,000 documents (bodies of 2 to 20 KB, five collections
// with term, number and date facets): Search for a two-term query next to the
// bare full-text statement it starts from (the same match expression, bm25
// with 10.0 and 1.0, limit 2000, on the store's connection), each as median
// and p99, with their ratio (the median of alternating rounds' ratios, by
// wall time and by CPU time); and GET /api/v1/search over loopback HTTP.
// The goal: Search at most 2 times the bare match, since counting facets
// over the candidates and ten excerpts should cost less than the match.
// Building the fixture takes a while: with KR_SEARCH_BENCH_DB=<file> the
// first run keeps its database there and later runs start from a copy
// (opened as the store opens any database, so pending migrations run;
// remove the file when the fixture below changes).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bench_client.h"
#include "bench_server.h"
#include "search/search.h"
#include "search/terms.h"
#include "store/sites.h"
#include "store/search.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Fixture : BenchServer {
  Fixture() {
    std::mt19937 rng(7);
    std::vector<std::string> vocab;
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      for (int n = 4 + static_cast<int>(rng() % 6); n > 0; --n) w += static_cast<char>('a' + rng() % 26);
      vocab.push_back(w);
    }
    query = vocab[20] + " " + vocab[60];
    const char* cache = std::getenv("KR_SEARCH_BENCH_DB");
    const std::filesystem::path db = dir / "korvane.db";
    if (cache != nullptr && *cache != 0 && std::filesystem::exists(cache)) {
      store.reset();
      std::filesystem::copy_file(cache, db, std::filesystem::copy_options::overwrite_existing);
      store = must(kr::store::Store::Open(db.string()));
      siteID = must(kr::store::SiteForHost(*store, "bench.test")).ID;
    } else {
      build(rng, vocab);
      if (cache != nullptr && *cache != 0) {
        store.reset();  // closing folds the log into the file
        std::filesystem::copy_file(db, cache, std::filesystem::copy_options::overwrite_existing);
        store = must(kr::store::Store::Open(db.string()));
      }
    }
    Start();
    base = Listen();
  }
  void build(std::mt19937& rng, const std::vector<std::string>& vocab) {
    siteID = must(kr::store::CreateSite(*store, "Bench", "bench.test")).ID;
    // A Zipf-like choice: low indexes are common words.
    auto word = [&] { return vocab[std::min<size_t>(vocab.size() - 1, static_cast<size_t>(std::pow(rng() % 10000, 2) / 33334))]; };
    const char* colls[] = {"blog", "news", "shop", "events", "people"};
    std::vector<kr::store::SearchDoc> docs;
    for (int i = 0; i < 10000; ++i) {
      kr::store::SearchDoc d;
      d.Path = "/p/" + std::to_string(i);
      d.Title = word() + " " + word() + " " + word();
      const size_t len = 2000 + rng() % 18000;
      while (d.Body.size() < len) d.Body += word() + " ";
      d.Lang = i % 3 == 0 ? "en" : "de";
      d.Section = "/s" + std::to_string(i % 7);
      if (i % 4 != 0) {
        d.Kind = "item";
        d.Collection = colls[i % 5];
        d.ItemID = i + 1;
        kr::store::SearchFacet tag{"Tag", "term", 0, {{"t" + std::to_string(i % 11), "Tag " + std::to_string(i % 11)}}, {}, ""};
        kr::store::SearchFacet price{"Price", "number", 1, {}, static_cast<double>(i % 500), ""};
        kr::store::SearchFacet date{"Date", "date", 2, {}, {}, "2024-0" + std::to_string(1 + i % 9) + "-15"};
        d.Facets = {{"tag", tag}, {"price", price}, {"date", date}};
      } else {
        d.Kind = "page";
      }
      docs.push_back(std::move(d));
    }
    must(kr::store::ReplaceSearchDocs(*store, siteID, docs));
  }
  int64_t siteID = 0;
  std::string query, base;
};

Fixture& fx() {
  static Fixture f;
  return f;
}

struct Timing {
  std::vector<double> us;
  double median() { std::sort(us.begin(), us.end()); return us.empty() ? 0 : us[us.size() / 2]; }
  double p99() { std::sort(us.begin(), us.end()); return us.empty() ? 0 : us[us.size() * 99 / 100]; }
};

void report(benchmark::State& state, Timing& t) {
  state.counters["median_us"] = t.median();
  state.counters["p99_us"] = t.p99();
}

// The two sides alternate over kRounds rounds (which goes first alternates
// too), so that a shared machine's drift slows both alike; the figure is the
// median of the rounds' ratios, by wall time and by this thread's CPU time.
constexpr int kRounds = 5;
constexpr int kPerRound = 40;

// This thread's CPU time so far (user + system, and system alone), in us.
struct CPUTime {
  double all = 0, sys = 0;
};
CPUTime threadCPU() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {us(u.ru_utime) + us(u.ru_stime), us(u.ru_stime)};
}

struct Side {
  Timing all;  // every query of every round
  double wall[kRounds] = {}, cpu[kRounds] = {}, sys[kRounds] = {};
  int done = 0;
};
Side searchS, bareS;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs one round of one side and, once both sides have run every round,
// prints the rounds and their medians.
template <class Query>
void runRound(benchmark::State& state, Side& side, int r, Query&& query) {
  Timing t;
  const CPUTime before = threadCPU();
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!query()) state.SkipWithError("no matches");
    t.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double n = static_cast<double>(t.us.size());
  const CPUTime after = threadCPU();
  side.cpu[r] = (after.all - before.all) / n;
  side.sys[r] = (after.sys - before.sys) / n;
  side.wall[r] = t.median();
  side.all.us.insert(side.all.us.end(), t.us.begin(), t.us.end());
  ++side.done;
  report(state, t);
  state.counters["cpu_us"] = side.cpu[r];
  if (searchS.done != kRounds || bareS.done != kRounds) return;
  std::vector<double> wr, cr;
  for (int i = 0; i < kRounds; ++i) {
    wr.push_back(searchS.wall[i] / bareS.wall[i]);
    cr.push_back(searchS.cpu[i] / bareS.cpu[i]);
    std::printf("round %d: Search %.0f us (cpu %.0f, sys %.0f), bare %.0f us (cpu %.0f, sys %.0f): ratio %.2f, by cpu %.2f\n",
                i + 1, searchS.wall[i], searchS.cpu[i], searchS.sys[i], bareS.wall[i], bareS.cpu[i], bareS.sys[i],
                wr.back(), cr.back());
  }
  std::printf("Search median %.0f us (p99 %.0f), bare match median %.0f us (p99 %.0f)\n", searchS.all.median(),
              searchS.all.p99(), bareS.all.median(), bareS.all.p99());
  std::printf("ratio %.2f (median of %d rounds' ratios; by cpu time %.2f; goal <= 2)\n", median(wr), kRounds, median(cr));
}

void BM_Search(benchmark::State& state) {
  Fixture& f = fx();
  kr::search::Options o;
  o.SiteID = f.siteID;
  o.Path = "/search";
  o.Params = {{"q", {f.query}}};
  int64_t total = 0;
  runRound(state, searchS, static_cast<int>(state.range(0)) - 1, [&] {
    auto r = kr::search::Search(*f.store, o);
    benchmark::DoNotOptimize(r);
    total = r ? r->Total : 0;
    return total > 0;
  });
  state.counters["total"] = static_cast<double>(total);
}

void BM_BareMatch(benchmark::State& state) {
  Fixture& f = fx();
  const std::string expr = kr::search::MatchExpr(kr::search::Terms(f.query).Terms);
  sqlite3* db = f.store->RawDB().Handle();
  // Prepared once, as the store keeps its statements prepared.
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT rowid FROM search_fts WHERE search_fts MATCH ? ORDER BY bm25(search_fts, 10.0, 1.0)"
                     " LIMIT 2000",
                     -1, &st, nullptr);
  int rows = 0;
  runRound(state, bareS, static_cast<int>(state.range(0)) - 1, [&] {
    sqlite3_bind_text(st, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_reset(st);
    benchmark::DoNotOptimize(rows);
    return rows > 0;
  });
  sqlite3_finalize(st);
  state.counters["rows"] = rows;
}

void BM_SearchHTTP(benchmark::State& state) {
  Fixture& f = fx();
  benchhttp::Client c("");
  std::string url = f.base + "/api/v1/search?site=" + std::to_string(f.siteID) + "&q=";
  for (char ch : f.query) url += ch == ' ' ? std::string("+") : std::string(1, ch);
  Timing t;
  for (auto _ : state) {
    auto t0 = Clock::now();
    long s = c.send("GET", url, "");
    t.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (s != 200) state.SkipWithError("status");
  }
  report(state, t);
}

}  // namespace

// Round r runs as BM_Search/r and BM_BareMatch/r, odd rounds Search first.
const bool registered = [] {
  for (int r = 1; r <= kRounds; ++r) {
    auto side = [&](const char* name, void (*fn)(benchmark::State&)) {
      benchmark::RegisterBenchmark(name, fn)->Arg(r)->Iterations(kPerRound)->Unit(benchmark::kMicrosecond);
    };
    if (r % 2) {
      side("BM_Search", BM_Search);
      side("BM_BareMatch", BM_BareMatch);
    } else {
      side("BM_BareMatch", BM_BareMatch);
      side("BM_Search", BM_Search);
    }
  }
  return true;
}();
BENCHMARK(BM_SearchHTTP)->Iterations(200)->Unit(benchmark::kMicrosecond);
