// Writes what the Markdown converters make of a set of texts, to compare two
// builds byte for byte (a change meant to be faster must not change a byte):
//
//   markdown_compare random <count> <seed>   generated texts, heavy in the
//                                            constructs the converters treat
//   markdown_compare <file>...               the files as they are
//
// Each text's outputs (the three converters, the heading slug of the text,
// its dedented form) go to stdout, each with its length in front.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "render/markdown.h"

namespace {

const char* const kPieces[] = {
    "<<", ">>", "<", ">", "<<x>>", "<<b>>", "<b>", "</b>", "<i>", "&lt;", "&gt;", "&lt;&lt;", "&#60;", "&#x3e;",
    "&amp;", "&", "\\<", "\\>", "\\", "# ", "## ", "###### ", "#", " ##", "\n===", "\n---", "\n", "\n\n", "\n\n",
    "\r\n", "    ", "  ", "\t", " ", " ", " ", "word", "Text", "Über", "Größe", "ß", "crème", "{#id}", "{#a .b k=v}",
    "{.c}", "{title='<x>'}", "{", "}", "\"", "'", "--", "---", "...", "\u201C", "\u201D", "\u2018", "\u2019",
    "\u2013", "\u2014", "\u2026", "\u00AB", "\uFDD0", "\uFDD7", "\uFDD9", "%E2%80%93", "%EF%B7%90", "[x](/a\u2013b)",
    "[l](http://e.com/\"q\")", "[r]", "\n[r]: /ref\n", "`", "``", "```\n", "~~~\n", "> ", ">> ", "\n> ", "- ",
    "\n- ", "\n* ", "\n1. ", "| a |", "|---|", "\n| a | b |\n|---|:-:|\n| c | d |\n", "|", "~~", "~", "*", "**",
    "_", "www.example.com", "http://x.y/z", "<http://a.b>", "<a@b.c>", "[ ] ", "[x] ", "![i](x.png)",
    "<!-- c -->", "<div>", "</div>", "\n<div>\n", "<?x?>", "<![CDATA[x]]>", "\x80", "\xff", "\xe2\x80", "\0",
    "\n# ", "\n## ", "\n### Intro {#intro}\n", "\n# Intro\n", "\nIntro\n---\n", "\n    code\n", "\n> ",
    "javascript:x", "[s](javascript:alert(1))", "  \n", "\\\n", "Δ", "日本",
};

std::string randomText(std::mt19937& rng) {
  constexpr size_t n = sizeof(kPieces) / sizeof(kPieces[0]);
  std::uniform_int_distribution<size_t> piece(0, n - 1), len(0, 120);
  std::string out;
  bool indent = rng() % 4 == 0;  // some texts indented as a whole, for dedent
  for (size_t i = 0, m = len(rng); i < m; ++i) {
    const char* p = kPieces[piece(rng)];
    if (*p == 0) {
      out += '\0';
    } else {
      out += p;
    }
    if (indent && !out.empty() && out.back() == '\n') out += "  ";
  }
  return out;
}

void put(const std::string& s) {
  std::cout << s.size() << ':' << s << '\n';
}

void dump(const std::string& text) {
  for (auto* conv : {&kr::render::Markdown, &kr::render::MarkdownHTML, &kr::render::MarkdownDoc}) {
    auto html = (*conv)(text);
    if (html) {
      put(*html);
    } else {
      put(std::string("error: ").append(html.error().Message()));
    }
  }
  put(kr::render::HeadingSlug(text));
  put(kr::render::Dedent(text));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "random") {
    std::mt19937 rng(static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
    for (long i = 0, n = std::strtol(argv[2], nullptr, 10); i < n; ++i) dump(randomText(rng));
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::cerr << "cannot read " << argv[i] << '\n';
      return 1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    dump(ss.str());
  }
  return 0;
}
