// The docs API, and the manuals against the program: the routes of the
// reference's endpoint overview, and the template functions and filters of
// the user manual, each list against the program's own.
#include <boost/json.hpp>

#include <set>
#include <tuple>

#include "docs/docs.h"
#include "render/renderer.h"
#include "support/manuals.h"
#include "support/server_fixture.h"
#include "tmpl/tmpl.h"

namespace kr::server {
namespace {

using DocsAPITest = ServerTest;

TEST_F(DocsAPITest, ListsBothManualsWithTheirLanguages) {
  auto a = serve("GET", "/api/v1/docs", {bearer(readToken_)});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"([{"name":"HANDBUCH","title":"Handbuch","langs":["en","de","fr","it","es"]},)"
            R"({"name":"API","title":"REST-API","langs":["en","de"]}])"
            "\n");
}

TEST_F(DocsAPITest, ChoosesTheManualAndItsLanguage) {
  struct Case {
    std::string target;
    int status;
    std::string name, lang;  // the answer's, or the error code in `name`
  } cases[] = {
      {"/api/v1/docs/api", 200, "API", "de"},
      {"/api/v1/docs/HANDBUCH?lang=fr", 200, "HANDBUCH", "fr"},
      {"/api/v1/docs/API?lang=fr", 200, "API", "en"},
      {"/api/v1/docs/HANDBUCH", 200, "HANDBUCH", "de"},
      {"/api/v1/docs/handbuch?lang=it&lang=fr", 200, "HANDBUCH", "it"},
      {"/api/v1/docs/HANDBUCH?lang=%00%ff", 200, "HANDBUCH", "en"},
      {"/api/v1/docs/HANDBUCH?lang=../../API", 200, "HANDBUCH", "en"},
      {"/api/v1/docs/HANDBUCH?lang=", 200, "HANDBUCH", "de"},
      {"/api/v1/docs/README", 404, "common.notFound", ""},
      {"/api/v1/docs/HANDBUCH.md", 404, "common.notFound", ""},
      {"/api/v1/docs/%C3%A4%00%FF", 404, "common.notFound", ""},
      {"/api/v1/docs/" + std::string(5000, 'A'), 404, "common.notFound", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 60));
    auto a = serve("GET", c.target, {bearer(readToken_)});
    EXPECT_EQ(a.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(a.code(), c.name);
      continue;
    }
    auto j = boost::json::parse(a.body).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : j) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"html", "lang", "name", "title"}));
    EXPECT_EQ(j["name"].as_string(), c.name);
    EXPECT_EQ(j["lang"].as_string(), c.lang);
    EXPECT_NE(std::string_view(j["html"].as_string()).find("<h2 id=\"inhalt\""), std::string_view::npos);
  }
  EXPECT_EQ(serve("GET", "/api/v1/docs/HANDBUCH").status, 401);
  EXPECT_EQ(serve("GET", "/api/v1/docs").code(), "auth.required");
}

std::string levelName(api::Access a) {
  switch (a) {
    case api::Access::Public: return "public";
    case api::Access::Read: return "read";
    case api::Access::Write: return "write";
    case api::Access::Session: return "session";
  }
  return "";
}

std::string_view manual(std::string_view name) {
  for (const docs::File& f : docs::Files())
    if (f.Name == name) return f.Text;
  return {};
}

// Every route of the program is in the overview of each language with its
// access level, and the reverse; a route that answers 501 is marked so.
TEST(DocsAgreement, TheEndpointOverviewIsTheRouteTable) {
  using Row = std::tuple<std::string, std::string, std::string, bool>;
  std::set<Row> program;
  for (const api::RouteInfo& r : RouteTable())
    program.emplace(r.Method, r.Pattern, levelName(r.Level), r.Built);
  for (std::string_view file : {"API.md", "API.en.md"}) {
    SCOPED_TRACE(file);
    std::set<Row> listed;
    for (const auto& cells : test::TableRows(manual(file), "endpunkt-uebersicht")) {
      ASSERT_GE(cells.size(), 4u);
      EXPECT_TRUE(listed.emplace(cells[0], cells[1], cells[2], cells[3].empty()).second) << cells[1];
    }
    for (const Row& r : program)
      EXPECT_TRUE(listed.contains(r)) << "not in the overview as the program has it: " << std::get<0>(r) << " "
                                      << std::get<1>(r) << " " << std::get<2>(r) << (std::get<3>(r) ? "" : " (501)");
    for (const Row& r : listed)
      EXPECT_TRUE(program.contains(r)) << "not in the program: " << std::get<0>(r) << " " << std::get<1>(r) << " "
                                       << std::get<2>(r) << (std::get<3>(r) ? "" : " (marked not built)");
  }
}

// The names of the first column of a table, without call parentheses; a row
// may name a few that share their description ("`ljust`, `rjust`").
std::set<std::string> names(std::string_view md, std::string_view anchor) {
  std::set<std::string> out;
  for (const auto& cells : test::TableRows(md, anchor)) {
    if (cells.empty()) continue;
    std::string_view cell = cells[0];
    for (size_t at = 0; at != std::string_view::npos;) {
      const size_t next = cell.find("`, `", at);
      std::string_view one = cell.substr(at, next == std::string_view::npos ? next : next - at);
      out.insert(std::string(one.substr(0, one.find('('))));
      at = next == std::string_view::npos ? next : next + 4;
    }
  }
  return out;
}

TEST_F(DocsAPITest, TheManualListsEveryTemplateFunctionAndFilter) {
  std::set<std::string> funcs(render::TemplateFunctions().begin(), render::TemplateFunctions().end());
  auto filters = tmpl::FilterNames();  // the renderer's own are registered by now
  std::set<std::string> filterSet(filters.begin(), filters.end());
  ASSERT_TRUE(filterSet.contains("markdown"));
  for (const std::string& lang : docs::Available("HANDBUCH")) {
    SCOPED_TRACE(lang);
    std::string_view md = manual(docs::FileName("HANDBUCH", lang));
    EXPECT_EQ(names(md, "funktionen"), funcs);
    EXPECT_EQ(names(md, "filter"), filterSet);
  }
}

}  // namespace
}  // namespace kr::server
