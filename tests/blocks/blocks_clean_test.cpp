// Cleaning of submitted block trees: the canonical output, every refusal with
// its params, the limits, ids and the global-block tests.
#include <boost/json/parse.hpp>
#include <re2/re2.h>

#include <set>

#include "blocks_fixture.h"
#include "blocks/blocks_clean.h"
#include "blocks/field_values.h"
#include "util/crypto.h"

namespace kr::blocks {
namespace {

namespace json = boost::json;

// Three stored global blocks serve the slot rules: g1_ holds just a card, g2_ a card and a hero,
// and g3_ only a reference to g1_, so its types are known only after following that reference. g1_
// has to be stored first because its id is part of the tree of g3_.
class CleanBlocksTest : public BlocksStoreTest {
 protected:
  void SetUp() override {
    BlocksStoreTest::SetUp();
    standardTypes();
    g1_ = global("cards", R"([{"id":"c1","type":"card","params":{"text":"x"}}])");
    g2_ = global("heroes", R"([{"id":"c1","type":"card"},{"id":"h1","type":"hero"}])");
    g3_ = global("via", "[{\"id\":\"r\",\"global\":" + std::to_string(g1_) + "}]");
  }
  // The canonical text, or "code path" of the refusal.
  std::string clean(const std::string& raw, int64_t owner = 0) {
    auto r = blocks::CleanBlocksRaw(*store_, raw, owner);
    if (r) return blocks::CanonicalJSON(*r);
    const Params& p = r.error().ParamsMap();
    auto path = p.find("path");
    // The path is JSON text, so it is printed with its quotes, as in block.typeMissing "0". A dash
    // means that the refusal has no path, which differs from the empty path "" of a fault at the
    // root.
    return r.error().Code() + " " + (path == p.end() ? "-" : path->second);
  }
  std::string sub(std::string s, const std::string& from, int64_t to) {
    // Each round replaces the first match and searches again from the start. This ends because the
    // digits put in never contain a marker such as G1.
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), std::to_string(to));
    return s;
  }
  int64_t g1_ = 0, g2_ = 0, g3_ = 0;
};

