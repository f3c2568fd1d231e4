// The usage lookup, the cleanup and the guarded deletion over one small
// site whose files are shown in every way the scans know.
#include <gtest/gtest.h>

#include <map>

#include "store/files.h"
#include "store/trash.h"
#include "medialib/medialib_family.h"

namespace kr::medialib {
namespace {

// The tests share the one site that SetUp builds. The counts, ids and byte sums they expect follow
// from its rows, so a change to a file name, a page count or the order of the inserts changes
// expected values further down.
class MediaUsageTest : public FilesFamilyTest {
 protected:
  // Makes the store row alone and writes no image bytes. The size is 1000 plus the length of the
  // name, so "spare" has 1005 bytes, the sum the cleanup tests expect. The path follows a fixed
  // pattern because the pages and the stylesheet in SetUp spell it out by hand.
  int64_t addFile(const std::string& name) {
    store::File f;
    f.Name = name + ".jpg";
    f.Path = "2026/01/" + name + "-0badc0de.jpg";
    f.Mime = "image/jpeg";
    f.Size = 1000 + static_cast<int64_t>(name.size());
    auto r = store::CreateFile(*store_, f);
    EXPECT_TRUE(r) << r.error().Message();
    return f.ID;
  }
  static std::string sid(int64_t id) { return std::to_string(id); }

  // pageFile on twelve pages (one through a variant's URL), entryNum and
  // entryText in an entry's image field, blockFile in a page's block,
  // globalFile in a global block, callFile through image(N) in a snippet;
  // usedAsset named by asset_url(N), spare and spareAsset used by nothing
  // (spareAsset names spare, which does not count while it is unused).
  void SetUp() override {
    FilesFamilyTest::SetUp();
    pageFile = addFile("page");
    entryNum = addFile("num");
    entryText = addFile("text");
    blockFile = addFile("block");
    globalFile = addFile("global");
    callFile = addFile("call");
    spare = addFile("spare");
    // The ids are set here rather than assigned, since asset_url(7) in a page and id 8 in the
    // expected cleanup answer name them literally.
    exec("INSERT INTO assets (id, name, kind, content, created_at, updated_at) VALUES "
         "(7, 'used.css', 'css', 'body{}', 1, 1), (8, 'spare.css', 'css', 'a{background:url(/media/2026/01/"
         "spare-0badc0de.jpg)}', 1, 1)");
    usedAsset = 7;
    spareAsset = 8;

    const int64_t root = site();
    // Twelve pages are two more than a lookup lists for one file, so pageFile shows both the cut
    // at ten references and the remainder of 2.
    for (int i = 0; i < 12; ++i) {
      std::string url = i == 0 ? "/media/2026/01/page-0badc0de-320w.jpg" : "/media/2026/01/page-0badc0de.jpg";
      // The src attribute takes single quotes so that the HTML fits into the JSON string without
      // escapes.
      pages.push_back(page(root, "p" + std::to_string(i), R"(,"html":"<img src=')" + url + R"('>")"));
    }
    blockPage = page(root, "blocks", R"(,"head":"{{ asset_url(7) }}")");
    // The schema gives hero's img parameter the type image, which makes a number stored under it
    // in a block a file id. hero goes in before gallery, so gallery gets id 2, which the usage
    // test expects.
    exec("INSERT INTO snippets (name, content, schema, created_at, updated_at) VALUES ('hero', '', "
         "'{\"block\":true,\"params\":[{\"name\":\"img\",\"label\":\"Img\",\"type\":\"image\"}]}', 1, 1), "
         "('gallery', '{{ image(" + sid(callFile) + ") }}', '', 1, 1)");
    exec("UPDATE pages SET blocks = '[{\"id\":\"b1\",\"type\":\"hero\",\"params\":{\"img\":" + sid(blockFile) +
         "}}]' WHERE id = " + sid(blockPage));
    // The id is stored here as text with a space on each side, where the page's block holds a bare
    // number; both must count as a use.
    exec("INSERT INTO global_blocks (id, name, blocks, created_at, updated_at) VALUES (3, 'Footer', "
         "'[{\"id\":\"g1\",\"type\":\"hero\",\"params\":{\"img\":\" " + sid(globalFile) + " \"}}]', 1, 1)");
    exec("INSERT INTO collections (id, slug, name, fields, created_at, updated_at) VALUES (5, 'news', 'News', "
         "'[{\"name\":\"title\",\"label\":\"T\",\"type\":\"text\"},{\"name\":\"pic\",\"label\":\"P\",\"type\":"
         "\"image\"}]', 1, 1)");
    // Entry 21 holds the file id as a number, entry 22 as a string. Entry 22 has no title, so the
    // lookup must name it "#22".
    exec("INSERT INTO collection_items (id, collection_id, data, created_at, updated_at) VALUES "
         "(21, 5, '{\"title\":\"Numbered\",\"pic\":" + sid(entryNum) + "}', 1, 1), "
         "(22, 5, '{\"pic\":\"" + sid(entryText) + "\"}', 1, 1)");
  }

