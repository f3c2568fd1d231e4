// A rebuild of the search index of a website of 1,285 imported pages (13
// sections of about 99 pages, 53 KB of documentation-like HTML each, words
// from a vocabulary of 20,000), next to a bare FTS5 insert of the same text:
// the titles and bodies the rebuild stored, written into a fresh table of the
// same tokenizer in one transaction on the store's connection. The two sides
// alternate over kRounds rounds (which goes first alternates too); the
// figures are medians of the rounds: wall seconds, the process's CPU seconds,
// the rebuild's peak resident memory (VmHWM, reset before each rebuild) and
// the resident memory before it, with the load average beside them. Each
// round builds from an empty index, then rebuilds over the index it made
// (nothing changed: what the indexer does after an unrelated edit), once
// more as after a restart (without what the last build extracted in
// memory), and once after an edit of one page in each section. After
// the build from nothing, a public search over loopback HTTP (the median of
// a few queries of common and rare words), which the way the index is
// merged decides, and the database's pages in use with the index's segments
// and its copy of the text among them. The bare insert runs three times: on the store's
// connection, and on fresh files with the same settings of the connection,
// once with our tokenizer and once with the built-in one (the floor: it
// folds case but keeps diacritics).
// The goal: a rebuild in 3 s on one core's share, its peak under 200 MB.
// Run it pinned (taskset -c N) to see one core's share.
//
// SEARCH_TEXT_KB=40 makes the pages text-heavy instead (paragraphs of that
// much text each, every second page imported, the others written in the
// editor), SEARCH_PAGES sets their number, and the search after the build
// runs a set of queries of each kind a visitor types (one word, several,
// a phrase-like pair, accents and capitals, a section, a second page);
// SEARCH_DUMP=FILE writes their answers there, to compare two builds.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bench_client.h"
#include "bench_server.h"
#include "search/search_api.h"
#include "store/db.h"
#include "store/imports.h"
#include "store/migrations.h"
#include "store/pages.h"
#include "store/sites.h"

namespace kr::server {
// What this benchmark reaches inside the server: its search family.
struct ServerTestAccess {
  static search::SearchAPI& search(Server& s) { return *s.find<search::SearchAPI>(); }
  // As a restart leaves the index: what the last build extracted is gone.
  static void forgetExtractions(Server& s) { s.find<search::SearchAPI>()->extracted_.clear(); }
};
}  // namespace kr::server

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSections = 13;
constexpr int kRounds = 3;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}
const int kPages = envInt("SEARCH_PAGES", 1285);
const int kTextKB = envInt("SEARCH_TEXT_KB", 0);

// A value of /proc/self/status in MB.
double statusMB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::stod(line.substr(k.size())) / 1024;
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double processCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double load1() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : 0;
}

// A documentation page: head, navigation, a heading, paragraphs with inline
// code and links, code blocks and a table, about 53 KB.
std::string docPage(std::mt19937& rng, const std::vector<std::string>& vocab, int n) {
  auto word = [&]() -> const std::string& {
    return vocab[std::min<size_t>(vocab.size() - 1, static_cast<size_t>(std::pow(rng() % 10000, 2) / 5000))];
  };
  auto words = [&](int k) {
    std::string s;
    for (int i = 0; i < k; ++i) (s += word()) += ' ';
    return s;
  };
  std::string h = "<!doctype html><html><head><title>" + words(4) + "</title>"
                  "<meta name=\"description\" content=\"" + words(12) + "\"></head><body>"
                  "<nav><ul>";
  for (int i = 0; i < 20; ++i) h += "<li><a href=\"/section-" + std::to_string(i % kSections) + "/\">" + words(2) + "</a></li>";
  h += "</ul></nav><main><h1>Page " + std::to_string(n) + " " + words(3) + "</h1>";
  // Markup as documentation generators write it: classes, anchors, spans
  // and links around the words, so that text is about a third of the bytes.
  auto marked = [&](int k) {
    std::string s;
    for (int i = 0; i < k; ++i) {
      const std::string& w = word();
      switch (rng() % 4) {
        case 0: s += "<span class=\"hl-keyword token\">" + w + "</span> "; break;
        case 1: s += "<a class=\"reference internal\" href=\"/section-" + std::to_string(rng() % kSections) + "/page-" +
                     std::to_string(rng() % 99) + "#" + w + "\" title=\"" + w + "\">" + w + "</a> "; break;
        default: s += w + " ";
      }
    }
    return s;
  };
  while (h.size() < 53 * 1024) {
    h += "<div class=\"section\" id=\"s" + std::to_string(h.size()) + "\"><h2 class=\"title\">" + words(3) +
         "<a class=\"headerlink\" href=\"#s\" title=\"Permalink to this headline\">\u00b6</a></h2><p class=\"para\">" +
         marked(30) + "<code class=\"docutils literal notranslate\"><span class=\"pre\">" + word() + "()</span></code> " +
         marked(20) + "</p>";
    if (rng() % 3 == 0) h += "<div class=\"highlight-c notranslate\"><pre><span class=\"n\">" + words(12) + "</span></pre></div>";
    if (rng() % 4 == 0) {
      h += "<table class=\"docutils align-default\"><tbody>";
      for (int r = 0; r < 4; ++r) h += "<tr class=\"row-odd\"><td><p>" + word() + "</p></td><td><p>" + words(5) + "</p></td></tr>";
      h += "</tbody></table>";
    }
    h += "</div>";
  }
  return h + "</main><footer>" + words(5) + "</footer></body></html>";
}

