// The system's 20 read and 12 write tools over in-process REST calls,
// against one seeded instance.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "mcp/mcp_api.h"
#include "server/content_fixture.h"
#include "store/db.h"
#include "util/json_reader.h"

namespace kr::mcp {
namespace {

using server::Answer;

// JSON text without the white space between tokens, to compare a re-indented
// answer with the compact one it came from.
std::string compact(std::string_view json) {
  // A two-state walk over the text: inside a string each byte is copied, outside one the four JSON
  // white-space characters are dropped. So { "a b": 1 } becomes {"a b":1}, with the space in the
  // key kept.
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      out += c;
      // A backslash takes the next character along with it, so an escaped quote does not end the
      // string early. The bounds check covers text that ends right after a backslash.
      if (c == '\\' && i + 1 < json.size()) out += json[++i];
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out += c;
    }
  }
  return out;
}

// Shared base of the endpoint tests below. They act through the tools with a read or a write
// token, then check the effect by another way: the REST answer, or SQL on the same store. That
// keeps a wrong tool answer from confirming itself.
class ToolsTest : public server::ContentAPITest {
 protected:
  // A tools/call through the endpoint; "!" marks a tool error, "rpc " a
  // protocol error.
  std::string tool(const std::string& name, const std::string& args, const std::string& token) {
    // Name and arguments are pasted into the request unescaped, so args must already be the text
    // of a JSON object. This also lets a test send a number too large for int64_t exactly as
    // written.
    Answer a = serveBody("POST", "/mcp",
                         R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
                             R"(","arguments":)" + args + "}}",
                         {bearer(token), {"Content-Type", "application/json"}});
    // A body that is not JSON comes back as "<status body>", which makes a failed comparison show
    // what the server really answered.
    auto doc = JSONDoc::Parse(a.body);
    if (!doc) return "<" + std::to_string(a.status) + " " + a.body + ">";
    // A protocol error is handled before the result is read, because the lines below dereference
    // the result without a check.
    if (auto err = doc->Root().Find("error")) return "rpc " + std::string(err->Find("message")->AsString());
    auto res = doc->Root().Find("result");
    const bool isErr = res->Find("isError")->AsBool();
    // Only the first content item is read; its text is the whole answer as far as these tests are
    // concerned.
    return (isErr ? "!" : "") + std::string(res->Find("content")->Item(0).Find("text")->AsString());
  }
  // Hands back the raw response body, so callers can match the exact serialized text as well as
  // parse it.
  std::string list(const std::string& token) {
    return serveBody("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {bearer(token)}).body;
  }
  // Returns the single integer of a query, which may be a MAX(id) as well as a count. A failing
  // query records a test failure and yields -1, and the test runs on.
  int64_t count(const std::string& sql) {
    auto n = store::StoreTestAccess::db(*store_).QueryInt(sql);
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : -1;
  }
  // The size of the top-level array in the REST answer, or -1 if the answer does not parse.
  int64_t pageCount() {
    auto doc = JSONDoc::Parse(get("/api/v1/pages"));
    return doc ? static_cast<int64_t>(doc->Root().Size()) : -1;
  }
};

TEST_F(ToolsTest, ToolListsInRegistrationOrderWithReadOnlyHints) {
  // Reduces a tools/list answer to tool names in their given order, with "*" added where
  // readOnlyHint is true. One vector comparison then checks names, order and hints together. A
  // tool without annotations counts as not read-only.
  auto names = [](const std::string& body) {
    std::vector<std::string> out;
    auto doc = JSONDoc::Parse(body);
    auto tools = doc->Root().Find("result")->Find("tools");
    for (size_t i = 0; i < tools->Size(); ++i) {
      const JSONView t = tools->Item(i);
      auto ann = t.Find("annotations");
      const bool ro = ann && ann->Find("readOnlyHint") && ann->Find("readOnlyHint")->AsBool();
      out.push_back(std::string(t.Find("name")->AsString()) + (ro ? "*" : ""));
    }
    return out;
  };
  const std::vector<std::string> reads = {
      "list_sites*", "list_pages*", "get_page*", "render_page*", "list_snippets*", "get_snippet*", "list_assets*",
      "get_asset*", "list_block_types*", "list_page_layouts*", "list_global_blocks*", "list_collections*",
      "search_items*", "get_item*", "list_files*", "list_revisions*", "get_revision*", "get_stats*",
      "list_not_found*", "read_manual*"};
  // The write token's list is the whole read list followed by the write tools. preview_page stands
  // among the latter although it carries the read-only hint.
  std::vector<std::string> all = reads;
  for (const char* w : {"create_page", "update_page", "preview_page*", "create_snippet", "update_snippet", "create_asset",
                        "update_asset", "create_global_block", "update_global_block", "create_item", "update_item",
                        "restore_revision"})
    all.push_back(w);
  EXPECT_EQ(names(list(readToken_)), reads);
  EXPECT_EQ(names(list(writeToken_)), all);
  const std::string body = list(writeToken_);
  // Matched against the serialized bytes, so the key order and the wording of the description are
  // part of what is checked.
  EXPECT_NE(body.find(R"("name":"update_page","description":"Change a page (merge). On a published page the change is live immediately; the previous state stays in the version history. Returns the page.")"),
            std::string::npos);
  EXPECT_NE(body.find(R"("page":{"type":"string","description":"page ID or path such as /blog/news"})"), std::string::npos);
  // A tool outside the token's list is answered as a protocol error ("rpc "), not as a tool error
  // ("!"), even though preview_page itself is marked read-only.
  EXPECT_EQ(tool("preview_page", R"({"page":"1"})", readToken_), "rpc unknown tool \"preview_page\"");
}

