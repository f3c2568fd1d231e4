// The embedded manuals as files: which exist, how a language is chosen, and
// the structure every language of a manual shares (anchors, chapters,
// links, fences), checked over the texts themselves.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "docs/docs.h"
#include "render/markdown.h"
#include "support/manuals.h"

namespace kr::docs {
namespace {

using test::Headings;

std::string_view text(std::string_view name) {
  for (const File& f : Files())
    if (f.Name == name) return f.Text;
  ADD_FAILURE() << name << " is not embedded";
  return {};
}

TEST(Docs, SevenFilesAndTheLanguagesOfEachManual) {
  std::vector<std::string> names;
  for (const File& f : Files()) names.emplace_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"API.en.md", "API.md", "HANDBUCH.en.md", "HANDBUCH.es.md",
                                             "HANDBUCH.fr.md", "HANDBUCH.it.md", "HANDBUCH.md"}));
  EXPECT_EQ(Available("HANDBUCH"), (std::vector<std::string>{"en", "de", "fr", "it", "es"}));
  EXPECT_EQ(Available("API"), (std::vector<std::string>{"en", "de"}));
  EXPECT_TRUE(Available("README").empty());
}

TEST(Docs, SourceFallsBackToEnglishThenGerman) {
  struct Case {
    std::string_view manual, lang, want;
  } cases[] = {
      {"HANDBUCH", "fr", "fr"}, {"HANDBUCH", "", "de"},  {"HANDBUCH", "en", "en"},   {"API", "fr", "en"},
      {"API", "", "de"},        {"API", "de", "de"},     {"HANDBUCH", "FR", "en"},   {"HANDBUCH", "../API", "en"},
      {"HANDBUCH", "fr.md", "en"}, {"HANDBUCH", std::string_view("f\0r", 3), "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.manual) + "/" + std::string(c.lang));
    auto doc = Source(c.manual, c.lang);
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(doc->Lang, c.want);
    EXPECT_EQ(doc->Markdown, text(FileName(c.manual, c.want)));
  }
  auto none = Source("README", "en");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("README.md"), std::string::npos);
}

TEST(Docs, AFencedHashLineIsNoHeading) {
  auto h = Headings("# T {#t}\n\n```sh\n# a comment\n```\n\n~~~\n## x\n~~~\n## S {#s}\n    ```\n");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].Anchor, "s");
}

// Every heading carries an anchor, unique in its file, derived from the
// German heading; the converter makes exactly these headings with exactly
// these ids (so a fenced "#" line never became one).
TEST(Docs, EveryFileConvertsWithItsAnchorsAsIds) {
  for (const File& f : Files()) {
    SCOPED_TRACE(f.Name);
    auto html = render::MarkdownDoc(f.Text);
    ASSERT_TRUE(html) << html.error().Message();
    auto heads = Headings(f.Text);
    std::set<std::string> seen;
    size_t tags = 0;
    for (size_t at = html->find("<h"); at != std::string::npos; at = html->find("<h", at + 1))
      if (at + 2 < html->size() && (*html)[at + 2] >= '1' && (*html)[at + 2] <= '6') ++tags;
    EXPECT_EQ(tags, heads.size());
    for (const auto& h : heads) {
      SCOPED_TRACE(h.Text);
      EXPECT_FALSE(h.Anchor.empty());
      EXPECT_TRUE(seen.insert(h.Anchor).second) << "duplicate anchor " << h.Anchor;
      EXPECT_NE(html->find("id=\"" + h.Anchor + "\""), std::string::npos);
    }
    bool fencedHash = false;
    for (const auto& l : test::Lines(f.Text)) fencedHash |= l.Fenced && l.Text.starts_with('#');
    if (f.Name.starts_with("HANDBUCH")) {
      EXPECT_TRUE(fencedHash) << "the shell examples keep their comments";
    }
  }
  for (const Manual& m : Manuals()) {
    for (const auto& h : Headings(text(FileName(m.Name, "de")))) {
      std::string t = h.Text;
      if (h.Level == 2 && !t.empty() && t[0] >= '0' && t[0] <= '9') t = t.substr(t.find(' ') + 1);
      EXPECT_EQ(h.Anchor, render::HeadingSlug(t)) << m.Name << ": " << h.Text;
    }
  }
}

TEST(Docs, EveryLanguageHasTheGermanSequenceOfHeadings) {
  for (const Manual& m : Manuals()) {
    auto base = Headings(text(FileName(m.Name, "de")));
    for (const std::string& lang : Available(m.Name)) {
      SCOPED_TRACE(FileName(m.Name, lang));
      auto heads = Headings(text(FileName(m.Name, lang)));
      ASSERT_EQ(heads.size(), base.size());
      for (size_t i = 0; i < heads.size(); ++i) {
        EXPECT_EQ(heads[i].Anchor, base[i].Anchor) << heads[i].Text;
        EXPECT_EQ(heads[i].Level, base[i].Level) << heads[i].Text;
      }
    }
  }
}

