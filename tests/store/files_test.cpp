/*
 * Tests the folder tree and the file records of the store, including how the two are linked.
 * Helpers create folders and files through the API and hand back ids, from which each test builds
 * a small tree. The tests then move, delete or search and compare ids, so listing order is checked
 * as well. Raw SQL through Q() serves to see stored forms and to plant a damaged column.
 */
#include <gtest/gtest.h>

#include "store/files.h"
#include "store/records_library.h"
#include "support/store_fixture.h"
#include "util/fields.h"

namespace kr::store {
namespace {

class FilesTest : public StoreTest {
 protected:
  int64_t folder(const std::string& name, std::optional<int64_t> parent = std::nullopt) {
    Folder f;
    f.Name = name;
    f.ParentID = parent;
    auto r = store::CreateFolder(*store_, f);
    EXPECT_TRUE(r) << r.error().Message();
    return f.ID;
  }
  int64_t file(const std::string& name, std::optional<int64_t> folderID = std::nullopt, std::string alt = "") {
    File f;
    f.Name = name;
    // Paths must be unique while names may repeat, so a running number is added to each path.
    f.Path = "media/" + name + std::to_string(++seq_);
    f.Mime = "image/png";
    f.FolderID = folderID;
    f.Alt = std::move(alt);
    auto r = store::CreateFile(*store_, f);
    EXPECT_TRUE(r) << r.error().Message();
    return f.ID;
  }
  // Keeps the order of ListFiles, so callers can check sorting and filtering in one comparison.
  std::vector<int64_t> ids(std::optional<int64_t> folderID, bool all, std::string_view q) {
    std::vector<int64_t> out;
    auto list = store::ListFiles(*store_, folderID, all, q);
    EXPECT_TRUE(list);
    for (const auto& f : *list) out.push_back(f.ID);
    return out;
  }
  int seq_ = 0;
};

TEST_F(FilesTest, MoveFolderRefusesCycles) {
  int64_t a = folder("a"), b = folder("b", a), c = folder("c", b), other = folder("o");
  // With a above b above c, the move is refused for the folder itself, its child and its
  // grandchild; checking the direct parent alone would miss the last.
  for (int64_t target : {a, b, c}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(SameError(store::MoveFolder(*store_, a, target).error(), ErrFolderCycle));
  }
  EXPECT_TRUE(store::MoveFolder(*store_, a, 9999).error().Is(ErrNotFound));
  EXPECT_TRUE(store::MoveFolder(*store_, 9999, std::nullopt).error().Is(ErrNotFound));
  // Taking c out from under b first shows that moving b afterwards leaves c where it now is, below
  // the other folder.
  ASSERT_TRUE(store::MoveFolder(*store_, c, other));
  ASSERT_TRUE(store::MoveFolder(*store_, b, std::nullopt));
  auto list = store::ListFolders(*store_);
  ASSERT_TRUE(list);
  for (const auto& f : *list) {
    if (f.ID == b) {
      EXPECT_FALSE(f.ParentID);
    }
    if (f.ID == c) {
      EXPECT_EQ(f.ParentID, other);
    }
  }
  EXPECT_EQ(ToJSON((*list)[0]), R"({"id":)" + std::to_string(a) + R"(,"parent_id":null,"name":"a"})");
}

TEST_F(FilesTest, MoveFolderDepthBound) {
  // A chain top -> ... -> deep, where deep has `n` ancestors above it.
  auto chain = [&](int n) {
    int64_t cur = folder("top");
    for (int i = 0; i < n; ++i) cur = folder("f", cur);
    return cur;
  };
  // The bound lies between these two: a target with 200 ancestors is accepted, one with 201 is
  // refused. The refusal uses the same error as a true cycle, so ErrFolderCycle does not prove
  // that there is one.
  int64_t ok = chain(200), tooDeep = chain(201);
  int64_t moving = folder("m");
  EXPECT_TRUE(store::MoveFolder(*store_, moving, ok));
  int64_t moving2 = folder("m2");
  EXPECT_TRUE(SameError(store::MoveFolder(*store_, moving2, tooDeep).error(), ErrFolderCycle));
}

TEST_F(FilesTest, DeleteFolderKeepsFilesAtTop) {
  int64_t a = folder("a"), b = folder("b", a);
  int64_t f1 = file("one", a), f2 = file("two", b);
  // Deleting a takes the nested b with it, but no file: both files, the one in b included, stay
  // and lose their folder.
  ASSERT_TRUE(store::DeleteFolder(*store_, a));
  EXPECT_TRUE(store::ListFolders(*store_)->empty());
  EXPECT_FALSE(store::GetFile(*store_, f1)->FolderID);
  EXPECT_FALSE(store::GetFile(*store_, f2)->FolderID);
  EXPECT_TRUE(store::DeleteFolder(*store_, a).error().Is(ErrNotFound));
  EXPECT_TRUE(store::RenameFolder(*store_, a, "x").error().Is(ErrNotFound));
}

TEST_F(FilesTest, FindOrCreateFolderTopLevelOnly) {
  int64_t parent = folder("p");
  int64_t nested = folder("logos", parent);
  // A folder named "logos" exists below p and must not be taken. The first call therefore creates
  // one at the top level, and the second call finds that one.
  auto f = store::FindOrCreateFolder(*store_, "logos");
  ASSERT_TRUE(f);
  EXPECT_NE(f->ID, nested);
  EXPECT_FALSE(f->ParentID);
  auto again = store::FindOrCreateFolder(*store_, "logos");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, f->ID);
}

TEST_F(FilesTest, ListFilesFiltersAndOrder) {
  int64_t dir = folder("d");
  int64_t top1 = file("abc"), top2 = file("Other", std::nullopt, "ABC in alt");
  int64_t inDir = file("axc", dir);
  int64_t xyz = file("xyz");
  EXPECT_EQ(ids(std::nullopt, false, ""), (std::vector<int64_t>{xyz, top2, top1}));  // same second: by id
  EXPECT_EQ(ids(dir, false, ""), (std::vector<int64_t>{inDir}));
  // With the all flag set the folder argument no longer narrows the list, so all four files come
  // back.
  EXPECT_EQ(ids(dir, true, "").size(), 4u);
  // The search ignores case and covers the alt text: it finds "abc" by name and the other file by
  // its alt. In the next search the underscore matches any one character, so "a_c" also finds
  // "axc".
  EXPECT_EQ(ids(std::nullopt, true, "ABC"), (std::vector<int64_t>{top2, top1}));
  EXPECT_EQ(ids(std::nullopt, true, "a_c"), (std::vector<int64_t>{inDir, top2, top1}));
}

TEST_F(FilesTest, CreateReadUpdate) {
  File f;
  f.Name = "pic";
  f.Path = "p/pic.png";
  f.Mime = "image/png";
  f.SourceHash = "h";
  ASSERT_TRUE(store::CreateFile(*store_, f));
  EXPECT_EQ(*Q().QueryInt("SELECT variants = '[]' FROM files"), 1);
  auto got = store::GetFile(*store_, f.ID);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Variants.empty());
  std::string json = ToJSON(*got);
  EXPECT_NE(json.find(R"("folder_id":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("variants":[])"), std::string::npos) << json;
  // The source hash was set above, yet it must not appear in the JSON.
  EXPECT_EQ(json.find("source_hash"), std::string::npos) << json;

