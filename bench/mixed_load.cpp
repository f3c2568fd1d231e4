// Reads beside writes (not a Google Benchmark; never run by CI): 64 reader
// connections ask for cached public pages and the page list of the API,
// in rounds without writers and with 4 writers that update pages and
// collection entries, alternating, over one in-process server on loopback.
// Prints per round the reads/s, their p99, the writes/s, the commits that
// reached the disk per write and the machine's load, then the medians and
// the ratios (with / without writers), and the commit rate of bare SQLite
// on the same disk with the store's settings.
//
//   mixed_load [rounds of each kind=3] [seconds a round=3] [readers=64] [writers=4] [api=4]
//
// api: every api-th read asks for the page list, the others for pages; 0
// reads pages only. CLIENT_CPUS (such as "13" or "13-14,16") pins the
// reader and writer threads there, apart from the server's threads, which
// keep the process's cores (bench/mixed_load.sh's SERVER_CPUS).
#include <curl/curl.h>
#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.h"
#include "bench_server.h"
#include "store/accounts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPages = 40, kEntries = 40;

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a;
  f >> a;
  return a;
}

// The cores named by CLIENT_CPUS; none when unset.
cpu_set_t clientCPUs(bool& any) {
  cpu_set_t set;
  CPU_ZERO(&set);
  any = false;
  const char* spec = std::getenv("CLIENT_CPUS");
  for (const char* p = spec ? spec : ""; *p;) {
    char* end = nullptr;
    long a = std::strtol(p, &end, 10), b = a;
    if (end == p) break;
    if (*end == '-') b = std::strtol(end + 1, &end, 10);
    for (long c = a; c <= b && c < CPU_SETSIZE; ++c) CPU_SET(c, &set), any = true;
    p = *end == ',' ? end + 1 : end;
  }
  return set;
}

void pinClient() {
  static bool any = false;
  static const cpu_set_t set = clientCPUs(any);
  if (any) pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

struct Round {
  bool writers = false;
  double reads = 0, p99ms = 0, writes = 0, commitsPerWrite = 0;
  std::string load;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Small committed updates, one at a time, with the store's journal settings.
double bareCommits(const std::string& dir, double seconds) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/bare.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                   "INSERT INTO t VALUES (1, '');", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "UPDATE t SET v = ?1 WHERE id = 1", -1, &st, nullptr);
  int64_t n = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto t0 = Clock::now();
  while (Clock::now() < end) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    std::string v = "value " + std::to_string(n);
    sqlite3_bind_text(st, 1, v.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    ++n;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n / secs;
}

// A GET client: keep-alive, the token for the API, bodies discarded.
struct Reader {
  explicit Reader(const std::string& token) : c(curl_easy_init()) {
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, benchhttp::discard);
    hdr = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  }
  ~Reader() {
    curl_slist_free_all(hdr);
    curl_easy_cleanup(c);
  }
  long get(const std::string& url, bool api) {
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, api ? hdr : nullptr);
    long status = 0;
    if (curl_easy_perform(c) != CURLE_OK) return 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  CURL* c;
  curl_slist* hdr;
};

