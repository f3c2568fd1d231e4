// A realistic page: a layout with blocks, 20 includes and a loop over 100
// entries with several filters each. ParseAndRender is what the renderer
// pays per page (no parsed template outlives a render); bench/tmpl_django.py
// runs it next to the same page in Django's engine.
#include <benchmark/benchmark.h>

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

void BM_TmplParseAndRender(benchmark::State& state) {
  const Page& p = page();
  size_t bytes = 0;
  for (auto _ : state) {
    auto set = Set::New("page", p.loader);
    auto t = set->FromName("page.html");
    if (!t) {
      state.SkipWithError(t.error().Message().c_str());
      return;
    }
    auto out = (*t)->Execute(p.vars);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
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