// Runs on two websites, so each lookup by path or site has something it could confuse. It starts
// before either exists, to see the empty list.
TEST_F(ToolsTest, ReadTools) {
  EXPECT_EQ(tool("list_sites", "{}", readToken_), "[]");
  const int64_t one = site("One", "one.test");
  const int64_t two = site("Two", "two.test");
  // 5000 characters of html make sure the rendering below is longer than its max_chars of 100 and
  // has to be cut.
  const int64_t p = page(one, "p", R"(,"html":")" + std::string(5000, 'x') + R"(")");
  page(two, "q");
  const std::string sites = tool("list_sites", "{}", readToken_);
  // The start of the answer fixes the indentation at one space per level: the object sits at one,
  // its keys at two.
  EXPECT_TRUE(sites.starts_with("[\n {\n  \"default_site\": ")) << sites;
  const std::string pages = tool("list_pages", R"({"site":"one.test"})", readToken_);
  // The ID that site() returned is expected among the pages, since a website's root is itself a
  // page.
  EXPECT_NE(pages.find("\"id\": " + std::to_string(one)), std::string::npos) << "the root itself";
  EXPECT_NE(pages.find("\"path\": \"/p\""), std::string::npos);
  EXPECT_EQ(pages.find("\"path\": \"/q\""), std::string::npos) << "no page of another website";
  // A page reference is a string even when it holds an ID. The cut answer keeps its path header
  // and ends with a note of the form "[cut: 100 of N characters shown; raise max_chars]".
  const std::string rendered = tool("render_page", R"({"page":")" + std::to_string(p) + R"(","max_chars":100})", readToken_);
  EXPECT_TRUE(rendered.starts_with("path: /p\n\n")) << rendered.substr(0, 200);
  EXPECT_TRUE(rendered.ends_with(" characters shown; raise max_chars]")) << rendered.substr(rendered.size() - 100);
  EXPECT_NE(rendered.find("[cut: 100 of "), std::string::npos);

  EXPECT_EQ(tool("list_revisions", R"({"kind":"workflow","id":1})", readToken_),
            "!revision.kindInvalid: kind must be page, snippet, asset or globalblock");
  // Only one of the two websites has /p, yet the path alone is refused: the website has to be
  // named as soon as there are two.
  EXPECT_EQ(tool("get_page", R"({"page":"/p"})", readToken_).substr(0, 1), "!") << "two websites need a name";
  // "0" is neither a usable ID nor a path with a leading slash, so the reference fails by its form
  // and not as a page that was not found.
  EXPECT_EQ(tool("get_page", R"({"page":"0"})", readToken_), "!mcp.pageRef: page must be an ID or a path starting with /");
  // The number is beyond the int64_t maximum of 9223372036854775807. It is expected to fail while
  // the arguments are validated, so the collection "x", which does not exist here, never becomes
  // the reported error.
  EXPECT_EQ(tool("get_item", R"({"collection":"x","id":99999999999999999999})", readToken_).substr(0, 12),
            "!validating ");
  EXPECT_EQ(tool("get_snippet", R"({"ref":"nope"})", readToken_), "!common.notFound: snippet not found");

  // Without a section the tool answers with the headings. The anchor stays German under the
  // English heading.
  const std::string headings = tool("read_manual", "{}", readToken_);
  EXPECT_NE(headings.find("### MCP for AI assistants {#mcp-fuer-ki-assistenten}\n"), std::string::npos) << headings.substr(0, 300);
  // A section that matches nothing gives a plain hint without the "!" mark, so it is not a tool
  // error.
  EXPECT_EQ(tool("read_manual", R"({"section":"no such heading at all"})", readToken_),
            "No heading contains \"no such heading at all\". Call read_manual without section for the list of headings.");
  const std::string part = tool("read_manual", R"({"section":"MCP for AI"})", readToken_);
  EXPECT_TRUE(part.starts_with("### MCP for AI assistants")) << part.substr(0, 200);
  // The document name is given in mixed case and must still lead to a text with headings.
  EXPECT_TRUE(tool("read_manual", R"({"doc":"aPi"})", readToken_).find('#') != std::string::npos);
  // With "fr" as the language the German manual is expected, while the calls above without a
  // language got the English one.
  const std::string german = tool("read_manual", R"({"lang":"fr","section":"MCP für KI"})", readToken_);
  EXPECT_TRUE(german.starts_with("### MCP für KI-Assistenten")) << german.substr(0, 200);
}

