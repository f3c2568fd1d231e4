// Global blocks and block types over HTTP: writes with their cleaning, the
// usage across pages, entries and other global blocks, the in-use and
// restricted-slot refusals; page layouts and renders_blocks of page answers.
#include <gtest/gtest.h>

#include "blocks/blocks_family.h"
#include "store/collections.h"

namespace kr::blocks {
namespace {

// Drives the global block, block type, snippet and page routes and checks statuses, error codes
// and JSON answers. Snippets come first, because a block type exists only through a snippet whose
// schema has "block" set to true, and trees can then name it. The ids returned for global blocks
// are built into references in pages, entries and other global blocks, which the usage, delete and
// update checks rely on. The collection and its entry are written straight to the store that the
// routes read. Recorded events are cleared before a call whose announcements are compared.
class GlobalBlocksAPITest : public BlocksFamilyTest {
 protected:
  int64_t snippet(const std::string& body) {
    Answer a = call("POST", "/api/v1/snippets", body);
    // EXPECT is used since ASSERT needs a function returning void; the body is printed to show why
    // a create failed.
    EXPECT_EQ(a.status, 201) << a.body;
    return num(a.body, "id");
  }
  int64_t global(const std::string& name, const std::string& tree) {
    Answer a = call("POST", "/api/v1/global-blocks", R"({"name":")" + name + R"(","blocks":)" + tree + "}");
    EXPECT_EQ(a.status, 201) << a.body;
    return num(a.body, "id");
  }
  // For block 7 this gives {"id":"r7","global":7}. The node id depends only on the block, so a
  // second reference in the same tree needs an id of its own, such as "in" below.
  static std::string ref(int64_t g) { return R"({"id":"r)" + std::to_string(g) + R"(","global":)" + std::to_string(g) + "}"; }
  // An answer body without its closing line feed.
  std::string body(const std::string& target) {
    std::string b = get(target);
    if (!b.empty() && b.back() == '\n') b.pop_back();
    return b;
  }
  static std::string path(int64_t g) { return "/api/v1/global-blocks/" + std::to_string(g); }
  void types() {
    snippet(R"({"name":"card","description":"A card","content":"<p>{{ params.text }}</p>",
               "schema":{"block":true,"params":[{"name":"text","type":"text"}]}})");
    // The slot "main" admits only cards. The refused update of a global block further down depends
    // on this limit.
    snippet(R"({"name":"hero","content":"{% slot \"main\" %}",
               "schema":{"block":true,"label":"Hero","description":"Big","slots":[{"name":"main","allow":["card"]}]}})");
  }
};

TEST_F(GlobalBlocksAPITest, WritesCleanTheTreeAndUsageIsFoundAcrossTheSite) {
  types();
  Answer blank = call("POST", "/api/v1/global-blocks", R"({"name":"  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.code(), "common.nameRequired");
  // The name is trimmed before it is stored, and null blocks become an empty list.
  Answer none = call("POST", "/api/v1/global-blocks", R"({"name":" Empty ","blocks":null})");
  ASSERT_EQ(none.status, 201) << none.body;
  EXPECT_EQ(member(none.body, "blocks"), "[]");
  EXPECT_EQ(member(none.body, "name"), R"("Empty")");

  // "zz" is no parameter of card and "x" is no key of a block, so both are dropped. The answer has
  // its keys sorted and the angle brackets escaped.
  const int64_t g = global("Cards", R"([{"id":"c","type":"card","params":{"text":"<x>","zz":1},"x":1}])");
  EXPECT_EQ(member(get(path(g)), "blocks"), R"([{"id":"c","params":{"text":"\u003cx\u003e"},"type":"card"}])");
  Answer badTree = call("POST", "/api/v1/global-blocks", R"({"name":"x","blocks":[{"type":"nope"}]})");
  EXPECT_EQ(badTree.status, 400);
  EXPECT_EQ(badTree.code(), "block.typeUnknown");

  // Places: a page (twice, once in a restricted slot), an entry with two
  // fields, another global block; the block's own reference does not count.
  const int64_t root = site();
  // The reference inside the hero is accepted because the global block holds nothing but a card at
  // this point.
  const int64_t p = page(root, "news", R"(,"blocks":[)" + ref(g) +
                                           R"(,{"id":"h","type":"hero","slots":{"main":[{"id":"in","global":)" +
                                           std::to_string(g) + "}]}}]");
  store::Collection c;
  c.Slug = "posts";
  c.Name = "Posts";
  // "title" supplies the entry's title in the usage list; the two blocks fields both refer to the
  // same global block.
  for (const char* f : {"title", "a", "b"}) {
    c.Fields.emplace_back();
    c.Fields.back().Name = f;
    c.Fields.back().Type = std::string_view(f) == "title" ? "text" : "blocks";
  }
  ASSERT_TRUE(store::CreateCollection(*store_, c));
  store::Item it;
  it.CollectionID = c.ID;
  it.Data = R"({"title":"Launch","a":[)" + ref(g) + R"(],"b":[)" + ref(g) + "]}";
  ASSERT_TRUE(store::CreateItem(*store_, it));
  // Holder is a third place of use and also the other half of the cycle tried later.
  const int64_t h = global("Holder", "[" + ref(g) + "]");

  Answer used = call("GET", path(g) + "/usage");
  ASSERT_EQ(used.status, 200);
  // A place is listed once however many references it holds, in the order page, entry, global
  // block. Only the page has a path.
  EXPECT_EQ(body(path(g) + "/usage"), R"([{"kind":"page","id":)" + std::to_string(p) + R"(,"title":"news","path":"/news"},)" +
                           R"({"kind":"item","id":)" + std::to_string(it.ID) + R"(,"title":"Launch","path":"","collection":"posts"},)" +
                           R"({"kind":"global","id":)" + std::to_string(h) + R"(,"title":"Holder","path":""}])");
  EXPECT_EQ(body(path(h) + "/usage"), "[]");
  EXPECT_EQ(call("GET", path(999) + "/usage").status, 404);

  Answer del = call("DELETE", path(g));
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.code(), "block.globalInUse");
  // The count is of places, not references: one page, one entry and one global block make 3,
  // although they hold five references.
  EXPECT_EQ(del.body.find(R"("params":{"count":3})") != std::string::npos, true) << del.body;
  EXPECT_EQ(call("GET", path(g)).status, 200);

