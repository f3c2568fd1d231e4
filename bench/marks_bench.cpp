// The preview field mark pass alone over a 1 MB preview document (block
// markers, marked headings, texts and Markdown, image codes in attributes,
// inline script and style, entities), next to a gumbo parse of the same
// document in the same run. The goal: the pass costs no more than a parse.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <chrono>
#include <string>
#include <vector>

#include "render/marks.h"

namespace {

using kr::render::FieldMark;
using kr::render::FieldMarkKind;
using kr::render::fmCode;

// The codes inside html carry indexes into marks, so the two belong together: a mark added,
// removed or moved on its own would make the codes name the wrong fields.
struct Doc {
  std::string html;
  std::vector<FieldMark> marks;
};

// Takes the vector's size before the push, so n is the index of the mark just added. With 3 marks
// stored, the new one is number 3, and the value comes back between a start and an end code that
// both carry 3. The value goes in unescaped, the same in the mark and in the page.
std::string marked(Doc& d, const std::string& field, FieldMarkKind kind, const std::string& value) {
  size_t n = d.marks.size();
  d.marks.push_back(FieldMark{field, kind, value});
  return fmCode(kr::render::kMarkStart, n) + value + fmCode(kr::render::kMarkEnd, n);
}

Doc build() {
  Doc d;
  d.html = "<!doctype html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n<title>Bench &amp; page</title>\n"
           "<style>body{font:16px/1.5 sans-serif} .hero > h1{margin:0}</style>\n</head>\n<body>\n";
  // The size is tested before a block is added and blocks are never cut, so the document ends a
  // little above 1,000,000 bytes with its tags balanced.
  for (int i = 0; d.html.size() < 1'000'000; ++i) {
    std::string path = "page.blocks/" + std::to_string(i);
    // An image has no value to enclose, so its mark is added by hand and gets one code without an
    // end. The same code stands before both the srcset and the src path, so two places refer to
    // one mark.
    size_t img = d.marks.size();
    d.marks.push_back(FieldMark{path + "/image", FieldMarkKind::Image, ""});
    std::string code = fmCode(kr::render::kMarkImage, img);
    d.html += "<!-- kr-block " + path + " -->\n<section class=\"block hero\" id=\"b" + std::to_string(i) + "\">\n";
    d.html += "  <h2 class=\"title\">" + marked(d, path + "/title", FieldMarkKind::Text, "Größe & Maß Nr. " + std::to_string(i)) +
              "</h2>\n";
    d.html += "  <picture><source type=\"image/webp\" srcset=\"" + code + "/media/2024/03/hero-" + std::to_string(i) +
              ".jpg.webp\"><img src=\"" + code + "/media/2024/03/hero-" + std::to_string(i) +
              ".jpg\" alt=\"Hero\" loading=\"lazy\" decoding=\"async\"></picture>\n";
    d.html += "  <div class=\"text\">" +
              marked(d, path + "/text", FieldMarkKind::Markdown,
                     "<p>Some <strong>bold</strong> text with a <a href=\"/x?a=1&amp;b=2\">link</a> and 100% more.</p>\n"
                     "<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n") +
              "</div>\n";
    d.html += "  <p class=\"lead\">" +
              marked(d, path + "/lead", FieldMarkKind::Text, "Zeile eins\r\nZeile zwei") + "</p>\n";
    // Here both codes lie inside an attribute value, where the pass meets them in the middle of a
    // tag and not between tags.
    d.html += "  <a class=\"button\" href=\"/kontakt\" title=\"" +
              marked(d, path + "/label", FieldMarkKind::Text, "Mehr erfahren") + "\">Mehr erfahren</a>\n";
    d.html += "  <p>Plain text between blocks, with &nbsp; entities, quotes \"x\" and a line that runs on for a "
              "while so that text dominates as it does on real pages.</p>\n";
    d.html += "</section>\n<!-- /kr-block " + path + " -->\n";
    // Blocks 0, 10, 20 and so on get a sixth mark, inside a script. The bare "a < b" there is
    // script text, not the start of a tag.
    if (i % 10 == 0) {
      d.html += "<script>window.kr = window.kr || []; kr.push({id: " + std::to_string(i) +
                ", label: \"" + marked(d, path + "/js", FieldMarkKind::Text, "Hallo") + "\"}); if (a < b) {}</script>\n";
    }
  }
  d.html += "</body>\n</html>\n";
  return d;
}

// Built on the first call and shared by all the benchmarks here. Call it once before timing, or
// the first sample includes the building.
const Doc& doc() {
  static const Doc d = build();
  return d;
}

// The clock is read while the output still exists, so freeing that string is not part of the time.
double passSeconds() {
  auto t0 = std::chrono::steady_clock::now();
  std::string out = kr::render::applyFieldMarks(doc().html, doc().marks);
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Parses the same bytes that the pass gets. Destroying the tree comes before the second clock
// reading and so counts as part of the parse.
double gumboSeconds() {
  auto t0 = std::chrono::steady_clock::now();
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, doc().html.data(), doc().html.size());
  benchmark::DoNotOptimize(out);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_MarkPass(benchmark::State& state) {
  doc();
  for (auto _ : state) state.SetIterationTime(passSeconds());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc().html.size()));
  state.counters["marks"] = static_cast<double>(doc().marks.size());
}
BENCHMARK(BM_MarkPass)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GumboParse(benchmark::State& state) {
  doc();
  for (auto _ : state) state.SetIterationTime(gumboSeconds());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc().html.size()));
}
BENCHMARK(BM_GumboParse)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both over the same document, alternating; the counters give the times and
// the ratio (pass / parse).
void BM_MarkPassAgainstGumbo(benchmark::State& state) {
  doc();
  double pass = 0, parse = 0;
  // Each round times one pass and then one parse, so a slow phase of the machine tends to hit
  // both. Only the pass is reported as the iteration's time; the parse shows up in the counters.
  for (auto _ : state) {
    double p = passSeconds();
    parse += gumboSeconds();
    pass += p;
    state.SetIterationTime(p);
  }
  double n = static_cast<double>(state.iterations());
  // The sums are in seconds: 0.2 s over 20 rounds gives 10 ms. The ratio comes from the sums and
  // not from a mean of single ratios; 1 or less meets the goal.
  state.counters["pass_ms"] = pass / n * 1e3;
  state.counters["gumbo_ms"] = parse / n * 1e3;
  state.counters["ratio"] = pass / parse;
}
BENCHMARK(BM_MarkPassAgainstGumbo)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