// Values are converted by parameter type: " 12 " becomes 12, "7" becomes the file id 7 and #ABC
// becomes #aabbcc, but the text "true" is refused for a boolean. A hero's title gets its default
// Hi whether it was sent empty or not at all, while a blank must is refused, as it has no default
// to fall back on.
TEST_F(CleanBlocksTest, TreesCleanToTheirCanonicalFormOrAreRefusedWithTheirPath) {
  struct Case {
    const char* name;
    // G1, G2 and G3 are markers for ids that are known only after SetUp has stored the global
    // blocks; the loop puts the numbers in.
    std::string in;
    // A cleaned tree if it starts with a bracket, otherwise the refusal as clean prints it.
    std::string out;
  };
  // Paths count entries from 0 and name each slot on the way down: 0.slots.in.1 is the second
  // entry of slot in of the first block. A slot's max is tested before its entries, so [1,2,3] is
  // refused for its length and not for holding numbers. Overrides are held against the tree of the
  // global block: an id or parameter it doesn't have is dropped, while a null value is kept.
  const Case cases[] = {
      {"null", "null", "[]"},
      {"blank", "  ", "[]"},
      {"empty list", "[]", "[]"},
      {"blank text", R"("  ")", "[]"},
      {"object", "{}", R"(block.treeInvalid "")"},
      {"number", "5", R"(block.treeInvalid "")"},
      {"grammar keys only, sorted, escaped",
       R"([{"type":" card ","id":"a","extra":1,"params":{"text":"<b>&","zz":1},"slots":null}])",
       R"([{"id":"a","params":{"text":"\u003cb\u003e\u0026"},"type":"card"}])"},
      {"params by type",
       R"([{"id":"a","type":"hero","params":{"title":"","count":" 12 ","on":false,"tone":"#ABC","pick":"b","img":"7","must":"m"}}])",
       R"([{"id":"a","params":{"count":12,"img":7,"must":"m","on":false,"pick":"b","title":"Hi","tone":"#aabbcc"},"type":"hero"}])"},
      {"optional parameter sent empty is left out, default not filled",
       R"([{"id":"a","type":"hero","params":{"count":"","pick":[],"must":"m"}}])",
       R"([{"id":"a","params":{"must":"m","title":"Hi"},"type":"hero"}])"},
      {"required without default", R"([{"id":"a","type":"hero","params":{"must":" "}}])", R"(block.paramRequired "0")"},
      {"boolean as text", R"([{"id":"a","type":"hero","params":{"on":"true","must":"m"}}])", R"(block.paramInvalid "0")"},
      {"select outside options", R"([{"id":"a","type":"hero","params":{"pick":"c","must":"m"}}])", R"(block.paramInvalid "0")"},
      {"params not an object", R"([{"id":"a","type":"card","params":[1]}])", R"(block.treeInvalid "0")"},
      {"type missing", R"([{"id":"a"}])", R"(block.typeMissing "0")"},
      {"global null is a typed block", R"([{"id":"a","global":null}])", R"(block.typeMissing "0")"},
      {"type unknown", R"([{"id":"a","type":"nope"}])", R"(block.typeUnknown "0")"},
      {"snippet without schema", R"([{"id":"a","type":"plain"}])", R"(block.notABlock "0")"},
      {"schema that is no block", R"([{"id":"a","type":"off"}])", R"(block.notABlock "0")"},
      {"entry not an object", R"([{"id":"a","type":"card"},3])", R"(block.treeInvalid "1")"},
      {"empty slots dropped, params kept",
       R"([{"id":"a","type":"hero","params":{"must":"m"},"slots":{"main":[],"side":null}}])",
       R"([{"id":"a","params":{"must":"m","title":"Hi"},"type":"hero"}])"},
      {"slots not an object", R"([{"id":"a","type":"box","slots":[]}])", R"(block.treeInvalid "0")"},
      {"slot not a list", R"([{"id":"a","type":"box","slots":{"in":{}}}])", R"(block.treeInvalid "0.slots.in")"},
      {"slot unknown", R"([{"id":"a","type":"box","slots":{"out":[]}}])", R"(block.slotUnknown "0")"},
      {"slot max counted before entries",
       R"([{"id":"a","type":"hero","params":{"must":"m"},"slots":{"main":[1,2,3]}}])",
       R"(block.slotMax "0.slots.main")"},
      {"type not allowed in slot",
       R"([{"id":"a","type":"hero","params":{"must":"m"},"slots":{"main":[{"id":"b","type":"box"}]}}])",
       R"(block.slotNotAllowed "0.slots.main.0")"},
      {"nested error path",
       R"([{"id":"a","type":"box","slots":{"in":[{"id":"b","type":"card"},{"id":"c","type":"box","slots":{"in":[{"id":"d"}]}}]}}])",
       R"(block.typeMissing "0.slots.in.1.slots.in.0")"},
      {"reference by text id keeps only its keys",
       R"([{"id":"r","global":" G1 ","type":"card","params":{"text":"x"},"slots":{}}])", R"([{"global":G1,"id":"r"}])"},
      {"reference id zero", R"([{"id":"r","global":0}])", R"(block.treeInvalid "0")"},
      {"reference id negative", R"([{"id":"r","global":-2}])", R"(block.treeInvalid "0")"},
      {"reference id fraction", R"([{"id":"r","global":1.5}])", R"(block.treeInvalid "0")"},
      {"reference id true", R"([{"id":"r","global":true}])", R"(block.treeInvalid "0")"},
      {"reference unknown", R"([{"id":"r","global":999}])", R"(block.globalUnknown "0")"},
      {"reference placing a disallowed type",
       R"([{"id":"a","type":"hero","params":{"must":"m"},"slots":{"main":[{"id":"r","global":G2}]}}])",
       R"(block.globalNotAllowed "0.slots.main.0")"},
      {"reference through a reference of allowed blocks",
       R"([{"id":"a","type":"hero","params":{"must":"m"},"slots":{"main":[{"id":"r","global":G3}]}}])",
       R"([{"id":"a","params":{"must":"m","title":"Hi"},"slots":{"main":[{"global":G3,"id":"r"}]},"type":"hero"}])"},
      {"overrides cleaned: unknown ids and params dropped, null kept",
       R"([{"id":"r","global":G2,"overrides":{"c1":{"text":5,"zz":1,"file":null},"nope":{"text":"y"},"h1":{"zz":2}}}])",
       R"([{"global":G2,"id":"r","overrides":{"c1":{"file":null,"text":"5"}}}])"},
      {"overrides left empty are dropped", R"([{"id":"r","global":G1,"overrides":{"c1":{}}}])",
       R"([{"global":G1,"id":"r"}])"},
      {"overrides not an object", R"([{"id":"r","global":G1,"overrides":[]}])", R"(block.treeInvalid "0")"},
      {"one override not an object", R"([{"id":"r","global":G1,"overrides":{"c1":1}}])", R"(block.treeInvalid "0")"},
      {"override refused by the validator", R"([{"id":"r","global":G1,"overrides":{"c1":{"file":"x"}}}])",
       R"(block.paramInvalid "0.overrides.c1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The markers are replaced in the input and in the expected text alike, so both name the same
    // stored blocks.
    std::string in = sub(sub(sub(c.in, "G1", g1_), "G2", g2_), "G3", g3_);
    std::string out = clean(in);
    EXPECT_EQ(out, sub(sub(sub(c.out, "G1", g1_), "G2", g2_), "G3", g3_));
    // A cleaned tree is canonical: cleaning it again changes nothing.
    if (out.starts_with("[")) {
      EXPECT_EQ(clean(out), out);
    }
  }
}

TEST_F(CleanBlocksTest, RefusalsCarryTheirMessagesAndParams) {
  auto r = blocks::CleanBlocksRaw(*store_, R"([{"id":"a","type":"hero","params":{"on":"yes","must":"m"}}])", 0);
  ASSERT_FALSE(r);
  // The message is built from the outside in: the block's path, the parameter, then the
  // validator's reason. The params carry the reason on its own, as JSON text, so the quotes inside
  // it are escaped.
  EXPECT_EQ(r.error().Message(), R"(block 0: parameter "on": field "on" must be true or false)");
  EXPECT_EQ(r.error().ParamsMap().at("error"), R"("field \"on\" must be true or false")");
  EXPECT_EQ(r.error().ParamsMap().at("param"), R"("on")");

  r = blocks::CleanBlocksRaw(*store_, "[{\"id\":\"a\",\"type\":\"hero\",\"params\":{\"must\":\"m\"},\"slots\":{\"main\":[{\"id\":\"r\",\"global\":" +
                                  std::to_string(g2_) + "}]}}]",
                     0);
  ASSERT_FALSE(r);
  // g2_ holds an allowed card and a hero; the refusal names the type that doesn't fit, the slot
  // that refuses it and the global block that brings it in.
  EXPECT_EQ(r.error().Message(), "block 0.slots.main.0: global block " + std::to_string(g2_) +
                                     R"( contains "hero", which is not allowed in slot "main")");
  EXPECT_EQ(r.error().ParamsMap().at("type"), R"("hero")");
  EXPECT_EQ(r.error().ParamsMap().at("slot"), R"("main")");

  r = blocks::CleanBlocksRaw(*store_, "{}", 0);
  ASSERT_FALSE(r);
  // A fault at the root belongs to no block, so the message has no path in front.
  EXPECT_EQ(r.error().Message(), "blocks must be a list of blocks");
}

TEST_F(CleanBlocksTest, IdsAreKeptWhenValidAndUniqueAndReplacedOtherwise) {
  const std::string id64(64, 'x');
  // By index: 0 keeps "same"; 1 repeats it, 2 has a space, 3 is 65 characters long, 4 is a number
  // and 5 has no id, so these five get new ones; 6 is exactly 64 characters long and 7 uses
  // capitals, an underscore and a hyphen, and both are kept.
  auto r = blocks::CleanBlocksRaw(*store_,
                          R"([{"id":"same","type":"card"},{"id":"same","type":"card"},{"id":"a b","type":"card"},)"
                          R"({"id":")" + std::string(65, 'y') + R"(","type":"card"},{"id":7,"type":"card"},{"type":"card"},)"
                          R"({"id":")" + id64 + R"(","type":"card"},{"id":"Ok_-9","global":)" + std::to_string(g1_) + "}]",
                          0);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 8u);
  std::set<std::string> ids;
  for (const json::value& b : *r) ids.insert(std::string(b.at("id").as_string()));
  // Eight different ids for eight blocks: a new id must clash neither with another new one nor
  // with one that was kept.
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ((*r)[0].at("id").as_string(), "same");
  EXPECT_EQ((*r)[6].at("id").as_string(), id64);
  EXPECT_EQ((*r)[7].at("id").as_string(), "Ok_-9");
  for (size_t i : {1, 2, 3, 4, 5})
    EXPECT_TRUE(RE2::FullMatch(std::string((*r)[i].at("id").as_string()), "b[a-z0-9]{6}")) << i;
}

TEST_F(CleanBlocksTest, AFailingRandomSourceStillGivesDistinctIds) {
  RandomSourceFault fault;
  // The third block brings an id of the very form the counter produces, so the ids made for the
  // other three have to avoid it.
  auto r = blocks::CleanBlocksRaw(*store_, R"([{"type":"card"},{"type":"card"},{"id":"b000001","type":"card"},{"type":"card"}])", 0);
  ASSERT_TRUE(r) << r.error().Message();
  std::set<std::string> ids;
  for (const json::value& b : *r) ids.insert(std::string(b.at("id").as_string()));
  EXPECT_EQ(ids.size(), 4u);

  // Without random bytes an id is b and a counter padded to six digits. Starting from 0, the first
  // three are taken, so b000003 is the first free one.
  std::set<std::string, std::less<>> taken{"b000000", "b000001", "b000002"};
  uint64_t counter = 0;
  EXPECT_EQ(blocks::newBlockID(taken, counter), "b000003");
}

TEST_F(CleanBlocksTest, TheSizeLimitCountsTheCompactEncoding) {
  // Head and tail are already in canonical form, with sorted keys and no spaces, so the text is as
  // long as its encoding. The filler x needs no escape, which lets its length bring the tree to
  // exactly kMaxTreeBytes.
  const std::string head = R"([{"id":"a","params":{"text":")", tail = R"("},"type":"card"}])";
  const std::string exact = head + std::string(blocks::kMaxTreeBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), blocks::kMaxTreeBytes);
  auto ok = blocks::CleanBlocksRaw(*store_, exact, 0);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(blocks::CanonicalJSON(*ok), exact);

  // One more x than in exact, which is enough for the refusal.
  const std::string over = head + std::string(blocks::kMaxTreeBytes - head.size() - tail.size() + 1, 'x') + tail;
  auto big = blocks::CleanBlocksRaw(*store_, over, 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Code(), "block.tooLarge");
  EXPECT_EQ(big.error().ParamsMap().at("max"), "1048576");
  // White space outside texts does not count; escapes do.
  EXPECT_TRUE(blocks::CleanBlocksRaw(*store_, exact.substr(0, 1) + "  " + exact.substr(1), 0));
  const std::string escaped = head + std::string(blocks::kMaxTreeBytes - head.size() - tail.size() - 1, 'x') + "<" + tail;
  EXPECT_FALSE(blocks::CleanBlocksRaw(*store_, escaped, 0));
}

