// The site-wide walks: restricted slots an update would break, the files
// block parameters name, and the display title of entries.
#include <boost/json/parse.hpp>

#include "blocks_fixture.h"
#include "blocks/block_walks.h"

namespace kr::blocks {
namespace {

namespace json = boost::json;

class BlockWalksTest : public BlocksStoreTest {
 protected:
  void SetUp() override {
    BlocksStoreTest::SetUp();
    standardTypes();
  }
  // A block that refers to global block g: ref(5) gives {"id":"r5","global":5}.
  static std::string ref(int64_t g) { return R"({"id":"r)" + std::to_string(g) + R"(","global":)" + std::to_string(g) + "}"; }
  // The same reference placed in a hero's main slot, which takes a card but not a hero or a box.
  static std::string inMain(int64_t g) { return R"([{"id":"h","type":"hero","slots":{"main":[)" + ref(g) + "]}}]"; }
  int64_t broken(int64_t g, const std::string& tree) {
    auto n = blocks::globalNowNotAllowed(*store_, g, json::parse(tree).as_array());
    EXPECT_TRUE(n) << n.error().Message();
    // A failed call gives -1, which can't be mistaken for a count.
    return n ? *n : -1;
  }
};

TEST_F(BlockWalksTest, UpdatesCountTheRestrictedReferencesTheyWouldBreak) {
  const std::string cards = R"([{"id":"c","type":"card"}])", withHero = R"([{"id":"c","type":"card"},{"id":"x","type":"hero"}])";
  const int64_t g = global("g", cards);
  global("direct", inMain(g));
  // This slot takes a hero as well, so the reference in it stays valid and only "direct" is
  // counted below.
  global("free slot", R"([{"id":"b","type":"box","slots":{"in":[)" + ref(g) + "]}}]");
  EXPECT_EQ(broken(g, withHero), 1);
  EXPECT_EQ(broken(g, cards), 0);

  // From here g reaches a main slot in two ways, directly and through h, so a hero in g breaks two
  // references instead of one.
  const int64_t h = global("h", "[" + ref(g) + "]");
  global("through h", inMain(h));
  EXPECT_EQ(broken(g, withHero), 2);

  // This block holds a hero already, so the slot that refers to it is broken before any update.
  // Changing it to a box, which main refuses too, breaks nothing new, hence 0.
  const int64_t bad = global("bad today", R"([{"id":"x","type":"hero"}])");
  global("already broken", inMain(bad));
  EXPECT_EQ(broken(bad, R"([{"id":"y","type":"box"}])"), 0);
  // A hero at the top of h breaks the slot that holds h; the reference to a
  // block that is bad today, inside the new tree itself, is not counted.
  EXPECT_EQ(broken(h, inMain(bad)), 1);
  EXPECT_EQ(broken(g, R"([{"id":"z","type":"hero","slots":{"main":[)" + ref(bad) + "]}}]"), 2);
}

TEST_F(BlockWalksTest, FilesNamedByParametersAndOverridesAreCollected) {
  const int64_t g = global("g", R"([{"id":"c1","type":"card"}])");
  global("user", R"([{"id":"a","type":"card","params":{"file":42}},{"id":"b","type":"card","params":{"file":"abc"}},)"
                 R"({"id":"h","type":"hero","params":{"img":"44"},"slots":{"main":[{"id":"r","global":)" +
                     std::to_string(g) + R"(,"overrides":{"c1":{"file":43},"zz":{"file":45}}}]}}])");
  // Of the five file values three count: 42 as a number, 44 as text, and 43 from the override of
  // c1, a block that g has. "abc" is no id, and 45 belongs to zz, which g does not contain.
  std::set<int64_t> ids;
  ASSERT_TRUE(blocks::blockFileIDs(*store_, ids));
  EXPECT_EQ(ids, (std::set<int64_t>{42, 43, 44}));
}

TEST_F(BlockWalksTest, UsageLeavesOutABlocksOwnReference) {
  const int64_t g = global("g", "[]");
  // The only reference to g is now the one in its own tree, so the usage list must come back
  // empty.
  setGlobal(g, "[" + ref(g) + "]");
  auto used = blocks::globalUsage(*store_, g);
  ASSERT_TRUE(used);
  EXPECT_TRUE(used->empty());
}

TEST(ItemTitle, PrefersTitleKeysThenTextFieldsThenTheID) {
  store::Collection c;
  c.Fields.resize(2);
  c.Fields[0].Name = "n";
  c.Fields[0].Type = "number";
  c.Fields[1].Name = "head";
  c.Fields[1].Type = "text";
  struct Case {
    const char* data;
    const char* want;
  };
  // An empty title gives way to the name. A title that is a number is passed over, and so is the
  // number field n although it holds text, which leaves head. Empty text doesn't count either, so
  // the fourth case ends at the id.
  const Case cases[] = {
      {R"({"title":"","name":"Alpha"})", "Alpha"},
      {R"({"titel":"Titel"})", "Titel"},
      {R"({"title":5,"n":"x","head":"Head"})", "Head"},
      {R"({"head":""})", "#7"},
      {"not json", "#7"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.data);
    store::Item it;
    it.ID = 7;
    it.Data = k.data;
    EXPECT_EQ(blocks::itemTitle(c, it), k.want);
  }
}

}  // namespace
}  // namespace kr::blocks