TEST(ManualPart, FencesAndLevelsDecideWhatIsAHeading) {
  // The sample holds a heading look-alike inside a fence, a deeper heading below a match, a
  // section that does not match and a second match after it.
  const std::string md = "# Top\nintro\n## Templates\nt1\n```\n# Templates in a fence\n```\n### Sub templates\ns\n## Other\no\n## More templates\nm\n";
  // An empty section lists the headings alone; the "#" line inside the fence is left out.
  EXPECT_EQ(ManualPart(md, "").first, "# Top\n## Templates\n### Sub templates\n## Other\n## More templates\n");
  // The search text is trimmed and compared without regard to case. A matched part runs to the
  // next heading of the same or a higher level, so "## Templates" includes "### Sub templates" and
  // ends at "## Other". The sub heading matches too but is not given a second time.
  auto [text, found] = ManualPart(md, " TEMPLATES ");
  EXPECT_TRUE(found);
  EXPECT_EQ(text, "## Templates\nt1\n```\n# Templates in a fence\n```\n### Sub templates\ns\n\n## More templates\nm\n\n\n");
  // The word occurs only in the fenced line, which is no heading, so nothing is found.
  EXPECT_FALSE(ManualPart(md, "fence").second);
}

TEST_F(ToolsTest, WriteTools) {
  // With a single website, "/" and "/t" need no site argument in the calls below. The returned ID
  // is also the parent expected for the new page.
  const int64_t s = site("S", "s.test");
  const int64_t before = pageCount();
  EXPECT_EQ(tool("create_page", R"({"parent":"/","title":"T","slug":"t","fields":{"published":true}})", writeToken_),
            "!mcp.fieldNotAllowed: \"published\" cannot be changed via MCP – a person does that in the admin");
  // The refusal must not depend on the spelling of the key, so "Published" is turned away as well.
  // Only the error code is compared, which is 21 characters with its marks.
  EXPECT_EQ(tool("create_page", R"({"parent":"/","title":"T","slug":"t","fields":{"Published":true}})", writeToken_)
                .substr(0, 21),
            "!mcp.fieldNotAllowed:");
  EXPECT_EQ(pageCount(), before) << "nothing created";
  // An allowed extra field goes through the same "fields" object that was refused above. The page
  // then starts unpublished without the caller having said so.
  const std::string made =
      tool("create_page", R"({"parent":"/","title":"T","slug":"t","fields":{"head":"<meta x>"}})", writeToken_);
  ASSERT_EQ(made.substr(0, 1), "{") << made;
  EXPECT_NE(made.find("\"published\": false"), std::string::npos);
  EXPECT_NE(made.find("\"parent_id\": " + std::to_string(s)), std::string::npos);
  auto doc = JSONDoc::Parse(made);
  const int64_t id = doc->Root().Find("id")->AsInt();
  // Kept as the reference for the conflict check: a base 100 below it stands for a caller who read
  // an older state.
  const int64_t updated = doc->Root().Find("updated_at")->AsInt();

  EXPECT_EQ(tool("update_page", R"({"page":"/t","changes":{"sort":3}})", writeToken_),
            "!mcp.fieldNotAllowed: \"sort\" cannot be changed via MCP – a person does that in the admin");
  // A stale base_updated_at is a conflict and the title must stay "T". The next update leaves the
  // base out and goes through, so the check applies only when the caller asks for it.
  EXPECT_EQ(tool("update_page", R"({"page":"/t","changes":{"title":"Old"},"base_updated_at":)" + std::to_string(updated - 100) + "}",
                 writeToken_)
                .substr(0, 17),
            "!common.conflict:");
  EXPECT_NE(get("/api/v1/pages/" + std::to_string(id)).find(R"("title":"T")"), std::string::npos) << "unchanged";
  EXPECT_NE(tool("update_page", R"({"page":"/t","changes":{"title":"New"}})", writeToken_).find("\"title\": \"New\""),
            std::string::npos);

  EXPECT_NE(tool("create_snippet", R"({"name":"cards/teaser","content":"hi"})", writeToken_).find("\"name\": \"cards/teaser\""),
            std::string::npos);
  EXPECT_EQ(tool("update_snippet", R"({"ref":"cards/teaser","changes":{"kind":"x"}})", writeToken_),
            "!mcp.fieldNotAllowed: \"kind\" cannot be changed via MCP – a person does that in the admin");
  EXPECT_NE(tool("update_snippet", R"({"ref":"cards/teaser","changes":{"content":"bye"}})", writeToken_).find("bye"),
            std::string::npos);

  // Previews: saved html, empty html, and a template error as plain text.
  ASSERT_EQ(tool("update_page", R"({"page":"/t","changes":{"html":"SAVED"}})", writeToken_).substr(0, 1), "{");
  EXPECT_NE(tool("preview_page", R"({"page":"/t"})", writeToken_).find("SAVED"), std::string::npos);
  // Empty html is a value of its own and must not fall back to the saved html, so "SAVED" may not
  // appear.
  EXPECT_EQ(tool("preview_page", R"({"page":"/t","html":""})", writeToken_).find("SAVED"), std::string::npos);
  const std::string broken = tool("preview_page", R"({"page":"/t","html":"{% if %}"})", writeToken_);
  EXPECT_TRUE(broken.starts_with("!render.templateError: ")) << broken;
  // No "<" in the answer means that no HTML error page or markup got into the message.
  EXPECT_EQ(broken.find('<'), std::string::npos) << broken;

  // Revisions: a page revision restores; other kinds never do.
  auto revs = JSONDoc::Parse(get("/api/v1/revisions?kind=page&id=" + std::to_string(id)));
  ASSERT_TRUE(revs && revs->Root().Size() > 0);
  // Takes the last revision of the list. The title and html updates above have left some, which
  // the assertion before this line makes sure of.
  const int64_t rev = revs->Root().Item(revs->Root().Size() - 1).Find("id")->AsInt();
  EXPECT_EQ(tool("restore_revision", R"({"id":)" + std::to_string(rev) + "}", writeToken_).substr(0, 1), "{");
  EXPECT_EQ(tool("restore_revision", R"({"id":987654})", writeToken_), "!common.notFound: not found");

  // Every write is in the activity log under the token's name.
  const std::string log = serve("GET", "/api/v1/activity", {bearer(server::kMaster)}).body;
  EXPECT_NE(log.find("Token „writer“"), std::string::npos);
  EXPECT_EQ(log.find("Token „reader“"), std::string::npos);
}

