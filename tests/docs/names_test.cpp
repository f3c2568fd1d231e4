// The names the manuals use against the program's own: every API path they
// name is a route, every start-up option and environment variable exists,
// every error code is one the program makes and every field it documents
// is a name of the program; the reverse for routes,
// options and variables.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "docs/docs.h"
#include "server/server.h"
#include "support/manuals.h"

namespace kr::docs {
namespace {

// The code spans of a text outside fences, and every fenced line whole.
std::vector<std::string> codeTexts(std::string_view md) {
  std::vector<std::string> out;
  for (const auto& l : test::Lines(md)) {
    if (l.Fenced) {
      out.emplace_back(l.Text);
      continue;
    }
    for (size_t a = l.Text.find('`'); a != std::string_view::npos;) {
      size_t b = l.Text.find('`', a + 1);
      if (b == std::string_view::npos) break;
      out.emplace_back(l.Text.substr(a + 1, b - a - 1));
      a = l.Text.find('`', b + 1);
    }
  }
  return out;
}

std::vector<std::string> segments(std::string_view p) {
  std::vector<std::string> out;
  std::stringstream in{std::string(p)};
  for (std::string s; std::getline(in, s, '/');) out.push_back(s);
  if (p.ends_with('/')) out.emplace_back();
  return out;
}

// Whether the named path is the pattern: a {name} of either side stands for
// any one segment, {name...} of the pattern for the rest.
bool routeMatches(std::string_view named, std::string_view pattern) {
  auto n = segments(named), p = segments(pattern);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].starts_with('{') && p[i].ends_with("...}")) return true;
    if (i >= n.size()) return false;
    bool wild = (p[i].starts_with('{') && !n[i].empty()) || (n[i].starts_with('{') && n[i].ends_with('}'));
    if (!wild && p[i] != n[i]) return false;
  }
  return n.size() == p.size();
}

// The API paths a text names ("/api/v1/…" up to the end of the path).
std::set<std::string> namedRoutes(std::string_view md) {
  std::set<std::string> out;
  for (const std::string& t : codeTexts(md)) {
    for (size_t at = t.find("/api/v1/"); at != std::string::npos; at = t.find("/api/v1/", at + 1)) {
      size_t end = t.find_first_of(" `?)\"',|*\\<>#", at);
      std::string p = t.substr(at, end == std::string::npos ? std::string::npos : end - at);
      while (!p.empty() && (p.back() == '.' || p.back() == ':')) p.pop_back();
      if (p.find("…") != std::string::npos || p == "/api/v1/") continue;
      out.insert(p);
    }
  }
  return out;
}

// The start-up options of the program: the flags its flag set defines.
std::set<std::string> programFlags() {
  std::set<std::string> out;
  const std::string s = test::Slurp(KR_SOURCE_DIR "/app/korvanecms/program.cpp");
  for (size_t at = s.find("fs."); at != std::string::npos; at = s.find("fs.", at + 1)) {
    size_t open = s.find("(\"", at);
    if (open == std::string::npos || open - at > 12) continue;
    size_t close = s.find('"', open + 2);
    out.insert(s.substr(open + 2, close - open - 2));
  }
  return out;
}

// The options a text names: "-name" at the start of a code span, or after
// the program's name in a command.
std::set<std::string> namedFlags(std::string_view md) {
  std::set<std::string> out;
  auto take = [&](std::string_view tok) {
    if (tok.size() < 2 || tok[0] != '-' || tok[1] < 'a' || tok[1] > 'z') return;
    size_t end = tok.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", 1);
    out.emplace(tok.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  };
  for (const std::string& t : codeTexts(md)) {
    if (t.find("korvanecms") != std::string::npos) {
      std::stringstream words(t.substr(t.find("korvanecms")));
      for (std::string w; words >> w;) take(w);
    } else if (t.starts_with('-')) {
      take(t);
    }
  }
  return out;
}

// "KR_…" names in a text.
std::set<std::string> envNames(std::string_view s, bool quotedOnly) {
  std::set<std::string> out;
  for (size_t at = s.find("KR_"); at != std::string_view::npos; at = s.find("KR_", at + 1)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(s[at - 1])) || s[at - 1] == '_')) continue;
    if (quotedOnly && (at == 0 || s[at - 1] != '"')) continue;
    size_t end = s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", at);
    std::string_view name = s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (quotedOnly && (end == std::string_view::npos || s[end] != '"')) continue;
    if (name.size() > 3 && !name.ends_with('_')) out.emplace(name);
  }
  return out;
}