  got->Variants = {{320, 200, "p/pic-320.png"}};
  got->Size = 99;
  // UpdateFileMedia stores the variants and the size but not the name, so this change is lost and
  // "pic" is read back.
  got->Name = "ignored";
  ASSERT_TRUE(store::UpdateFileMedia(*store_, *got));
  got = store::FileByPath(*store_, "p/pic.png");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "pic");
  EXPECT_EQ(got->Size, 99);
  ASSERT_EQ(got->Variants.size(), 1u);
  EXPECT_EQ(got->Variants[0].Width, 320);
  // The path of a variant is part of its file's record and does not find a file by itself.
  EXPECT_TRUE(store::FileByPath(*store_, "p/pic-320.png").error().Is(ErrNotFound));

  int64_t dir = folder("d");
  ASSERT_TRUE(store::UpdateFileMeta(*store_, f.ID, "n", "alt", dir));
  EXPECT_EQ(store::GetFile(*store_, f.ID)->FolderID, dir);
  EXPECT_FALSE(store::UpdateFileMeta(*store_, f.ID, "n", "alt", 777));  // foreign key
  ASSERT_TRUE(store::SetFilePrivate(*store_, f.ID, true));
  EXPECT_EQ(*store::PrivateFilePaths(*store_), std::vector<std::string>{"p/pic.png"});
  // Variants that do not parse read as an empty list, and the file itself stays readable.
  ASSERT_TRUE(Q().Exec("UPDATE files SET variants = 'x'"));
  EXPECT_TRUE(store::GetFile(*store_, f.ID)->Variants.empty());

  // The copy carries the path already stored, which makes the create fail as a unique violation.
  File dup = f;
  auto r = store::CreateFile(*store_, dup);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsUniqueViolation(r.error()));
  ASSERT_TRUE(store::DeleteFile(*store_, f.ID));
  // The file is gone, so each of the four writes matches no row and has to answer ErrNotFound.
  for (auto e : {store::DeleteFile(*store_, f.ID), store::SetFilePrivate(*store_, f.ID, false),
                 store::UpdateFileMeta(*store_, f.ID, "", "", std::nullopt), store::UpdateFileMedia(*store_, f)})
    EXPECT_TRUE(e.error().Is(ErrNotFound));
}

}  // namespace
}  // namespace kr::store