TEST(Docs, TheUserManualHasOneTitleAndEighteenNumberedChapters) {
  for (const std::string& lang : Available("HANDBUCH")) {
    SCOPED_TRACE(lang);
    auto heads = Headings(text(FileName("HANDBUCH", lang)));
    int titles = 0, chapter = 0;
    for (const auto& h : heads) {
      titles += h.Level == 1;
      if (h.Level == 2 && h.Anchor != "inhalt") {
        ++chapter;
        EXPECT_TRUE(h.Text.starts_with(std::to_string(chapter) + ". ")) << h.Text;
      }
    }
    EXPECT_EQ(titles, 1);
    EXPECT_EQ(chapter, 18);
    ASSERT_GE(heads.size(), 2u);
    EXPECT_EQ(heads[1].Anchor, "inhalt");
  }
}

// Links between the documents name the German file and an anchor that
// exists there; links inside one document name an anchor of it.
TEST(Docs, EveryLinkToAManualResolves) {
  std::map<std::string, std::set<std::string>> anchors;
  for (const Manual& m : Manuals())
    for (const auto& h : Headings(text(FileName(m.Name, "de")))) anchors[FileName(m.Name, "de")].insert(h.Anchor);
  for (const File& f : Files()) {
    SCOPED_TRACE(f.Name);
    std::string own = std::string(f.Name.substr(0, f.Name.find('.'))) + ".md";
    for (const std::string& target : test::LinkTargets(f.Text)) {
      if (target.starts_with("http://") || target.starts_with("https://") || target.starts_with("/")) continue;
      size_t hash = target.find('#');
      std::string file = hash == 0 ? own : target.substr(0, hash);
      ASSERT_TRUE(anchors.contains(file)) << "link to " << target;
      ASSERT_NE(hash, std::string::npos) << "link without anchor: " << target;
      EXPECT_TRUE(anchors[file].contains(target.substr(hash + 1))) << "no anchor for " << target;
    }
  }
}

// A secret the manuals show is one the program takes: at least 32
// characters where it is written out (a shorter one stops the start, and a
// service manager restarts it in vain), and never in a unit file's
// Environment= line, which every user of the machine can read.
TEST(Docs, ShownSecretsAreLongEnoughAndKeptOutOfUnitFiles) {
  for (const File& f : Files()) {
    SCOPED_TRACE(f.Name);
    for (const auto& l : test::Lines(f.Text)) {
      for (std::string_view name : {"KR_ENCRYPTION_KEY=", "KR_MASTER_TOKEN="}) {
        for (size_t at = l.Text.find(name); at != std::string_view::npos; at = l.Text.find(name, at + 1)) {
          std::string_view v = l.Text.substr(at + name.size());
          v = v.substr(0, v.find_first_of(" `\"'\\"));
          // A placeholder or a command that makes the value.
          if (v.empty() || v[0] == '$' || v[0] == '%' || v.starts_with("…")) continue;
          EXPECT_GE(v.size(), 32u) << "line " << l.Number << ": " << l.Text;
        }
      }
      if (l.Fenced && l.Text.starts_with("Environment=")) {
        EXPECT_EQ(l.Text.find("KR_"), std::string_view::npos) << "line " << l.Number << ": " << l.Text;
      }
    }
  }
}

// The Errors column of every route table (the overview has none): the codes
// per route, read from both languages.
std::map<std::string, std::set<std::string>> routeErrors(std::string_view md) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& h : Headings(md)) {
    if (h.Level != 2 || h.Anchor == "endpunkt-uebersicht") continue;
    for (const auto& cells : test::TableRows(md, h.Anchor)) {
      SCOPED_TRACE(h.Anchor + ": " + (cells.size() > 1 ? cells[1] : ""));
      if (cells.size() < 4) {
        ADD_FAILURE() << "a route row without the Errors column";
        continue;
      }
      std::set<std::string> codes;
      std::stringstream list(cells[3]);
      for (std::string c; std::getline(list, c, ',');) {
        size_t a = c.find_first_not_of(" `"), b = c.find_last_not_of(" `");
        if (a != std::string::npos) codes.insert(c.substr(a, b - a + 1));
      }
      if (codes == std::set<std::string>{"–"}) codes.clear();
      for (const std::string& c : codes) EXPECT_TRUE(test::IsCode(c)) << "not a code: " << c;
      if (codes.empty()) {
        EXPECT_EQ(cells[3], "–");
      }
      EXPECT_TRUE(out.emplace(cells[0] + " " + cells[1], std::move(codes)).second) << "listed twice";
    }
  }
  return out;
}

TEST(Docs, TheErrorsOfEachRouteAreCodesOfTheProgramInBothLanguages) {
  const std::set<std::string> known = test::ProgramCodes(KR_SOURCE_DIR "/src");
  ASSERT_TRUE(known.contains("common.notFound"));
  auto de = routeErrors(text("API.md"));
  auto en = routeErrors(text("API.en.md"));
  EXPECT_GT(de.size(), 100u);
  EXPECT_EQ(de, en) << "both languages list the same codes per route";
  for (const auto& [route, codes] : de)
    for (const std::string& c : codes) EXPECT_TRUE(known.contains(c)) << route << ": no such code " << c;
}

}  // namespace
}  // namespace kr::docs