// The template variable `page` and a flow message's `payload` share their
// names with error families: their keys, written as code spans, are no codes.
const std::set<std::string>& notCodes() {
  static const std::set<std::string> names{"page.blocks", "page.created_at", "page.description", "page.hidden",
                                           "page.id", "page.lang", "page.meta_title", "page.nofollow",
                                           "page.noindex", "page.parent_id", "page.path", "page.slug",
                                           "page.title", "page.updated_at", "payload.lang"};
  return names;
}

TEST(DocsNames, EveryNamedRouteIsOneOfTheProgram) {
  std::vector<std::string_view> patterns;
  for (const api::RouteInfo& r : server::RouteTable()) patterns.push_back(r.Pattern);
  for (const File& f : Files()) {
    SCOPED_TRACE(f.Name);
    for (const std::string& p : namedRoutes(f.Text)) {
      if (p == "/api/v1/no-such-thing") continue;  // the reference's example of an unknown endpoint
      bool found = false;
      for (std::string_view pat : patterns) found |= routeMatches(p, pat) || (p.ends_with('/') && pat.starts_with(p));
      EXPECT_TRUE(found) << "no route " << p;
    }
  }
}

// Every route is described in the reference's text, not only listed in its
// overview (which another test compares with the route table).
TEST(DocsNames, EveryRouteIsNamedInTheReference) {
  for (std::string_view name : {"API.md", "API.en.md"}) {
    SCOPED_TRACE(name);
    std::string_view md;
    for (const File& f : Files())
      if (f.Name == name) md = f.Text;
    auto heads = test::Headings(md);
    int overview = 0;
    for (const auto& h : heads)
      if (h.Anchor == "endpunkt-uebersicht") overview = h.Line;
    std::string body;
    for (const auto& l : test::Lines(md))
      if (overview == 0 || l.Number < overview) body.append(l.Text).append("\n");
    std::set<std::string> named = namedRoutes(body);
    for (const api::RouteInfo& r : server::RouteTable()) {
      // The catch-all under /api/v1/ answers unknown endpoints.
      if (!std::string_view(r.Pattern).starts_with("/api/v1/") || std::string_view(r.Pattern).ends_with('/')) continue;
      bool found = false;
      for (const std::string& p : named) found |= routeMatches(p, r.Pattern);
      EXPECT_TRUE(found) << r.Method << " " << r.Pattern << " is named nowhere outside the overview";
    }
  }
}

TEST(DocsNames, StartOptionsAreTheProgramsBothWays) {
  const std::set<std::string> flags = programFlags();
  ASSERT_TRUE(flags.contains("data") && flags.contains("create-token")) << "the flag set was not found";
  for (const File& f : Files()) {
    SCOPED_TRACE(f.Name);
    for (const std::string& n : namedFlags(f.Text)) EXPECT_TRUE(flags.contains(n)) << "no option -" << n;
  }
  for (const std::string& lang : Available("HANDBUCH")) {
    SCOPED_TRACE(lang);
    std::string_view md;
    for (const File& f : Files())
      if (f.Name == FileName("HANDBUCH", lang)) md = f.Text;
    std::set<std::string> listed;
    for (const auto& cells : test::TableRows(md, "startoptionen"))
      if (!cells.empty() && cells[0].starts_with('-')) listed.insert(cells[0].substr(1, cells[0].find(' ') - 1));
    EXPECT_EQ(listed, flags) << "the table of start-up options lists every option";
  }
}