// A text-heavy page: a heading and paragraphs of plain words (a few with
// accents and capitals, as prose has them) up to `kb` KB of text.
std::string textPage(std::mt19937& rng, const std::vector<std::string>& vocab, int n, int kb) {
  auto word = [&]() -> const std::string& {
    return vocab[std::min<size_t>(vocab.size() - 1, static_cast<size_t>(std::pow(rng() % 10000, 2) / 5000))];
  };
  std::string h = "<!doctype html><html><head><title>Page " + std::to_string(n) + " " + word() +
                  "</title></head><body><main><h1>Page " + std::to_string(n) + " " + word() + "</h1>";
  size_t text = 0;
  while (text < static_cast<size_t>(kb) * 1024) {
    std::string p;
    for (int i = 0; i < 60; ++i) {
      std::string w = word();
      if (rng() % 50 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      if (rng() % 80 == 0) w += "\u00e9t\u00e9";
      p += w;
      p += i % 12 == 11 ? ". " : " ";
    }
    text += p.size();
    h += "<p>" + p + "</p>\n";
  }
  return h + "</main></body></html>";
}

std::string pageHTML(std::mt19937& rng, const std::vector<std::string>& vocab, int n) {
  return kTextKB > 0 ? textPage(rng, vocab, n, kTextKB) : docPage(rng, vocab, n);
}

// Every page of the documentation site is imported; of the text-heavy one,
// every second.
bool imported(int n) { return kTextKB == 0 || n % 2 == 0; }

struct Fixture : BenchServer {
  Fixture() {
    std::mt19937 rng(11);
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      for (int n = 3 + static_cast<int>(rng() % 8); n > 0; --n) w += static_cast<char>('a' + rng() % 26);
      vocab.push_back(w);
    }
    root = must(kr::store::CreateSite(*store, "Docs", "bench.test"));
    int made = 0;
    for (int s = 0; s < kSections; ++s) {
      kr::store::Page sec;
      sec.ParentID = root.ID;
      sec.Slug = "section-" + std::to_string(s);
      sec.Title = "Section " + std::to_string(s);
      sec.HTML = pageHTML(rng, vocab, made);
      sec.Published = true;
      must(kr::store::CreatePage(*store, sec));
      if (imported(made++))
        must(kr::store::MarkPageImported(*store, sec.ID, "https://docs.example/" + sec.Slug + "/", "h", root.ID));
      const int per = (kPages - kSections) / kSections + (s < (kPages - kSections) % kSections ? 1 : 0);
      for (int i = 0; i < per; ++i) {
        kr::store::Page p;
        p.ParentID = sec.ID;
        p.Slug = "page-" + std::to_string(i);
        p.Title = "Page " + std::to_string(i) + " of section " + std::to_string(s);
        p.HTML = pageHTML(rng, vocab, made);
        p.Published = true;
        must(kr::store::CreatePage(*store, p));
        if (i == per / 2) edited.push_back(p.ID);
        if (imported(made++))
          must(kr::store::MarkPageImported(*store, p.ID, "https://docs.example/" + sec.Slug + "/" + p.Slug, "h", root.ID));
      }
    }
    Start();
    base = Listen();
    // Searches for a common, a middling and a rare word.
    const std::string search = base + "/api/v1/search?site=" + std::to_string(root.ID) + "&q=";
    for (size_t w : {0, 400, 6000}) queries.push_back(search + vocab[w]);
    if (kTextKB > 0) {
      // Two and three words, a capital, an accent, a section, a second page,
      // a longer page of hits, a word no page holds.
      queries.push_back(search + vocab[3] + "+" + vocab[40]);
      queries.push_back(search + vocab[1] + "+" + vocab[25] + "+" + vocab[300]);
      std::string cap = vocab[10];
      cap[0] = static_cast<char>(cap[0] - 'a' + 'A');
      queries.push_back(search + cap);
      queries.push_back(search + vocab[2] + "%C3%A9t%C3%A9");
      queries.push_back(search + vocab[5] + "&section=%2Fsection-3");
      queries.push_back(search + vocab[7] + "&page=2");
      queries.push_back(search + vocab[60] + "&limit=50");
      queries.push_back(search + "zzqqxx");
    }
    ours = must(kr::store::DB::Open((dir / "bare-ours.db").string()));
    must(kr::store::RegisterTrigramTokenizer(*ours));
    builtin = must(kr::store::DB::Open((dir / "bare-builtin.db").string()));
  }
  kr::store::Page root;
  std::vector<std::string> vocab, queries;
  std::vector<int64_t> edited;  // a page of each section, edited between rebuilds
  std::string base;
  std::shared_ptr<kr::store::DB> ours, builtin;  // connections of the bare inserts on fresh files
};

