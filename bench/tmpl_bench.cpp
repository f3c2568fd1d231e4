// A realistic page: a layout with blocks, 20 includes and a loop over 100
// entries with several filters each; and three long lists of 2,000 rows with
// a dozen filters per row (products, and the catalog and the orders held out
// from tuning).
// Each parses and renders, as a render did before parsed trees were kept;
// bench/tmpl_django.py runs them next to the same pages in Django's engine
// and in Jinja2.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "json_value.h"
#include "tmpl/tmpl.h"

namespace {

using namespace kr::tmpl;

class MemLoader : public Loader {
 public:
  std::map<std::string, std::string, std::less<>> files;
  std::string Abs(std::string_view, std::string_view name) override { return std::string(name); }
  kr::Result<std::string> Get(std::string_view name) override {
    auto it = files.find(name);
    if (it == files.end()) return kr::Fail(kr::Error::Plain("no template " + std::string(name)));
    return it->second;
  }
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Page {
  std::shared_ptr<MemLoader> loader = std::make_shared<MemLoader>();
  Map vars;
  Page() {
    for (const auto& e : std::filesystem::directory_iterator(KR_BENCH_PAGES)) {
      if (e.path().extension() != ".html") continue;
      std::string text = readFile(e.path());
      for (size_t at; (at = text.find("@DATE@")) != std::string::npos;) text.replace(at, 6, "02.01.2006");
      loader->files[e.path().filename().string()] = text;
    }
    vars = *FromJSON(boost::json::parse(readFile(std::filesystem::path(KR_BENCH_PAGES) / "context.json"))).AsMap();
  }
};

const Page& page() {
  static const Page p;
  return p;
}

// The rows of the product list; bench/tmpl_django.py makes the same ones.
constexpr std::string_view kWords[] = {"alpine", "basket", "cedar",   "drift",  "ember",  "fjord", "garnet",
                                       "harbor", "indigo", "juniper", "kestrel", "lumen", "meadow", "nectar",
                                       "onyx",   "pebble", "quartz",  "river",  "saffron", "timber", "umber",
                                       "velvet", "willow", "yarrow",  "zephyr"};
constexpr std::string_view kCats[] = {"Garden Tools", "Kitchen", "Outdoor Living", "Lighting", "Home Office",
                                      "Bath & Body"};
constexpr int kStock[] = {0, 3, 8, 25, 60, 150, 400};

std::vector<std::string> words(int i, int n, int mul) {
  std::vector<std::string> out;
  for (int k = 0; k < n; ++k) out.emplace_back(kWords[(i * mul + k * 7) % std::size(kWords)]);
  return out;
}

std::string joined(const std::vector<std::string>& w) {
  std::string s;
  for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
  return s;
}

Map products(int n) {
  List rows;
  for (int i = 0; i < n; ++i) {
    std::string desc = joined(words(i, 6 + i % 9, 17)) + ".";
    desc[0] = static_cast<char>(desc[0] - 'a' + 'A');
    List tags;
    for (auto& t : words(i, 1 + i % 4, 13)) tags.emplace_back(std::move(t));
    rows.emplace_back(Map{
        {"name", Value(joined(words(i, 2 + i % 3, 11)))},
        {"description", Value(std::move(desc))},
        {"price", Value(static_cast<double>(int64_t{i} * 7919 % 1999000 + 1000) / 1000)},
        {"sku", Value(i % 7 == 0 ? std::string() : "SKU-" + std::to_string(10000 + i))},
        {"stock", Value(kStock[i * 5 % std::size(kStock)])},
        {"tags", Value(std::move(tags))},
        {"category", Value(kCats[i * 3 % std::size(kCats)])},
        {"active", Value(i % 5 != 0)},
        {"qty", Value(i * 3 % 10)},
        {"note", Value(i % 3 ? "Ships in 2 days" : "<b>Low stock</b> & back-ordered")},
    });
  }
  return Map{{"products", Value(std::move(rows))}};
}

// The rows of the catalog, a list held out from tuning: the product rows
// with a maker (one letter outside ASCII at its start, inside or at its
// end), a long blurb with one such word and a weight.
constexpr std::string_view kMakers[] = {"\u00c5ngstr\u00f6m Tools", "Nordic Caf\u00e9 Supply", "Hansen & S\u00f8n",
                                        "Atelier Cr\u00e8me",         "Plain Goods Co",          "Maison \u00c9lan"};

Map catalog(int n) {
  Map m = products(n);
  auto rows = m["products"].AsList();
  for (int i = 0; i < n; ++i) {
    auto row = (*rows)[static_cast<size_t>(i)].AsMap();
    std::vector<std::string> w = words(i, 12 + i % 10, 19);
    w.insert(w.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) % w.size()), "\u00dcber");
    std::string blurb = joined(w);
    if (blurb[0] >= 'a' && blurb[0] <= 'z') blurb[0] = static_cast<char>(blurb[0] - 'a' + 'A');
    (*row)["maker"] = Value(kMakers[i % std::size(kMakers)]);
    (*row)["blurb"] = Value(std::move(blurb));
    (*row)["weight"] = Value(static_cast<double>(i * 37 % 5000) / 100);
  }
  return m;
}