TEST_F(CleanBlocksTest, TenLevelsPassAndAnEleventhHoldingABlockIsRefused) {
  // Puts inner inside levels - 1 boxes, working from the innermost outwards, so that inner is the
  // list at the given level: nest(3, s) is a box l1 holding a box l2 that holds s.
  auto nest = [](int levels, const std::string& inner) {
    std::string s = inner;
    for (int i = levels - 1; i >= 1; --i) s = R"([{"id":"l)" + std::to_string(i) + R"(","type":"box","slots":{"in":)" + s + "}}]";
    return s;
  };
  EXPECT_TRUE(blocks::CleanBlocksRaw(*store_, nest(10, R"([{"id":"leaf","type":"card"}])"), 0));
  auto deep = blocks::CleanBlocksRaw(*store_, nest(11, R"([{"id":"leaf","type":"card"}])"), 0);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Code(), "block.tooDeep");
  EXPECT_EQ(deep.error().ParamsMap().at("max"), "10");
  // Ten steps of 0.slots.in, one for each box around the leaf. The path ends at the list on the
  // eleventh level and not at an entry in it.
  EXPECT_EQ(deep.error().ParamsMap().at("path"), R"("0.slots.in.0.slots.in.0.slots.in.0.slots.in.0.slots.in.0.slots.in.0.slots.in.0.slots.in.0.slots.in.0.slots.in")");
  // The depth rule is about blocks, not lists: an eleventh level with nothing in it passes.
  auto empty = blocks::CleanBlocksRaw(*store_, nest(11, "[]"), 0);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(blocks::CanonicalJSON(*empty).find("leaf"), std::string::npos);
}