Fixture& fx() {
  static Fixture f;
  return f;
}

struct Side {
  std::vector<double> wall, cpu, peak, before, load;
};
Side firstS, againS, restartS, editedS, bareS, oursS, builtinS;
std::vector<double> searchMS;  // per round, the median after the build from nothing
// The database file's pages in use after the build from nothing (MB), and of
// them the full-text index's segments and its copy of the text.
struct DiskUse {
  double usedMB = 0, segmentsMB = 0, textMB = 0;
};
std::vector<DiskUse> disk;

DiskUse diskUse(kr::store::DB& db) {
  auto q = [&](const char* sql) { return static_cast<double>(db.Plain().QueryInt(sql).value_or(0)) / 1e6; };
  DiskUse d;
  d.usedMB = q("SELECT (SELECT page_count FROM pragma_page_count()) - (SELECT freelist_count FROM"
               " pragma_freelist_count())") *
             static_cast<double>(db.Plain().QueryInt("PRAGMA page_size").value_or(0));
  d.segmentsMB = q("SELECT SUM(length(block)) FROM search_fts_data");
  d.textMB = q("SELECT SUM(length(c0) + length(c1)) FROM search_fts_content");
  return d;
}
int64_t docs = 0;

size_t keep(char* p, size_t size, size_t n, void* to) {
  static_cast<std::string*>(to)->append(p, size * n);
  return size * n;
}