// Checks answers that differ in shape from plain REST data: lists with fewer keys, and one tool
// that joins two lists in a single object.
TEST_F(ToolsTest, TrimmedListsAndCombinedAnswers) {
  site("S", "s.test");
  ASSERT_EQ(tool("create_asset", R"({"name":"main","kind":"css","content":"a{}"})", writeToken_).substr(0, 1), "{");
  const std::string assets = tool("list_assets", "{}", readToken_);
  EXPECT_TRUE(assets.starts_with("[\n {\n  \"folder\": \"\",\n  \"id\": ")) << assets;
  EXPECT_EQ(assets.find("page_ids"), std::string::npos) << "keys the answer leaves out stay out";
  EXPECT_EQ(assets.find("content"), std::string::npos);
  // The schema sets only "block", so the list has to show "layout" as an explicit false and not
  // leave it out.
  ASSERT_EQ(tool("create_snippet", R"({"name":"box","content":"x","fields":{"schema":{"block":true}}})", writeToken_)
                .substr(0, 1),
            "{");
  const std::string snippets = tool("list_snippets", "{}", readToken_);
  EXPECT_NE(snippets.find("\"block\": true"), std::string::npos) << snippets;
  EXPECT_NE(snippets.find("\"layout\": false"), std::string::npos) << snippets;
  // One answer carries both the missing paths and the redirects, as two top-level keys in this
  // order.
  const std::string nf = tool("list_not_found", "{}", readToken_);
  EXPECT_TRUE(nf.starts_with("{\n \"not_found\": ")) << nf;
  EXPECT_NE(nf.find("\n \"redirects\": "), std::string::npos) << nf;
  EXPECT_EQ(tool("get_stats", R"({"from":"2026-01-01","to":"2026-01-02"})", readToken_).substr(0, 1), "{");
  // With no files the total is still given, and the empty array stays on one line.
  EXPECT_EQ(tool("list_files", "{}", readToken_), "{\n \"files\": [],\n \"total\": 0\n}");
}

