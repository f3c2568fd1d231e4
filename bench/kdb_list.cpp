// bench_kdb_list [ROUNDS]: a loopback fake of the database service serves
// 10,000 records in pages of 1000; each round reads them all once through
// kdbList (All) and once with plain libcurl on one kept connection (the
// same 10 pages, bodies only). Prints both median times and their ratio,
// and where kdbList's time goes (the platform client alone, the parse).
#include <curl/curl.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "connectors/kdb.h"
#include "http/client.h"
#include "http/server.h"
#include "safenet/safenet.h"
#include "secrets/secrets.h"
#include "store/store.h"

using namespace kr;
namespace json = boost::json;

namespace {

constexpr int kPages = 10;
constexpr int kPageSize = 1000;

// Record ids run on across the pages, starting at 1: page 3, i = 4 gives 3 * 1000 + 4 + 1 = 3005.
// The pages are serialized once, before the server starts, so building JSON is not part of any
// timing.
std::vector<std::string> makePages() {
  std::vector<std::string> pages;
  for (int p = 0; p < kPages; ++p) {
    json::array records;
    for (int i = 0; i < kPageSize; ++i) {
      const int id = p * kPageSize + i + 1;
      records.push_back(json::object{{"id", id}, {"slug", "record-" + std::to_string(id)}, {"price", id * 1.5},
                                     {"active", id % 2 == 0}, {"updated", "2024-03-01T10:00:00Z"}});
    }
    // totalRows is 10000 on each page, while hasMore is true for pages 0 to 8 and false for page
    // 9, where p + 1 reaches kPages.
    json::object page{{"records", records},
                      {"pageInfo", {{"totalRows", kPages * kPageSize}, {"hasMore", p + 1 < kPages}}}};
    pages.push_back(json::serialize(page));
  }
  return pages;
}

// libcurl's write callback: it drops the body and adds its length to the size_t behind `total`. It
// must return the full size * n, since libcurl takes any other count as a write error and aborts
// the transfer.
size_t sink(char*, size_t size, size_t n, void* total) {
  *static_cast<size_t*>(total) += size * n;
  return size * n;
}

// Takes a copy, so sorting leaves the caller's samples in the order of the rounds. `v` must not be
// empty. An even count gives the upper of the two middle values: 20 samples give index 10, the
// 11th smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number reads as 0 and is raised to 1, so median() has at least one
  // sample.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::vector<std::string> pages = makePages();
  http::ServerOptions so;
  // Port 0 lets the system choose a free port, so the base URL can only be built after Start().
  so.Addr = "127.0.0.1:0";
  // Holds `pages` by reference, which works because `pages` is declared before the server and so
  // outlives it. Only the offset decides the answer; path, limit and token are ignored.
  so.Handler = [&pages](http::ResponseWriter& w, http::Request& r) {
    int offset = 0;
    for (auto& [k, v] : http::ParseQuery(r.RawQuery())) {
      if (k == "offset") offset = std::atoi(v.c_str());
    }
    // Offset 3000 gives page 3, and so does 3500; 12000 is clamped to page 9, whose hasMore is
    // false.
    const int page = std::clamp(offset / kPageSize, 0, kPages - 1);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(pages[page]);
  };
  http::Server fake(std::move(so));
  if (auto s = fake.Start(); !s) return std::fprintf(stderr, "%s\n", s.error().Message().c_str()), 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(fake.Port());

  const auto dir = std::filesystem::temp_directory_path() / ("kr-bench-kdb-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto st = store::Store::Open((dir / "korvane.db").string());
  if (!st) return std::fprintf(stderr, "%s\n", st.error().Message().c_str()), 1;
  secrets::SecretKeeper keeper;
  keeper.Configure("", dir.string());
  http::Client client(safenet::Transport());
  connectors::KDBClient kdb({**st, keeper, client}, {});
  const connectors::KDBConn conn{"bench", base, "t", ""};
  connectors::KDBTable table;
  table.ID = "1";
  connectors::KDBQuery q;
  q.All = true;

  // One handle serves all rounds, which lets libcurl reuse its connection.
  CURL* h = curl_easy_init();
  size_t bytes = 0;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
  // libcurl keeps only a pointer to this list, so it is freed after the last transfer.
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer t");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  std::vector<double> ours, plain, client10, parse10;
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    auto got = kdb.kdbList(Context::Background(), conn, table, q);
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    // The clock has already stopped, so this check costs nothing in the figures. A listing that
    // ended early would look fast, hence the count.
    if (!got || got->as_object().at("records").as_array().size() != size_t(kPages * kPageSize)) {
      return std::fprintf(stderr, "kdbList: %s\n", got ? "wrong count" : got.error().Message().c_str()), 1;
    }
    t = std::chrono::steady_clock::now();
    for (int p = 0; p < kPages; ++p) {
      const std::string url = base + "/api/v1/tables/1/records?limit=1000&offset=" + std::to_string(p * kPageSize);
      // libcurl copies the URL, so the string may go out of scope on each pass.
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      if (curl_easy_perform(h) != CURLE_OK) return std::fprintf(stderr, "curl failed\n"), 1;
    }
    plain.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    t = std::chrono::steady_clock::now();
    // The bodies are kept so that the parse below can be timed without any network.
    std::vector<std::string> bodies;
    for (int p = 0; p < kPages; ++p) {
      http::ClientRequest req;
      req.URL = base + "/api/v1/tables/1/records?limit=1000&offset=" + std::to_string(p * kPageSize);
      auto res = client.Do(Context::Background(), req);
      if (!res) return 1;
      bodies.push_back(std::move(res->Body));
    }
    client10.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    t = std::chrono::steady_clock::now();
    {
      // The parsed values share one arena, released when this block ends and so still inside the
      // timed span.
      json::storage_ptr sp = json::make_shared_resource<json::monotonic_resource>();
      for (auto& b : bodies) (void)json::parse(b, sp);
    }
    parse10.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }

  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  // The ratio printed is that of the two medians, not the median of each round's ratio.
  const double a = median(ours), b = median(plain);
  std::printf("kdbList All (10 x 1000 records): %.2f ms\n", a);
  std::printf("curl, the same 10 pages:         %.2f ms\n", b);
  std::printf("ratio kdbList / curl:            %.2f\n", a / b);
  // Where kdbList's time goes: the platform client alone, and the parse.
  std::printf("  the platform client, 10 pages: %.2f ms\n", median(client10));
  std::printf("  JSON parse of the 10 pages:    %.2f ms\n", median(parse10));
  (void)fake.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  std::filesystem::remove_all(dir);
  return 0;
}
