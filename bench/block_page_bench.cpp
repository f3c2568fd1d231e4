// A page-builder page of 200 blocks in three levels (sections holding cards
// holding items), whose card snippet wraps its content in a component with
// named fills and a default slot, rendered by RenderPage as a preview (markers,
// field marks and the mark pass after assembly) and as the live page.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_store.h"
#include "render/renderer.h"
#include "store/files.h"
#include "store/pages.h"
#include "store/sites.h"
#include "store/snippets.h"
#include "util/format.h"

namespace {

using namespace kr;

// Measures how long RenderPage takes on one stored page, once as a preview and once live. The Site
// constructor fills a temporary store with an image, the snippets and the page, then builds the
// renderer over that store. Both benchmarks share this Site through site(), so the set-up runs
// once and the two timings concern the same data. run loads the page before its loop and leaves
// the rendering, with its checks, inside. A set-up step wrapped in must ends the program when it
// fails.
store::BlockParam param(std::string name, std::string type) {
  store::BlockParam p;
  p.Field.Name = std::move(name);
  p.Field.Type = std::move(type);
  return p;
}

struct Site {
  // Declared before the renderer, so it is destroyed after it and the store outlives its user.
  BenchStore bs;
  // Optional because it can be built only at the end of the constructor, once the store holds its
  // data.
  std::optional<render::Renderer> r;
  int64_t page = 0;
  int blocks = 0;

  // Stores a snippet whose schema marks it as a block type, which is what the "type" values in the
  // tree below refer to.
  void block(const std::string& name, const std::string& content, std::vector<store::BlockParam> params,
             std::vector<std::string> slots) {
    store::Snippet s;
    s.Name = name;
    s.Content = content;
    store::BlockSchema schema;
    schema.Block = true;
    schema.Params = std::move(params);
    for (auto& sl : slots) schema.Slots.push_back(store::BlockSlot{sl, sl, {}, 0});
    s.Schema = std::move(schema);
    must(store::CreateSnippet(*bs.store, s));
  }