TEST(DocsNames, EnvironmentVariablesAreTheProgramsBothWays) {
  std::set<std::string> known;
  for (const char* dir : {KR_SOURCE_DIR "/src", KR_SOURCE_DIR "/app"})
    test::EachSource(dir, [&](const std::string& s) { known.merge(envNames(s, true)); });
  const std::set<std::string> program = envNames(test::Slurp(KR_SOURCE_DIR "/app/korvanecms/program.cpp"), true);
  ASSERT_TRUE(program.contains("KR_DATA"));
  for (const File& f : Files()) {
    SCOPED_TRACE(f.Name);
    for (const std::string& n : envNames(f.Text, false)) EXPECT_TRUE(known.contains(n)) << "no variable " << n;
  }
  for (const std::string& lang : Available("HANDBUCH")) {
    SCOPED_TRACE(lang);
    std::string_view md;
    for (const File& f : Files())
      if (f.Name == FileName("HANDBUCH", lang)) md = f.Text;
    const std::set<std::string> named = envNames(md, false);
    for (const std::string& n : program) EXPECT_TRUE(named.contains(n)) << n << " is not in the manual";
  }
}

// A code span shaped like an error code of a family the program has must
// be one of its codes.
TEST(DocsNames, EveryNamedErrorCodeIsOneOfTheProgram) {
  const std::set<std::string> codes = test::ProgramCodes(KR_SOURCE_DIR "/src");
  std::set<std::string> families;
  for (const std::string& c : codes) families.insert(c.substr(0, c.find('.')));
  for (const File& f : Files()) {
    SCOPED_TRACE(f.Name);
    for (const std::string& t : codeTexts(f.Text)) {
      // "code": "x.y" in a fenced answer, or a span that is one name.
      std::string lit = t;
      if (size_t k = t.find("\"code\": \""); k != std::string::npos) {
        lit = t.substr(k + 9, t.find('"', k + 9) - k - 9);
      } else if (!test::IsCode(t)) {
        continue;
      }
      if (!test::IsCode(lit) || !families.contains(lit.substr(0, lit.find('.'))) || notCodes().contains(lit)) continue;
      EXPECT_TRUE(codes.contains(lit)) << "no error code " << lit;
    }
  }
}

// The codes of the generated error code table, each once.
std::set<std::string> tableCodes() {
  std::set<std::string> out;
  const std::string table = test::Slurp(KR_SOURCE_DIR "/src/server/error_codes.md");
  for (const auto& l : test::Lines(table)) {
    if (!l.Text.starts_with("| ")) continue;
    std::string_view cell = l.Text.substr(2, l.Text.find(' ', 2) - 2);
    if (test::IsCode(cell)) out.emplace(cell);
  }
  return out;
}

// Declared, but never given to a caller: a part a page archive cannot fetch
// is left out of the archive, and two rows are not raised anywhere.
const std::set<std::string>& unmetCodes() {
  static const std::set<std::string> codes{"html.tooManyElements", "mhtml.noClient", "mhtml.notAFile",
                                           "mhtml.status",         "mhtml.tooLarge", "mhtml.url",
                                           "sso.revoked",
                                           "storage.keyFileInvalid"};  // stops the start, in the log only
  return codes;
}

// The reverse of the test above: every code of the table that a user can
// meet is named in the manuals of each language of the reference (the
// reference and the user manual together).
TEST(DocsNames, EveryCodeAUserCanMeetIsNamed) {
  const std::set<std::string> codes = tableCodes();
  ASSERT_TRUE(codes.contains("common.notFound")) << "the error code table was not read";
  for (const std::string& c : unmetCodes()) EXPECT_TRUE(codes.contains(c)) << c << " is no longer in the table";
  for (const std::string& lang : Available("API")) {
    SCOPED_TRACE(lang);
    std::set<std::string> named;
    for (std::string_view manual : {"API", "HANDBUCH"}) {
      for (const std::string& t : codeTexts(test::ManualText(FileName(manual, lang)))) {
        // A span may hold several codes ("`a.b`, `c.d`" in a table cell, a
        // JSON answer in a fence): every code-shaped word of it counts.
        for (size_t i = 0; i < t.size();) {
          size_t e = t.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.", i);
          if (e == std::string::npos) e = t.size();
          if (std::string_view w(t.data() + i, e - i); test::IsCode(w)) named.emplace(w);
          i = e + 1;
        }
      }
    }
    for (const std::string& c : codes) {
      if (!unmetCodes().contains(c)) {
        EXPECT_TRUE(named.contains(c)) << c << " is named in no manual";
      }
    }
  }
}