  // The page's restricted reference would place a hero: refused.
  Answer widen = call("PUT", path(g), R"({"blocks":[{"id":"c","type":"card"},{"id":"x","type":"hero"}]})");
  EXPECT_EQ(widen.status, 400) << widen.body;
  EXPECT_EQ(widen.code(), "block.globalNowNotAllowed");
  EXPECT_NE(widen.body.find(R"("count":1)"), std::string::npos);
  // Pointing back at a block that holds it: a cycle.
  Answer cycle = call("PUT", path(g), "{\"blocks\":[" + ref(h) + "]}");
  EXPECT_EQ(cycle.code(), "block.globalCycle");

  // A key left out of the update keeps its stored value, so the tree survives the rename. The id
  // in the body is ignored in favour of the one in the path.
  Answer rename = call("PUT", path(g), R"({"name":"Renamed","id":12345})");
  ASSERT_EQ(rename.status, 200) << rename.body;
  EXPECT_EQ(num(rename.body, "id"), g);
  EXPECT_EQ(member(rename.body, "blocks"), R"([{"id":"c","params":{"text":"\u003cx\u003e"},"type":"card"}])");
  // The base time does not match the stored one, so the update is refused with a conflict instead
  // of overwriting.
  Answer stale = call("PUT", path(g), R"({"name":"x","base_updated_at":1})");
  EXPECT_EQ(stale.status, 409);
  // An explicit null empties the tree, unlike a missing key.
  Answer emptied = call("PUT", path(h), R"({"blocks":null})");
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_EQ(member(emptied.body, "blocks"), "[]");

  clearEvents();
  EXPECT_EQ(call("DELETE", path(h)).status, 204);
  EXPECT_EQ(call("GET", path(h)).status, 404);
  EXPECT_EQ(announced(), (std::vector<std::string>{"content.changed global_block deleted"}));
}

TEST_F(GlobalBlocksAPITest, BlockTypesComeFromSnippetsWithBlockSchemas) {
  EXPECT_EQ(body("/api/v1/blocks/types"), "[]");
  types();
  snippet(R"({"name":"off","schema":{"block":false}})");
  // "off" is absent because its schema is no block. Card has no label in its schema and falls back
  // to the snippet name, as its parameter does; its description comes from the snippet, while
  // hero's comes from the schema.
  EXPECT_EQ(body("/api/v1/blocks/types"),
            R"([{"name":"card","label":"card","description":"A card","icon":"","category":"",)"
            R"("params":[{"name":"text","label":"text","type":"text","required":false}],"slots":[]},)"
            R"({"name":"hero","label":"Hero","description":"Big","icon":"","category":"","params":[],)"
            R"("slots":[{"name":"main","label":"main","allow":["card"]}]}])");
  // Slot mismatches do not stop the snippet from being saved. "main" is declared but not in the
  // content, and "x" is the reverse, so both warnings appear.
  Answer warned = call("POST", "/api/v1/snippets",
                       R"({"name":"w","content":"{% slot \"x\" %}","schema":{"block":true,"slots":[{"name":"main"}]}})");
  ASSERT_EQ(warned.status, 201);
  EXPECT_NE(warned.body.find(R"("warnings":[{"code":"block.slotNotInContent")"), std::string::npos) << warned.body;
  EXPECT_NE(warned.body.find(R"({"code":"block.slotNotInSchema")"), std::string::npos) << warned.body;
}