// A tree far deeper than the limit is refused for its depth in every form it
// can come in, not as "no tree" because its text nests past what the parse reads.
TEST_F(CleanBlocksTest, TreesNestedFarPastTheLimitAreRefusedForTheirDepthInEveryForm) {
  auto nest = [](int levels) {
    std::string s = R"([{"id":"leaf","type":"card"}])";
    for (int i = levels - 1; i >= 1; --i) s = R"([{"id":"l)" + std::to_string(i) + R"(","type":"box","slots":{"in":)" + s + "}}]";
    return s;
  };
  // The refusal names the first list past the limit, so trees of 40 and 80 levels report the same
  // path as one of 11 would.
  const std::string tenth = R"("0.slots.in.0.slots.in.0.slots.in.0.slots.in.0.slots.in.0.slots.in.0.slots.in.0.slots.in.0.slots.in.0.slots.in")";
  // A collection with a single blocks field, so that the same tree can also be sent in as part of
  // an entry.
  store::Collection c;
  c.Fields.emplace_back();
  c.Fields.back().Name = "body";
  c.Fields.back().Type = "blocks";
  struct Case {
    const char* name;
    int levels;
    std::string path;  // "" when the text nests past what any body may
  };
  for (const Case& k : {Case{"40 levels", 40, tenth}, Case{"80 levels", 80, tenth}, Case{"400 levels", 400, R"("")"}}) {
    SCOPED_TRACE(k.name);
    const std::string tree = nest(k.levels);
    // The assertions in here return from the lambda alone, so when one form fails the others are
    // still tried.
    auto check = [&](const char* form, const Result<json::array>& r) {
      SCOPED_TRACE(form);
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().Code(), "block.tooDeep") << r.error().Message();
      EXPECT_EQ(r.error().ParamsMap().at("max"), "10");
      EXPECT_EQ(r.error().ParamsMap().at("path"), k.path);
    };
    check("raw", blocks::CleanBlocksRaw(*store_, tree, 0));
    // Here the body is a JSON string whose content is the tree, so the tree is reached only by
    // parsing a second time.
    check("raw text of a tree", blocks::CleanBlocksRaw(*store_, quoted(tree), 0));
    json::value text(tree);
    check("a text value", blocks::cleanBlocks(*store_, &text, 0));
    auto page = blocks::cleanPageBlocks(*store_, tree);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().Code(), "block.tooDeep");
    SCOPED_TRACE("entry field given as text");
    json::object data{{"body", tree}};
    auto item = blocks::cleanItemData(c, &data);
    // The tree may be refused while the entry's data is read or only later, when its blocks are
    // checked. The test accepts both, as long as the code is the same and the refusal names the
    // field.
    if (item) {
      auto r = blocks::checkItemBlocks(*store_, c, *item, nullptr);
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().Code(), "block.tooDeep");
      EXPECT_EQ(r.error().ParamsMap().at("field"), R"("body")");
    } else {
      ASSERT_EQ(item.error().Code(), "block.tooDeep");
      EXPECT_EQ(item.error().ParamsMap().at("field"), R"("body")");
    }
  }
}