  Site() {
    store::Store& st = *bs.store;
    store::File img;
    img.Name = "photo";
    img.Path = "2024/03/photo.jpg";
    img.Mime = "image/jpeg";
    img.Width = 800;
    img.Height = 600;
    // Has to come before the tree is built, because each card's "pic" carries this image's ID.
    must(store::CreateFile(st, img));

    store::Snippet frame;
    frame.Name = "frame";
    frame.Content =
        "<article class=\"frame {{ tone }}\"><header>{% slot \"head\" %}Untitled{% endslot %}</header>"
        "<div class=\"body\">{% slot %}{% endslot %}</div>"
        "{% if slots.foot %}<footer>{% slot \"foot\" %}{% endslot %}</footer>{% endif %}</article>";
    must(store::CreateSnippet(st, frame));
    block("section",
          "<section class=\"sec\"><h2>{{ title }}</h2><div class=\"grid\">{% slot %}{% endslot %}</div></section>",
          {param("title", "text"), param("tone", "color")}, {"default"});
    // What stands outside the two fills, the text, image and list, goes to the default slot of
    // frame. The card's own slot sits inside that content, so its items pass through the component
    // too.
    block("card",
          "{% component \"frame\" tone=tone %}{% fill \"head\" %}<h3>{{ title }}</h3>{% endfill %}"
          "<div class=\"text\">{{ text }}</div><img src=\"{{ pic.url }}\" alt=\"\"><ul>{% slot %}{% endslot %}</ul>"
          "{% fill \"foot\" %}<a{{ block_field(\"link\") }} href=\"{{ link }}\">{{ link|upper }}</a>{% endfill %}"
          "{% endcomponent %}",
          {param("title", "text"), param("text", "markdown"), param("pic", "image"), param("link", "url"),
           param("tone", "color")},
          {"default"});
    block("item", "<li class=\"{% if on %}on{% endif %}\"><span>{{ label }}</span> <b>{{ n }}</b></li>",
          {param("label", "text"), param("on", "boolean"), param("n", "number")}, {});

    // 8 sections, 4 cards in each and 5 items in each card give 8 + 32 + 160 = 200 blocks, counted
    // in blocks as they are written.
    std::string tree = "[";
    for (int s = 0; s < 8; ++s) {
      if (s) tree += ',';
      // Doubled braces come out of Format as single ones. The second literal does not go through
      // Format, so its braces are written once.
      tree += Format(R"({{"id":"s{}","type":"section","params":{{"title":"Section {}","tone":"blue"}},)", s, s) +
              R"("slots":{"default":[)";
      ++blocks;
      for (int c = 0; c < 4; ++c) {
        if (c) tree += ',';
        tree += Format(R"({{"id":"s{}c{}","type":"card","params":{{"title":"Card {} of section {}",)", s, c, c, s) +
                Format(R"("text":"Some *Markdown* text with a [link](/x) and more words, card {}.",)", c) +
                Format(R"("pic":{},"link":"/cards/{}","tone":"warm"}},"slots":{{"default":[)", img.ID, c);
        ++blocks;
        for (int i = 0; i < 5; ++i) {
          if (i) tree += ',';
          // "n" is sent as a string and "on" as a bare boolean: item 3 gets "4.5" and true.
          tree += Format(R"({{"id":"s{}c{}i{}","type":"item","params":{{"label":"Item {}","on":{},"n":"{}"}}}})", s,
                         c, i, i, i % 2 ? "true" : "false", i * 1.5);
          ++blocks;
        }
        // Closes the slot's array, the slots object and the block itself.
        tree += "]}}";
      }
      tree += "]}}";
    }
    tree += "]";

    store::Page site = must(store::CreateSite(st, "Blocks", "example.org"));
    store::Page p;
    p.ParentID = site.ID;
    p.Slug = "builder";
    p.Title = "Builder page";
    p.Published = true;
    must(store::CreatePage(st, p));
    // Read back so that the update starts from the page as stored.
    p = must(store::GetPage(st, p.ID));
    p.HTML = "<main>{% blocks page.blocks %}</main>";
    p.Blocks = tree;
    must(store::UpdatePage(st, p));
    page = p.ID;
    render::Renderer::Options o;
    // A fixed clock gives every render the same time, so output that depends on it does not vary
    // between runs.
    o.Now = [] { return int64_t{1709989507}; };
    r.emplace(st, o);
  }
};

Site& site() {
  // Built on the first call, which run makes before its timed loop.
  static Site s;
  return s;
}

void run(benchmark::State& state, bool preview) {
  Site& s = site();
  render::Request proto;
  proto.Page = must(store::GetPage(*s.bs.store, s.page));
  proto.Path = proto.Page.Path;
  proto.Preview = preview;
  size_t bytes = 0;
  for (auto _ : state) {
    // Each render starts from a fresh copy, so nothing it changes in the request reaches the next
    // one. The copy is timed in both modes.
    render::Request req = proto;
    auto doc = s.r->RenderPage(req);
    if (!doc) {
      state.SkipWithError(doc.error().Message().c_str());
      return;
    }
    // Guards against timing a preview that skipped the marking work. The search is part of the
    // preview's measured time; the live run never makes it.
    if (preview && doc->find("data-kr-field") == std::string::npos) {
      state.SkipWithError("the preview carries no field attributes");
      return;
    }
    bytes = doc->size();
    benchmark::DoNotOptimize(doc);
  }
  // Reported with the size of the last document, so that times can be read against the amount of
  // work.
  state.counters["blocks"] = s.blocks;
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_BlockPagePreview(benchmark::State& state) { run(state, true); }
void BM_BlockPageLive(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_BlockPagePreview)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockPageLive)->Unit(benchmark::kMicrosecond);

}  // namespace