TEST_F(GlobalBlocksAPITest, LayoutsAreListedAndPagesTellWhetherTheyRenderTheirBlocks) {
  EXPECT_EQ(body("/api/v1/page-layouts"), "[]");
  const int64_t area = snippet(R"({"name":"parts/area","content":"<main>{% blocks page.blocks %}</main>"})");
  const int64_t beta = snippet(R"({"name":"beta","content":"x","page_layout":{"label":"beta","default":true}})");
  // Becoming the default takes that mark from beta, which is listed with default false below. The
  // block tag is reached only through the included snippet, yet has_blocks is true.
  const int64_t a1 = snippet(R"({"name":"layouts/standard","content":"{% include \"parts/area\" %}",
                                 "page_layout":{"label":"  alpha  ","default":true}})");
  const int64_t a2 = snippet(R"({"name":"a2","content":"","page_layout":{"label":"Alpha","description":" d "}})");
  const int64_t named = snippet(R"({"name":"Zed","content":"","page_layout":{"label":""}})");
  std::string list = get("/api/v1/page-layouts");
  // The trailing comma keeps id 1 from matching 12.
  auto pos = [&](int64_t id) { return list.find("{\"id\":" + std::to_string(id) + ","); };
  // Order follows the label without regard to case; plain byte order would put "Alpha" and "Zed"
  // before "alpha". The empty label of the last layout falls back to its name.
  EXPECT_LT(pos(a1), pos(a2));
  EXPECT_LT(pos(a2), pos(beta));
  EXPECT_LT(pos(beta), pos(named));
  EXPECT_NE(list.find(R"("name":"layouts/standard","label":"alpha","description":"","default":true,"has_blocks":true,)"
                      R"("html":"{% extends \"layouts/standard\" %}\n"})"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(R"("name":"beta","label":"beta","description":"","default":false,"has_blocks":false)"),
            std::string::npos);
  EXPECT_NE(list.find(R"("label":"Zed")"), std::string::npos);
  Answer tooLong = call("POST", "/api/v1/snippets",
                        R"({"name":"long","page_layout":{"label":")" + std::string(201, 'x') + R"("}})");
  EXPECT_EQ(tooLong.code(), "snippet.layoutTooLong");
  // The limit of 200 applies after trimming, so the padding does not count.
  EXPECT_EQ(call("POST", "/api/v1/snippets",
                 R"({"name":"ok","page_layout":{"label":"  )" + std::string(200, 'x') + R"(  "}})")
                .status,
            201);

  // The layout key holds has_blocks: changing a snippet that a layout only
  // includes changes the list.
  clearEvents();
  // Taking the tag out turns has_blocks of layouts/standard to false, hence the second event.
  ASSERT_EQ(call("PUT", "/api/v1/snippets/" + std::to_string(area), R"({"content":"<main></main>"})").status, 200);
  EXPECT_EQ(announced(), (std::vector<std::string>{"content.changed snippet updated", "schema.changed page_layout updated"}));
  // The tag is put back because the page made below must report that it renders its blocks.
  ASSERT_EQ(call("PUT", "/api/v1/snippets/" + std::to_string(area), R"({"content":"{% blocks page.blocks %}"})").status, 200);

  const int64_t root = site();
  Answer made = call("POST", "/api/v1/pages", "{\"parent_id\":" + std::to_string(root) +
                                                  ",\"slug\":\"l\",\"title\":\"L\",\"layout_id\":" + std::to_string(a1) + "}");
  ASSERT_EQ(made.status, 201) << made.body;
  // The layout is turned into html that extends it by name, and renders_blocks follows that chain
  // down to the included snippet.
  EXPECT_EQ(member(made.body, "html"), R"("{% extends \"layouts/standard\" %}\n")");
  EXPECT_EQ(member(made.body, "renders_blocks"), "true");
  const int64_t plain = page(root, "plain", R"(,"html":"<p>no blocks</p>")");
  EXPECT_EQ(member(get("/api/v1/pages/" + std::to_string(plain)), "renders_blocks"), "false");
  // A layout fills the html itself, so sending both is refused.
  Answer both = call("POST", "/api/v1/pages", "{\"parent_id\":" + std::to_string(root) +
                                                  ",\"slug\":\"b\",\"title\":\"B\",\"html\":\"x\",\"layout_id\":" +
                                                  std::to_string(a1) + "}");
  EXPECT_EQ(both.code(), "page.layoutWithHTML");
}

}  // namespace
}  // namespace kr::blocks