TEST_F(CleanBlocksTest, AGlobalBlockMayNotReachItselfThroughReferences) {
  // Block five starts empty and seven refers to it. The tree under test would put seven into five,
  // so five would contain itself by way of seven; passing g5 as the owner tells the cleaner whose
  // tree it is looking at.
  int64_t g5 = global("five", "[]");
  int64_t g7 = global("seven", "[{\"id\":\"x\",\"global\":" + std::to_string(g5) + "}]");
  const std::string via7 = "[{\"id\":\"r\",\"global\":" + std::to_string(g7) + "}]";
  auto r = blocks::CleanBlocksRaw(*store_, via7, g5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "block.globalCycle");
  EXPECT_EQ(r.error().Message(), "global block " + std::to_string(g5) + " would contain itself");
  // The shortest cycle, a block that refers to itself, is refused with the same code and carries
  // no path.
  EXPECT_EQ(clean("[{\"id\":\"r\",\"global\":" + std::to_string(g5) + "}]", g5), "block.globalCycle -");
  EXPECT_TRUE(blocks::CleanBlocksRaw(*store_, via7, 0)) << "a new block has no cycle test";
}

TEST_F(CleanBlocksTest, EntryFieldsAreCleanedOnlyWhenGivenAndNameTheirField) {
  store::Collection c;
  for (auto [name, label, type] : {std::tuple{"body", "Inhalt", "blocks"}, {"side", "", "blocks"}, {"title", "", "text"}}) {
    c.Fields.emplace_back();
    c.Fields.back().Name = name;
    c.Fields.back().Label = label;
    c.Fields.back().Type = type;
  }
  json::object data{{"body", json::parse(R"([{"id":"a","type":"card","zz":1}])")},
                    {"side", json::array{}},
                    {"title", "t"}};
  // With a null set of given names the fields are not filtered, and data is changed in place: body
  // is cleaned, the empty side becomes null, and title is left alone because its type is not
  // blocks.
  ASSERT_TRUE(blocks::checkItemBlocks(*store_, c, data, nullptr));
  EXPECT_EQ(blocks::CanonicalJSON(data), R"({"body":[{"id":"a","params":{},"type":"card"}],"side":null,"title":"t"})");

  json::object bad{{"body", json::parse(R"([{"id":"a"}])")}, {"side", json::parse(R"([{"id":"b"}])")}};
  // Both trees lack a type, but only side counts as given. The refusal must therefore name side,
  // although body comes first in the collection.
  std::set<std::string, std::less<>> given{"side"};
  auto r = blocks::checkItemBlocks(*store_, c, bad, &given);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(field "side": block 0: type missing)");
  EXPECT_EQ(r.error().ParamsMap().at("field"), R"("side")");
  EXPECT_EQ(r.error().Code(), "block.typeMissing");
}

}  // namespace
}  // namespace kr::blocks