  std::vector<int64_t> allFiles() const {
    return {pageFile, entryNum, entryText, blockFile, globalFile, callFile, spare};
  }
  // An empty list gives "[]", and repeated ids are kept, which the limit and cleanup tests rely
  // on.
  std::string idList(const std::vector<int64_t>& ids) {
    std::string s;
    for (int64_t id : ids) s += (s.empty() ? "" : ",") + sid(id);
    return "[" + s + "]";
  }

  int64_t pageFile, entryNum, entryText, blockFile, globalFile, callFile, spare, usedAsset, spareAsset;
  int64_t blockPage = 0;
  std::vector<int64_t> pages;
};

TEST_F(MediaUsageTest, UsageAndCleanupGiveOneAnswerForEveryFile) {
  Answer clean = call("GET", "/api/v1/cleanup");
  ASSERT_EQ(clean.status, 200) << clean.body;
  auto doc = JSONDoc::Parse(clean.body);
  ASSERT_TRUE(doc);
  std::set<int64_t> listed;
  for (size_t i = 0; i < doc->Root().Find("files")->Size(); ++i)
    listed.insert(doc->Root().Find("files")->Item(i).Find("id")->AsInt());
  EXPECT_EQ(listed, std::set<int64_t>{spare});
  EXPECT_EQ(doc->Root().Find("assets")->Text(),
            R"([{"id":8,"name":"spare.css","kind":"css","size":)" +
                std::to_string(std::string("a{background:url(/media/2026/01/spare-0badc0de.jpg)}").size()) +
                R"(,"imported":false}])");
  // The 1000 base bytes plus the five letters of "spare"; the unused stylesheet's size is not in
  // this sum.
  EXPECT_EQ(doc->Root().Find("files_bytes")->AsInt(), 1005);

  Answer usage = call("POST", "/api/v1/files/usage", R"({"ids":)" + idList(allFiles()) + "}");
  ASSERT_EQ(usage.status, 200) << usage.body;
  auto u = JSONDoc::Parse(usage.body);
  ASSERT_TRUE(u);
  JSONView all = *u->Root().Find("usage");
  struct Want {
    int64_t id;
    std::string refs;  // the refs array as JSON, or "" to check only the count
    int64_t count, more;
  } want[] = {
      {pageFile, "", 10, 2},
      {entryNum, R"([{"kind":"item","id":21,"title":"Numbered","collection":"news"}])", 1, 0},
      {entryText, R"([{"kind":"item","id":22,"title":"#22","collection":"news"}])", 1, 0},
      {blockFile, R"([{"kind":"page","id":)" + sid(blockPage) + R"(,"title":"blocks","path":"/blocks"}])", 1, 0},
      {globalFile, R"([{"kind":"global","id":3,"title":"Footer"}])", 1, 0},
      {callFile, R"([{"kind":"snippet","id":2,"title":"gallery"}])", 1, 0},
      {spare, "[]", 0, 0},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    auto one = all.Find(sid(w.id));
    ASSERT_TRUE(one);
    // Ties the two answers together: a file is used exactly when the cleanup did not list it.
    EXPECT_EQ(one->Find("used")->AsBool(), !listed.contains(w.id));
    EXPECT_EQ(one->Find("refs")->Size(), size_t(w.count));
    if (!w.refs.empty()) {
      EXPECT_EQ(one->Find("refs")->Text(), w.refs);
    }
    EXPECT_EQ(one->Find("more")->AsInt(), w.more);
  }
  // The first page uses the file through its 320w variant, so finding it here proves that a
  // variant's URL counts for the original file.
  EXPECT_EQ(all.Find(sid(pageFile))->Find("refs")->Item(0).Find("id")->AsInt(), pages[0]);
}

TEST_F(MediaUsageTest, LookupLimitsAndGuardedDeletion) {
  // The limit counts ids as sent, before duplicates are merged: these 201 entries name just two
  // different files and are still refused. With the last one removed, 200 copies pass and give a
  // single member in the answer.
  std::vector<int64_t> many(200, spare);
  many.push_back(424242);
  EXPECT_EQ(call("POST", "/api/v1/files/usage", R"({"ids":)" + idList(many) + "}").code(), "file.tooManyIDs");
  many.pop_back();
  Answer ok = call("POST", "/api/v1/files/usage", R"({"ids":)" + idList(many) + "}");
  EXPECT_EQ(ok.body, R"({"usage":{")" + sid(spare) + R"(":{"used":false,"refs":[],"more":0}}})" "\n");
  // An unknown id is left out of the answer instead of being reported as unused or failing the
  // request.
  EXPECT_EQ(call("POST", "/api/v1/files/usage", R"({"ids":[424242]})").body, "{\"usage\":{}}\n");
  EXPECT_EQ(call("POST", "/api/v1/files/usage", R"({"ids":)").code(), "common.invalidJSON");
  // A request whose client went away stops between passes.
  Context gone = Context::Background().WithCancel();
  // Cancelled before the request is served, so the outcome does not depend on timing.
  gone.Cancel();
  Answer stopped = serveBody("POST", "/api/v1/files/usage", R"({"ids":[1]})", {bearer(writeToken_)}, gone);
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(stopped.code(), "common.canceled");

  Answer refused = call("DELETE", "/api/v1/files/" + sid(pageFile) + "?if_unused=1");
  EXPECT_EQ(refused.status, 409);
  auto doc = JSONDoc::Parse(refused.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Root().Find("code")->AsString(), "file.inUse");
  EXPECT_EQ(doc->Root().Find("refs")->Size(), 10u);
  EXPECT_EQ(doc->Root().Find("more")->AsInt(), 2);
  // The refusal must leave the row in place, and the last deletion below needs it.
  EXPECT_TRUE(store::GetFile(*store_, pageFile));
  EXPECT_EQ(call("DELETE", "/api/v1/files/" + sid(spare) + "?if_unused=1").status, 204);
  EXPECT_EQ(call("DELETE", "/api/v1/files/424242?if_unused=1").status, 404);
  // Without if_unused the same file goes, although twelve pages still show it.
  EXPECT_EQ(call("DELETE", "/api/v1/files/" + sid(pageFile)).status, 204);
}

TEST_F(MediaUsageTest, CleanupMovesExactlyTheUnusedIntoTheTrash) {
  // Drops what SetUp announced, so that the events compared below come from the cleanup alone.
  clearEvents();
  std::vector<int64_t> files = allFiles();
  // spare is now in the list twice. The second mention must count as skipped, not move the file
  // again or add its bytes twice.
  files.push_back(spare);
  Answer a = call("POST", "/api/v1/cleanup", R"({"files":)" + idList(files) + R"(,"assets":[7,8,99]})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Of 11 ids sent, 2 are moved and 9 skipped: the six used files, the repeated spare, asset 7,
  // which is in use, and asset 99, which does not exist. That is 8 - 1 + 2 in the expression.
  EXPECT_EQ(a.body, R"({"files":1,"assets":1,"bytes":1005,"skipped":)" + std::to_string(files.size() - 1 + 2) + "}\n");
  EXPECT_EQ(announced(), (std::vector<std::string>{"content.changed asset deleted", "content.changed file deleted"}));
  EXPECT_FALSE(store::GetFile(*store_, spare));
  EXPECT_TRUE(store::GetFile(*store_, pageFile));
  auto trash = store::ListTrash(*store_);
  ASSERT_TRUE(trash);
  // A multiset, so that a second trash entry for the same file would show.
  std::multiset<std::string> kinds;
  for (const auto& e : *trash) kinds.insert(e.Kind);
  EXPECT_EQ(kinds, (std::multiset<std::string>{"asset", "file"}));
  EXPECT_EQ(get("/api/v1/cleanup"), "{\"files\":[],\"assets\":[],\"files_bytes\":0}\n");
  clearEvents();
  // A body without lists is a valid request that moves nothing, and it must not announce a change
  // either.
  EXPECT_EQ(call("POST", "/api/v1/cleanup", "{}").body, "{\"files\":0,\"assets\":0,\"bytes\":0,\"skipped\":0}\n");
  EXPECT_TRUE(announced().empty());
}

}  // namespace
}  // namespace kr::medialib