// Every quoted lower-case name of the sources ("parent_id", "feed"): the
// keys of field tables and of the answers the program writes, among others.
std::set<std::string> programNames() {
  std::set<std::string> out;
  test::EachSource(KR_SOURCE_DIR "/src", [&](const std::string& s) {
    for (size_t q = s.find('"'); q != std::string::npos; q = s.find('"', q + 1)) {
      size_t end = s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", q + 1);
      if (end == std::string::npos || end == q + 1 || s[end] != '"') continue;
      out.emplace(s.substr(q + 1, end - q - 1));
    }
  });
  return out;
}

// The names of `a`, `b.c`, `d(x)` code spans (a, b, c and d).
void spanNames(std::string_view text, int line, std::vector<std::pair<std::string, int>>& out) {
  for (size_t a = text.find('`'); a != std::string_view::npos;) {
    size_t b = text.find('`', a + 1);
    if (b == std::string_view::npos) break;
    std::string_view span = text.substr(a + 1, b - a - 1);
    span = span.substr(0, span.find_first_of("( =:["));
    std::stringstream parts{std::string(span)};
    for (std::string part; std::getline(parts, part, '.');) {
      bool name = !part.empty() && part[0] >= 'a' && part[0] <= 'z' &&
                  part.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
      if (name) out.emplace_back(part, line);
    }
    a = text.find('`', b + 1);
  }
}

bool namesFields(std::string_view heading) {
  std::string h;
  for (char c : heading) h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view w : {"field", "feld", "campo", "champ"})
    if (h.find(w) != std::string::npos) return true;
  return false;
}

// The fields a manual documents: the first column of the tables headed by
// a field ("| Field | ..." and its translations), and the names that open a
// list item ("- `name`: ...") in a section about fields.
std::vector<std::pair<std::string, int>> fieldTableNames(std::string_view md) {
  static const std::set<std::string> heads{"Field", "Feld", "Campo", "Champ"};
  std::vector<std::pair<std::string, int>> out;
  auto lines = test::Lines(md);
  bool inTable = false, fieldSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = lines[i].Text;
    const int line = static_cast<int>(i + 1);
    if (!lines[i].Fenced && t.starts_with("#")) fieldSection = namesFields(t);
    if (!lines[i].Fenced && fieldSection && t.starts_with("- `")) {
      size_t colon = t.find("`:");
      if (colon != std::string_view::npos) spanNames(t.substr(0, colon + 1), line, out);
    }
    if (lines[i].Fenced || !t.starts_with('|')) {
      inTable = false;
      continue;
    }
    std::string_view first = t.substr(1, t.find('|', 1) - 1);
    while (!first.empty() && first.front() == ' ') first.remove_prefix(1);
    while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
    if (!inTable) {
      inTable = heads.contains(std::string(first)) && i + 1 < lines.size() && lines[i + 1].Text.starts_with("|--");
      continue;
    }
    if (!first.starts_with("--")) spanNames(first, line, out);
  }
  return out;
}

// A field a manual documents is a name the program has.
TEST(DocsNames, EveryFieldOfAFieldTableIsOneOfTheProgram) {
  const std::set<std::string> names = programNames();
  int checked = 0;
  for (const File& f : Files()) {
    SCOPED_TRACE(f.Name);
    for (const auto& [name, line] : fieldTableNames(f.Text)) {
      ++checked;
      EXPECT_TRUE(names.contains(name)) << "line " << line << ": no field " << name;
    }
  }
  std::printf("field names checked: %d\n", checked);
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace kr::docs