// The rows of the orders, a second list held out from tuning with another
// mix: a nested loop over each order's lines, forloop counters, date,
// default, length, slice, join, add and floatformat, and if/elif chains of
// text comparisons.
constexpr std::string_view kStatus[] = {"new", "paid", "shipped", "cancelled", "", "paid"};

Map orders(int n) {
  List rows;
  for (int i = 0; i < n; ++i) {
    List lines;
    for (int k = 0; k < 1 + i % 4; ++k) {
      lines.emplace_back(Map{
          {"title", Value((i + k) % 9 == 0 ? std::string() : joined(words(i + k, 1 + k % 3, 31)))},
          {"qty", Value(1 + (i + k) % 5)},
          {"price", Value(static_cast<double>((i * 31 + k * 17) % 9000 + 99) / 100)},
      });
    }
    List labels;
    for (auto& w : words(i, i % 6, 29)) labels.emplace_back(std::move(w));
    char placed[16];
    std::snprintf(placed, sizeof placed, "2024-%02d-%02d", i % 12 + 1, i * 7 % 28 + 1);
    rows.emplace_back(Map{
        {"number", Value(50000 + i)},
        {"customer", Value(i % 6 == 0 ? std::string() : joined(words(i, 2, 23)))},
        {"placed", Value(std::string(placed))},
        {"status", Value(kStatus[i * 7 % std::size(kStatus)])},
        {"total", Value(static_cast<double>(int64_t{i} * 4271 % 250000) / 100)},
        {"discount", Value((i * 3 % 7) * 2.5)},
        {"bonus", Value(i % 2)},
        {"labels", Value(std::move(labels))},
        {"lines", Value(std::move(lines))},
    });
  }
  return Map{{"orders", Value(std::move(rows))}};
}

void parseAndRender(benchmark::State& state, const char* name, const Map& vars) {
  const Page& p = page();
  size_t bytes = 0;
  for (auto _ : state) {
    auto set = Set::New("page", p.loader);
    auto t = set->FromName(name);
    if (!t) {
      state.SkipWithError(t.error().Message().c_str());
      return;
    }
    auto out = (*t)->Execute(vars);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_TmplProducts(benchmark::State& state) {
  static const Map vars = products(2000);
  parseAndRender(state, "products.html", vars);
}
BENCHMARK(BM_TmplProducts)->Unit(benchmark::kMicrosecond);

void BM_TmplCatalog(benchmark::State& state) {
  static const Map vars = catalog(2000);
  parseAndRender(state, "catalog.html", vars);
}
BENCHMARK(BM_TmplCatalog)->Unit(benchmark::kMicrosecond);

void BM_TmplOrders(benchmark::State& state) {
  static const Map vars = orders(2000);
  parseAndRender(state, "orders.html", vars);
}
BENCHMARK(BM_TmplOrders)->Unit(benchmark::kMicrosecond);

void BM_TmplParseAndRender(benchmark::State& state) { parseAndRender(state, "page.html", page().vars); }
BENCHMARK(BM_TmplParseAndRender)->Unit(benchmark::kMicrosecond);

void BM_TmplRenderParsed(benchmark::State& state) {
  const Page& p = page();
  auto set = Set::New("page", p.loader);
  auto t = set->FromName("page.html");
  if (!t) {
    state.SkipWithError(t.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = (*t)->Execute(p.vars);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TmplRenderParsed)->Unit(benchmark::kMicrosecond);

}  // namespace