// Each query's answer, one a line, into SEARCH_DUMP.
void dumpAnswers(const std::vector<std::string>& urls) {
  const char* path = std::getenv("SEARCH_DUMP");
  if (path == nullptr || *path == 0) return;
  std::ofstream out(path);
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  for (const auto& u : urls) {
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, u.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(c);
    out << u.substr(u.find("q=")) << "\t" << body << "\n";
  }
  curl_easy_cleanup(c);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void summary() {
  for (const Side* s : {&firstS, &againS, &restartS, &editedS, &bareS, &oursS, &builtinS})
    if (static_cast<int>(s->wall.size()) != kRounds) return;
  std::vector<double> ratio;
  for (int i = 0; i < kRounds; ++i) {
    ratio.push_back(firstS.wall[i] / bareS.wall[i]);
    std::printf("round %d: build from nothing %.2f s (cpu %.2f, peak %.0f MB from %.0f, load %.1f; database %.0f MB in"
                " use, index segments %.0f MB, its text %.0f MB), unchanged rebuild"
                " %.2f s (cpu %.2f, peak %.0f MB, load %.1f), after a restart %.2f s (cpu %.2f), after editing %zu pages %.2f s"
                " (cpu %.2f), search after the build %.2f ms, bare insert %.2f s (cpu %.2f,"
                " load %.1f): ratio %.2f; bare on fresh files: ours %.2f s (cpu %.2f, load %.1f), built-in %.2f s"
                " (cpu %.2f, load %.1f)\n",
                i + 1, firstS.wall[i], firstS.cpu[i], firstS.peak[i], firstS.before[i], firstS.load[i], disk[i].usedMB,
                disk[i].segmentsMB, disk[i].textMB, againS.wall[i],
                againS.cpu[i], againS.peak[i], againS.load[i], restartS.wall[i], restartS.cpu[i], fx().edited.size(),
                editedS.wall[i], editedS.cpu[i], searchMS[i], bareS.wall[i], bareS.cpu[i], bareS.load[i],
                ratio.back(), oursS.wall[i], oursS.cpu[i], oursS.load[i], builtinS.wall[i], builtinS.cpu[i],
                builtinS.load[i]);
  }
  std::printf("%lld documents, medians: build from nothing %.2f s (cpu %.2f s, peak %.0f MB), unchanged rebuild %.2f s"
              " (cpu %.2f s, peak %.0f MB), after a restart %.2f s (cpu %.2f s), after editing %zu pages %.2f s (cpu %.2f s),"
              " search after the build %.2f ms, index segments %.0f MB, database %.0f MB in use, bare FTS5 insert %.2f s (cpu %.2f s); build/bare"
              " %.2f; bare on fresh files: ours %.2f s (cpu %.2f s), built-in %.2f s (cpu %.2f s); load %.1f\n",
              static_cast<long long>(docs), median(firstS.wall), median(firstS.cpu), median(firstS.peak),
              median(againS.wall), median(againS.cpu), median(againS.peak), median(restartS.wall), median(restartS.cpu),
              fx().edited.size(), median(editedS.wall), median(editedS.cpu), median(searchMS), disk.back().segmentsMB,
              disk.back().usedMB, median(bareS.wall),
              median(bareS.cpu), median(ratio), median(oursS.wall), median(oursS.cpu), median(builtinS.wall),
              median(builtinS.cpu), median(firstS.load));
}

void rebuildInto(benchmark::State& state, Side& side) {
  Fixture& f = fx();
  auto& idx = kr::server::ServerTestAccess::search(*f.srv);
  side.load.push_back(load1());
  side.before.push_back(statusMB("VmRSS"));
  resetPeak();
  const double c0 = processCPU();
  const auto t0 = Clock::now();
  if (auto r = idx.rebuildSearch(kr::Context::Background()); !r) state.SkipWithError(r.error().Message().c_str());
  side.wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  side.cpu.push_back(processCPU() - c0);
  side.peak.push_back(statusMB("VmHWM"));
}

// A rebuild over an empty index, then one over the index it made.
void BM_Rebuild(benchmark::State& state) {
  Fixture& f = fx();
  for (auto _ : state) {
    // Emptied as a fresh store has it (deleting each row would tokenize it).
    sqlite3_exec(f.store->RawDB().Handle(),
                 "DELETE FROM search_docs; DROP TABLE search_fts;"
                 " CREATE VIRTUAL TABLE search_fts USING fts5(title, body, tokenize = 'trigram remove_diacritics 1')",
                 nullptr, nullptr, nullptr);
    rebuildInto(state, firstS);
    disk.push_back(diskUse(f.store->RawDB()));
    std::vector<double> ms;
    benchhttp::Client c("");
    dumpAnswers(f.queries);
    for (int i = 0; i < 10 * static_cast<int>(f.queries.size()); ++i) {
      const auto t0 = Clock::now();
      if (c.send("GET", f.queries[static_cast<size_t>(i) % f.queries.size()], "") != 200) state.SkipWithError("search");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    searchMS.push_back(median(ms));
    rebuildInto(state, againS);
    kr::server::ServerTestAccess::forgetExtractions(*f.srv);
    rebuildInto(state, restartS);
    for (int64_t id : f.edited) {
      auto p = must(kr::store::GetPage(*f.store, id));
      p.HTML.insert(p.HTML.rfind("</main>"), "<p>edited in round " + std::to_string(firstS.wall.size()) + "</p>");
      must(kr::store::UpdatePage(*f.store, p));
    }
    rebuildInto(state, editedS);
  }
  docs = f.store->RawDB().Plain().QueryInt("SELECT COUNT(*) FROM search_docs").value_or(0);
  state.counters["docs"] = static_cast<double>(docs);
  state.counters["build_s"] = firstS.wall.back();
  state.counters["build_cpu_s"] = firstS.cpu.back();
  state.counters["peak_MB"] = firstS.peak.back();
  state.counters["search_ms"] = searchMS.back();
  state.counters["unchanged_s"] = againS.wall.back();
  state.counters["restart_s"] = restartS.wall.back();
  state.counters["edited_s"] = editedS.wall.back();
  state.counters["db_MB"] = disk.back().usedMB;
  state.counters["segments_MB"] = disk.back().segmentsMB;
  summary();
}

// The titles and bodies the last rebuild stored.
std::optional<std::vector<std::pair<std::string, std::string>>> storedText(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> text;
  Fixture& f = fx();
  if (docs == 0) {
    if (auto r = kr::server::ServerTestAccess::search(*f.srv).rebuildSearch(kr::Context::Background()); !r) {
      state.SkipWithError(r.error().Message().c_str());
      return std::nullopt;
    }
  }
  auto read = f.store->RawDB().Plain().Query("SELECT title, body FROM search_fts", {}, [&](const kr::store::Row& row) {
    text.emplace_back(row.Text(0), row.Text(1));
  });
  if (!read || text.empty()) {
    state.SkipWithError(read ? "no documents" : read.error().Message().c_str());
    return std::nullopt;
  }
  return text;
}

// That text into a fresh full-text table of `tokenize` in one transaction
// on `db`; the text is read before the clock starts. The pages the table
// left in the connection's cache are let go, so that the rebuild's peak
// counts none of them.
void bareInsert(benchmark::State& state, sqlite3* db, const char* tokenize, Side& side) {
  const auto text = storedText(state);
  if (!text) return;
  size_t bytes = 0;
  for (const auto& [title, body] : *text) bytes += title.size() + body.size();
  state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
  const std::string create = std::string("BEGIN; CREATE VIRTUAL TABLE bench_fts USING fts5(title, body, tokenize = '") +
                             tokenize + "')";
  for (auto _ : state) {
    sqlite3_exec(db, "DROP TABLE IF EXISTS bench_fts", nullptr, nullptr, nullptr);
    side.load.push_back(load1());
    const double c0 = processCPU();
    const auto t0 = Clock::now();
    if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO bench_fts (title, body) VALUES (?, ?)", -1, &st, nullptr);
    for (const auto& [title, body] : *text) {
      sqlite3_bind_text(st, 1, title.data(), static_cast<int>(title.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    side.wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    side.cpu.push_back(processCPU() - c0);
  }
  sqlite3_exec(db, "DROP TABLE IF EXISTS bench_fts", nullptr, nullptr, nullptr);
  sqlite3_db_release_memory(db);
  summary();
}

void BM_BareInsert(benchmark::State& state) {
  bareInsert(state, fx().store->RawDB().Handle(), "trigram remove_diacritics 1", bareS);
}
void BM_BareOurs(benchmark::State& state) { bareInsert(state, fx().ours->Handle(), "trigram remove_diacritics 1", oursS); }
void BM_BareBuiltin(benchmark::State& state) { bareInsert(state, fx().builtin->Handle(), "trigram", builtinS); }

}  // namespace

const bool registered = [] {
  for (int r = 1; r <= kRounds; ++r) {
    auto side = [&](const char* name, void (*fn)(benchmark::State&)) {
      benchmark::RegisterBenchmark(name, fn)->Arg(r)->Iterations(1)->Unit(benchmark::kMillisecond);
    };
    if (r % 2) {
      side("BM_Rebuild", BM_Rebuild);
      side("BM_BareInsert", BM_BareInsert);
      side("BM_BareOurs", BM_BareOurs);
      side("BM_BareBuiltin", BM_BareBuiltin);
    } else {
      side("BM_BareBuiltin", BM_BareBuiltin);
      side("BM_BareOurs", BM_BareOurs);
      side("BM_BareInsert", BM_BareInsert);
      side("BM_Rebuild", BM_Rebuild);
    }
  }
  return true;
}();
