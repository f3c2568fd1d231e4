// The realistic page held in a store: a layout snippet extended with
// template blocks, 20 snippets through the loader and a loop over 100 child
// pages with several filters each, rendered by RenderPage (store reads,
// parsing, context and document assembly included).
// bench/render_django.py runs it next to the same templates in Django's
// engine; `--dump-context=FILE` writes the template variables it gets;
// `--renders=N` renders N times without the benchmark loop (for callgrind);
// `--dump-page=FILE` writes the document of one render.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench_store.h"
#include "render/renderer.h"
#include "store/pages.h"
#include "store/sites.h"
#include "store/snippets.h"
#include "util/heap.h"

namespace {

using namespace kr;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

struct Site {
  BenchStore bs;
  std::optional<render::Renderer> r;
  int64_t blog = 0;

  Site() {
    store::Store& st = *bs.store;
    std::string pageHTML;
    for (const auto& e : std::filesystem::directory_iterator(KR_BENCH_PAGES)) {
      std::string text = readFile(e.path());
      replaceAll(text, "@CHILDREN@", "children()");
      replaceAll(text, "@NAV@", "nav()");
      std::string name = e.path().filename().string();
      if (name == "page.html") {
        pageHTML = text;
        continue;
      }
      store::Snippet s;
      s.Name = name;
      s.Content = text;
      must(store::CreateSnippet(st, s));
    }
    store::Page site = must(store::CreateSite(st, "Korvane Demo", "example.org"));
    auto child = [&](int64_t parent, std::string slug, std::string title, std::string desc) {
      store::Page p;
      p.ParentID = parent;
      p.Slug = std::move(slug);
      p.Title = std::move(title);
      p.Description = std::move(desc);
      p.Published = true;
      must(store::CreatePage(st, p));
      return p.ID;
    };
    for (int i = 0; i < 5; ++i) child(site.ID, "s" + std::to_string(i), "Section " + std::to_string(i), "");
    blog = child(site.ID, "blog", "the blog of things",
                 "A page that lists every entry of the blog.\nNew entries every week.\n<b>Enjoy</b>");
    store::Page b = must(store::GetPage(st, blog));
    b.HTML = pageHTML;
    must(store::UpdatePage(st, b));
    for (int i = 0; i < 100; ++i) {
      child(blog, "entry-" + std::to_string(i), "Entry number " + std::to_string(i) + " about <things> & stuff that matter",
            "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore et "
            "dolore magna aliqua lorem ipsum dolor sit amet");
    }
    render::Renderer::Options o;
    o.Now = [] { return int64_t{1709989507}; };
    r.emplace(st, o);
  }

  render::Request request() const {
    render::Request req;
    req.Page = must(store::GetPage(*bs.store, blog));
    req.Path = req.Page.Path;
    req.Base = "https://example.org";
    return req;
  }
};

Site& site() {
  static Site s;
  return s;
}

void BM_RenderPage(benchmark::State& state) {
  Site& s = site();
  const render::Request proto = s.request();
  size_t bytes = 0;
  for (auto _ : state) {
    render::Request req = proto;
    auto doc = s.r->RenderPage(req);
    if (!doc) {
      state.SkipWithError(doc.error().Message().c_str());
      return;
    }
    bytes = doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderPage)->Unit(benchmark::kMicrosecond);

// The variables the page's templates see, as JSON, for the Django side.
int dumpContext(const char* path) {
  Site& s = site();
  render::Request req = s.request();
  auto out = s.r->RenderString(
      req,
      "{\"page\":{{ page|json }},\"site\":{{ site|json }},\"route\":{{ route|json }},\"preview\":{{ preview|json }},"
      "\"today\":{{ today|json }},\"children\":{{ children()|json }},\"nav\":{{ nav()|json }}}");
  if (!out) {
    fprintf(stderr, "dump context: %s\n", out.error().Message().c_str());
    return 1;
  }
  std::ofstream(path, std::ios::binary) << *out;
  return 0;
}

// A fixed number of renders outside the benchmark loop, for instruction
// counts under callgrind: the difference between two counts is theirs.
int renders(long n, const char* dump = nullptr) {
  Site& s = site();
  const render::Request proto = s.request();
  for (long i = 0; i < n; ++i) {
    render::Request req = proto;
    auto doc = s.r->RenderPage(req);
    if (!doc) {
      fprintf(stderr, "render: %s\n", doc.error().Message().c_str());
      return 1;
    }
    if (dump) std::ofstream(dump, std::ios::binary) << *doc;
    benchmark::DoNotOptimize(doc);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  UseServerHeap();
  if (argc > 1 && std::strncmp(argv[1], "--dump-context=", 15) == 0) return dumpContext(argv[1] + 15);
  if (argc > 1 && std::strncmp(argv[1], "--renders=", 10) == 0) {
    long n = std::atol(argv[1] + 10);
    int rc = 0;
    std::thread([&] { rc = renders(n); }).join();
    return rc;
  }
  if (argc > 1 && std::strncmp(argv[1], "--dump-page=", 12) == 0) {
    int rc = 0;
    std::thread([&] { rc = renders(1, argv[1] + 12); }).join();
    return rc;
  }
  benchmark::Initialize(&argc, argv);
  // Renders run on the server's connection threads, whose stacks are large
  // enough for a render; the main thread's is not, so RenderPage would start
  // a thread of its own for every render.
  std::thread([] { benchmark::RunSpecifiedBenchmarks(); }).join();
  benchmark::Shutdown();
  return 0;
}