size_t keep(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// The page cache's miss count from its stats route.
int64_t cacheMisses(const std::string& base, const std::string& token) {
  CURL* c = curl_easy_init();
  std::string body;
  curl_slist* hdr = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_URL, (base + "/api/v1/cache").c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdr);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(c);
  curl_slist_free_all(hdr);
  curl_easy_cleanup(c);
  const size_t at = body.find("\"misses\":");
  return at == std::string::npos ? -1 : std::atoll(body.c_str() + at + 9);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3;
  const int readers = argc > 3 ? std::atoi(argv[3]) : 64;
  const int writers = argc > 4 ? std::atoi(argv[4]) : 4;
  const unsigned apiEvery = argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : 4;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  BenchServer bs;
  kr::server::Server::Options opts;
  opts.PageCacheBytes = 64 << 20;
  opts.DataDir = bs.dir.string();
  auto token = must(kr::store::CreateAPIToken(*bs.store, "bench", true)).second;
  bs.Start(opts);
  const std::string base = bs.Listen();

  benchhttp::Client setup(token);
  auto post = [&](const std::string& path, const std::string& body, long want) {
    if (setup.send("POST", base + path, body) != want) {
      fprintf(stderr, "setup %s failed\n", path.c_str());
      std::exit(1);
    }
  };
  post("/api/v1/sites", R"({"title":"Bench","domains":""})", 201);
  // The first root made is 1; pages follow it.
  post("/api/v1/collections", R"({"name":"News","slug":"news","fields":[{"name":"title","type":"text"}]})", 201);
  for (int i = 0; i < kEntries; ++i) post("/api/v1/collections/news/items", R"({"data":{"title":"entry )" + std::to_string(i) + R"("}})", 201);
  for (int i = 0; i < kPages; ++i) {
    std::string html = "<h1>{{ page.title }}</h1>";
    if (i % 4 == 0) html += R"(<ul>{% for e in data(\"news\") %}<li>{{ e.title }}</li>{% endfor %}</ul>)";
    html += std::string(2000, 'x');
    post("/api/v1/pages", R"({"parent_id":1,"slug":"p)" + std::to_string(i) + R"(","title":"Page )" +
                              std::to_string(i) + R"(","published":true,"html":")" + html + R"("})",
         201);
  }

  std::vector<Round> done;
  for (int r = 0; r < 2 * rounds; ++r) {
    Round rd;
    rd.writers = r % 2 == 1;
    rd.load = loadavg();
    const int64_t missesBefore = cacheMisses(base, token);
    const uint64_t diskBefore = bs.store->RawDB().DiskCommits();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> writes{0};
    std::vector<std::vector<double>> lat(readers);
    std::vector<std::thread> ts;
    const auto t0 = Clock::now();
    for (int i = 0; i < readers; ++i) {
      ts.emplace_back([&, i] {
        pinClient();
        Reader rc(token);
        unsigned n = static_cast<unsigned>(i) * 7919u;
        while (!stop.load(std::memory_order_relaxed)) {
          ++n;
          const bool api = apiEvery > 0 && n % apiEvery == 0;
          const std::string url = api ? base + "/api/v1/pages" : base + "/p" + std::to_string(n % kPages);
          const auto s = Clock::now();
          if (rc.get(url, api) != 200) std::abort();
          lat[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        }
      });
    }
    if (rd.writers) {
      for (int w = 0; w < writers; ++w) {
        ts.emplace_back([&, w] {
          pinClient();
          benchhttp::Client wc(token);
          for (int64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
            const std::string v = std::to_string(n);
            const int page = 2 + (w + 4 * static_cast<int>(n)) % kPages;
            long st = n % 2 == 0
                          ? wc.send("PUT", base + "/api/v1/pages/" + std::to_string(page), R"({"title":"Page v)" + v + R"("})")
                          : wc.send("PUT", base + "/api/v1/collections/news/items/" + std::to_string(1 + (w + n) % kEntries),
                                    R"({"data":{"title":"entry v)" + v + R"("}})");
            if (st != 200) std::abort();
            writes.fetch_add(1);
          }
        });
      }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto& t : ts) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    rd.reads = all.size() / secs;
    rd.p99ms = all.empty() ? 0 : all[all.size() * 99 / 100];
    rd.writes = writes.load() / secs;
    if (writes.load() > 0) rd.commitsPerWrite = double(bs.store->RawDB().DiskCommits() - diskBefore) / writes.load();
    const double misses = (cacheMisses(base, token) - missesBefore) / secs;
    printf("round %d %-8s reads/s %8.0f  p99 %6.2f ms  writes/s %6.0f  commits/write %4.2f  page misses/s %6.0f  load %s\n",
           r / 2 + 1, rd.writers ? "writers" : "alone", rd.reads, rd.p99ms, rd.writes, rd.commitsPerWrite, misses,
           rd.load.c_str());
    fflush(stdout);
    done.push_back(rd);
  }
  std::vector<double> ra, rw, pa, pw, ww, cw;
  for (const Round& rd : done) {
    (rd.writers ? rw : ra).push_back(rd.reads);
    (rd.writers ? pw : pa).push_back(rd.p99ms);
    if (rd.writers) ww.push_back(rd.writes), cw.push_back(rd.commitsPerWrite);
  }
  const double bare = bareCommits(bs.dir.string(), seconds);
  printf("median reads/s alone %.0f, with writers %.0f: ratio %.3f\n", median(ra), median(rw), median(rw) / median(ra));
  printf("median p99 alone %.2f ms, with writers %.2f ms: ratio %.2f\n", median(pa), median(pw), median(pw) / median(pa));
  printf("writes/s %.0f, bare SQLite commits/s %.0f: ratio %.3f, commits/write %.2f (load %s)\n", median(ww), bare,
         median(ww) / bare, median(cw), loadavg().c_str());
  curl_global_cleanup();
  return 0;
}