TEST_F(ToolsTest, EntriesAreAlwaysCreatedUnpublished) {
  ASSERT_EQ(call("POST", "/api/v1/collections", R"({"name":"N","slug":"news","fields":[{"name":"title","type":"text"}]})").status, 201);
  // The entry is created without any word on publishing and must come back as a draft; the
  // searches below rely on that.
  const std::string made = tool("create_item", R"({"collection":"news","data":{"title":"a"}})", writeToken_);
  ASSERT_EQ(made.substr(0, 1), "{") << made;
  EXPECT_NE(made.find("\"published\": false"), std::string::npos) << made;
  // A filter called "token" matches no field of the collection and must not disturb the search:
  // the entry is still found by its title. The draft is included as well.
  const std::string found = tool("search_items", R"({"collection":"news","filters":{"token":"x","title":"a"},"limit":1000})", readToken_);
  EXPECT_NE(found.find("\"title\": \"a\""), std::string::npos) << found;
  // The only entry is a draft, so leaving drafts out empties the list.
  EXPECT_EQ(tool("search_items", R"({"collection":"news","no_drafts":true})", readToken_), "[]");
}

// list_files cuts the REST answer to `limit` files (50 by default, at most
// 500) and counts every file it was given.
TEST_F(ToolsTest, ListFilesCutsAndCounts) {
  exec("INSERT INTO folders (id, name) VALUES (7, 'Docs')");
  // The loop lays out the totals expected below. Files 1 to 5 are in folder 7, the 60 even ones
  // are images and the 60 odd ones PDFs, and "harbour" is the alt text of 40, 80 and 120.
  // created_at rises with the number, which makes file-120 the newest.
  for (int i = 1; i <= 120; ++i) {
    const bool image = i % 2 == 0;
    exec("INSERT INTO files (folder_id, name, path, mime, size, alt, created_at) VALUES (" +
         std::string(i <= 5 ? "7" : "NULL") + ", 'file-" + std::to_string(i) + "', '2026/01/f" + std::to_string(i) +
         "', '" + (image ? "image/png" : "application/pdf") + "', 10, '" + (i % 40 == 0 ? "harbour" : "") + "', " +
         std::to_string(1000 + i) + ")");
  }
  // The total counts what matches the filters before the cut, shown what is left after it. A limit
  // of -3 acts like the default of 50, and 1000 shows all 120 because the upper bound lies above
  // that.
  struct Case {
    const char* args;
    size_t total, shown;
  } cases[] = {
      {"{}", 120, 50},
      {R"({"limit":10})", 120, 10},
      {R"({"limit":1000})", 120, 120},
      {R"({"limit":-3})", 120, 50},
      {R"({"type":"image"})", 60, 50},
      {R"({"type":"application","limit":5})", 60, 5},
      {R"({"query":"harbour"})", 3, 3},
      {R"({"folder":"7"})", 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string text = tool("list_files", c.args, readToken_);
    auto doc = JSONDoc::Parse(text);
    ASSERT_TRUE(doc) << text.substr(0, 200);
    EXPECT_EQ(doc->Root().Find("total")->AsInt(), int64_t(c.total));
    EXPECT_EQ(doc->Root().Find("files")->Size(), c.shown);
  }
  // The files themselves as the REST answer has them, newest first.
  auto rest = JSONDoc::Parse(get("/api/v1/files?all=1"));
  auto tooled = JSONDoc::Parse(tool("list_files", R"({"limit":2})", readToken_));
  ASSERT_TRUE(rest && tooled);
  // Only the tool's side needs compacting, since the REST text has no white space between tokens.
  // Equal text means that no key was dropped or reordered.
  EXPECT_EQ(compact(tooled->Root().Find("files")->Item(0).Text()), rest->Root().Item(0).Text());
  EXPECT_EQ(tooled->Root().Find("files")->Item(0).Find("name")->AsString(), "file-120");
  // A folder that is not a number is an error, not an empty list.
  EXPECT_EQ(tool("list_files", R"({"folder":"x"})", readToken_).substr(0, 1), "!");
}

// get_stats asks for the named website's figures of the given days and
// answers them re-indented, nothing else changed.
TEST_F(ToolsTest, StatsOfTheNamedWebsite) {
  const int64_t one = site("One", "one.test");
  const int64_t two = site("Two", "two.test");
  // Website two has 22 and 33 views in January, 55 together. The 11 belong to website one and the
  // 44 to February, so a wrong website or a wrong range would change the sum.
  for (const auto& [day, root, views] : std::vector<std::tuple<std::string, int64_t, int>>{
           {"2026-01-01", one, 11}, {"2026-01-02", two, 22}, {"2026-01-03", two, 33}, {"2026-02-01", two, 44}})
    exec("INSERT INTO stats_pages (day, root_id, path, views, visitors) VALUES ('" + day + "', " + std::to_string(root) +
         ", '/a', " + std::to_string(views) + ", 1)");
  const std::string range = R"("from":"2026-01-01","to":"2026-01-31")";
  const std::string text = tool("get_stats", R"({"site":"two.test",)" + range + "}", readToken_);
  ASSERT_EQ(text.substr(0, 1), "{") << text;
  EXPECT_NE(text.find("\n \""), std::string::npos) << "re-indented";
  // Compared with the REST answer for the root ID of website two, which shows that the domain was
  // resolved to the right website.
  EXPECT_EQ(compact(text), compact(get("/api/v1/stats?root_id=" + std::to_string(two) + "&from=2026-01-01&to=2026-01-31")));
  EXPECT_NE(text.find("\"views\": 55"), std::string::npos) << "the two January days of website two: " << text;
  // The same range for the other website, and a longer range for the same one, must both give
  // different figures. Otherwise the equality above would hold even if the arguments were ignored.
  EXPECT_NE(compact(text), compact(tool("get_stats", R"({"site":"One",)" + range + "}", readToken_)));
  EXPECT_NE(compact(text), compact(tool("get_stats", R"({"site":"two.test","from":"2026-01-01","to":"2026-02-28"})", readToken_)));
  EXPECT_EQ(tool("get_stats", "{" + range + "}", readToken_),
            "!mcp.siteRequired: there are 2 websites – name one (ID, domain or title, see list_sites)");
  EXPECT_EQ(tool("get_stats", R"({"site":"three.test"})", readToken_), "!common.notFound: website not found");
}

// Every write tool, in registration order: what it leaves in the activity
// log under the token's name and in the version history. A revision holds
// the state before a change, so creating leaves none; entries keep no
// revisions; a preview writes nothing.
TEST_F(ToolsTest, EveryWriteToolIsLoggedAndVersioned) {
  site("One", "one.test");
  const int64_t two = site("Two", "two.test");
  ASSERT_EQ(call("POST", "/api/v1/collections", R"({"name":"N","slug":"news","fields":[{"name":"title","type":"text"}]})").status, 201);
  // A workflow revision: never restored through MCP.
  exec("INSERT INTO revisions (kind, object_id, author, data, created_at) VALUES ('workflow', 1, 'x', '{}', 1)");
  // Read right after the insert, so the highest ID is that of the workflow revision.
  const int64_t workflowRev = count("SELECT MAX(id) FROM revisions");

  // Parent "/" is the start page of the named website; two websites need one.
  EXPECT_EQ(tool("create_page", R"({"parent":"/","title":"T","slug":"t"})", writeToken_),
            "!mcp.siteRequired: there are 2 websites – name one (ID, domain or title, see list_sites)");

  // Filled while the rows run: create_page and create_item store their new IDs here, and later
  // rows read them.
  std::map<std::string, int64_t> ids;
  // Gives 0 when the answer does not parse or has no ID.
  auto idOf = [&](const std::string& answer) {
    auto doc = JSONDoc::Parse(answer);
    auto v = doc ? doc->Root().Find("id") : std::nullopt;
    return v ? v->AsInt() : int64_t{0};
  };
  // Looks up the newest revision of the created page at the moment of the call, which for the last
  // row is the one update_page left.
  auto pageRev = [&] {
    return count("SELECT MAX(id) FROM revisions WHERE kind = 'page' AND object_id = " + std::to_string(ids["page"]));
  };
  struct Row {
    std::string tool;
    // A function and not a string, because some arguments exist only after earlier rows have run.
    // Built up front, update_item would carry the ID 0.
    std::function<std::string()> args;
    std::string kind;  // the revision kind written, "" for none
    int logged;        // activity-log rows under the token's name
  };
  // The order matters beyond the registration order: each update works on what the create row
  // before it made, and restore_revision needs the revision from update_page. Restoring counts as
  // a change of the page, so it writes a revision itself.
  const std::vector<Row> rows = {
      {"create_page", [] { return std::string(R"({"site":"two.test","parent":"/","title":"T","slug":"t"})"); }, "", 1},
      {"update_page", [] { return std::string(R"({"site":"two.test","page":"/t","changes":{"title":"U"}})"); }, "page", 1},
      {"preview_page", [] { return std::string(R"({"site":"Two","page":"/t","html":"P"})"); }, "", 0},
      {"create_snippet", [] { return std::string(R"({"name":"cards/teaser","content":"a"})"); }, "", 1},
      {"update_snippet", [] { return std::string(R"({"ref":"cards/teaser","changes":{"content":"b"}})"); }, "snippet", 1},
      {"create_asset", [] { return std::string(R"({"name":"main","kind":"css","content":"a{}"})"); }, "", 1},
      {"update_asset", [] { return std::string(R"({"ref":"main","changes":{"content":"b{}"}})"); }, "asset", 1},
      {"create_global_block", [] { return std::string(R"({"name":"footer"})"); }, "", 1},
      {"update_global_block", [] { return std::string(R"({"ref":"footer","changes":{"description":"d"}})"); }, "globalblock", 1},
      {"create_item", [] { return std::string(R"({"collection":"news","data":{"title":"a"}})"); }, "", 1},
      {"update_item", [&] { return R"({"collection":"news","id":)" + std::to_string(ids["item"]) + R"(,"data":{"title":"b"}})"; }, "", 1},
      {"restore_revision", [&] { return R"({"id":)" + std::to_string(pageRev()) + "}"; }, "page", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tool);
    // Both counts are taken before each call and compared as differences, so rows that already
    // exist, such as the workflow revision, do not matter.
    const int64_t logBefore = count("SELECT COUNT(*) FROM activity_log WHERE author = 'Token „writer“'");
    const int64_t revBefore = count("SELECT COUNT(*) FROM revisions");
    const std::string args = r.args();
    const std::string answer = tool(r.tool, args, writeToken_);
    // Ends the test at the first tool error, since the later rows would otherwise fail only
    // because an object is missing.
    ASSERT_NE(answer.substr(0, 1), "!") << answer;
    if (r.tool == "create_page") {
      ids["page"] = idOf(answer);
      // The parent "/" must have become the root of website two, the one named in the arguments.
      EXPECT_NE(answer.find("\"parent_id\": " + std::to_string(two)), std::string::npos) << answer;
    }
    if (r.tool == "create_item") ids["item"] = idOf(answer);
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE author = 'Token „writer“'") - logBefore, r.logged);
    EXPECT_EQ(count("SELECT COUNT(*) FROM revisions") - revBefore, r.kind.empty() ? 0 : 1);
  }
  // The revisions name the token as their author. The workflow row is left out because it was
  // inserted with an author of its own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM revisions WHERE author <> 'Token „writer“' AND kind <> 'workflow'"), 0);

  // A workflow revision is refused before anything changes.
  const int64_t revs = count("SELECT COUNT(*) FROM revisions");
  const int64_t logs = count("SELECT COUNT(*) FROM activity_log");
  EXPECT_EQ(tool("restore_revision", R"({"id":)" + std::to_string(workflowRev) + "}", writeToken_),
            "!mcp.fieldNotAllowed: only pages, snippets, assets and global blocks can be restored via MCP");
  EXPECT_EQ(count("SELECT COUNT(*) FROM revisions"), revs);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log"), logs);
}

}  // namespace
}  // namespace kr::mcp
