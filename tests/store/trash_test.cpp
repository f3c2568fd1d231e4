/*
 * Runs objects through the trash: their rows are snapshotted into an entry, the entry is stored,
 * the object is deleted, the store is changed meanwhile and the entry is restored. The snapshot
 * reads live rows, so it has to come before the delete. The expectations cover what a restore
 * brings back, what it changes and reports in Notes, and what it refuses with an error of its own.
 * A successful restore uses up its entry, while a refused one leaves it for another try, which
 * several tests rely on.
 */
#include <gtest/gtest.h>

#include "store/assets.h"
#include "store/blocks.h"
#include "store/collections.h"
#include "store/files.h"
#include "store/flownodes.h"
#include "store/imports.h"
#include "store/languages.h"
#include "store/pages.h"
#include "store/pens.h"
#include "store/records_accounts.h"
#include "store/records_content.h"
#include "store/records_library.h"
#include "store/records_material.h"
#include "store/redirects.h"
#include "store/revisions.h"
#include "store/sites.h"
#include "store/snippets.h"
#include "store/sources.h"
#include "store/trash.h"
#include "store/workflows.h"
#include "support/store_fixture.h"
#include "util/fields.h"

namespace kr::store {
namespace {

// The helpers that return a value check with EXPECT, because ASSERT can only be used in functions
// returning void. A failed setup is therefore reported and the test runs on.
class TrashTest : public StoreTest {
 protected:
  Page site(const std::string& title, const std::string& domains) {
    auto p = store::CreateSite(*store_, title, domains);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : Page{};
  }
  // CreatePage writes the new id into p, so the id is read from there and not from the result.
  int64_t page(int64_t parent, const std::string& slug) {
    Page p;
    p.ParentID = parent;
    p.Slug = slug;
    p.Title = slug;
    auto r = store::CreatePage(*store_, p);
    EXPECT_TRUE(r) << r.error().Message();
    return p.ID;
  }
  // A page under a chosen id: new pages never get a used id, but a bundle
  // import brings rows with the ids of the instance that wrote it.
  void pageUnder(int64_t id, int64_t parent, const std::string& slug) {
    EXPECT_TRUE(Q().Exec("INSERT INTO pages (id, parent_id, slug, title, created_at, updated_at) VALUES (?, ?, ?, ?, 0, 0)",
                         {id, parent, slug, slug}));
  }
  int64_t asset(const std::string& name) {
    Asset a;
    a.Name = name;
    a.Kind = "css";
    EXPECT_TRUE(store::CreateAsset(*store_, a));
    return a.ID;
  }
  // Snapshots, stores and deletes the object the way the delete paths do.
  TrashEntry trash(std::string_view kind, int64_t id, const std::function<Result<void>()>& del) {
    // The snapshot must be taken while the rows still exist. AddTrash then fills in the entry's
    // ID, which the returned copy carries for the later RestoreTrash.
    auto e = store::SnapshotForTrash(*store_, kind, id);
    EXPECT_TRUE(e) << e.error().Message();
    if (!e) return {};
    e->Author = "ann";
    EXPECT_TRUE(store::AddTrash(*store_, *e));
    auto r = del();
    EXPECT_TRUE(r) << r.error().Message();
    // Without this the revisions of the deleted object would stay in the table, and the tests
    // could not tell restored ones from leftovers.
    EXPECT_TRUE(store::PruneRevisions(*store_));  // as the server does after a delete
    return *e;
  }
  // A table name cannot be bound as a parameter, so it is joined into the SQL; callers pass
  // literals.
  int64_t count(std::string_view table) { return *Q().QueryInt("SELECT COUNT(*) FROM " + std::string(table)); }
  // The callback runs only for a row that was found, so an unknown id gives an empty string.
  std::string slugOf(int64_t id) {
    std::string s;
    (void)Q().QueryRow("SELECT slug FROM pages WHERE id = ?", {id}, [&](const Row& r) { s = r.Text(0); });
    return s;
  }
};

TEST_F(TrashTest, PageSubtreeCaptureAndRestoreWithNewIds) {
  Page root = site("Site", "example.test");
  int64_t about = page(root.ID, "about"), team = page(about, "team"), deep = page(team, "deep");
  int64_t css = asset("main");
  ASSERT_TRUE(store::SetPageAssets(*store_, team, {PageAsset{css, true, "", ""}}));
  ASSERT_TRUE(store::SaveRevision(*store_, "page", team, "ann", true));
  // The title changes between the two saves, so the revisions differ and the restored page can be
  // recognized by "Team 2".
  ASSERT_TRUE(Q().Exec("UPDATE pages SET title = 'Team 2' WHERE id = ?", {team}));
  ASSERT_TRUE(store::SaveRevision(*store_, "page", team, "bob", true));

  TrashEntry e = trash("page", about, [&] { return store::DeletePage(*store_, about); });
  EXPECT_EQ(e.Title, "about (/about)");
  // The count includes the deleted page itself: about, team and deep make 3.
  EXPECT_EQ(e.Info, R"({"pages":3})");
  // Parents are captured before their children. In that order a restore knows a parent's new id by
  // the time it inserts the child.
  ASSERT_EQ(e.rows("pages").size(), 3u);
  EXPECT_EQ(e.rows("pages")[0].at("id").i, about);
  EXPECT_EQ(e.rows("pages")[1].at("id").i, team);
  EXPECT_EQ(e.rows("pages")[2].at("id").i, deep);
  EXPECT_EQ(e.rows("page_assets").size(), 1u);
  EXPECT_EQ(e.rows("revisions").size(), 2u);
  // Asking for a table the entry has no rows of gives an empty list, not an error.
  EXPECT_TRUE(e.rows("redirects").empty());
  EXPECT_EQ(count("revisions"), 0);

  // Pages holding two of the old ids, and the slug, meanwhile.
  pageUnder(about, root.ID, "about");
  // With about and about-2 both in use, the restored page has to become about-3. The old id of
  // deep stays free, which tests that ids are replaced one by one and not for the whole subtree.
  pageUnder(team, root.ID, "about-2");

  auto listed = store::ListTrash(*store_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The list leaves out the captured rows; GetTrash and RestoreTrash work with the full entry.
  EXPECT_TRUE((*listed)[0].Tables.empty());
  EXPECT_EQ((*listed)[0].ExpiresAt, (*listed)[0].DeletedAt + 2592000);
  // Info is already JSON text and must be embedded as an object, not quoted again as a string.
  EXPECT_NE(ToJSON((*listed)[0]).find(R"("info":{"pages":3})"), std::string::npos);

  auto res = store::RestoreTrash(*store_, e.ID);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Notes, (std::vector<std::string>{"slug_changed", "new_id"}));
  EXPECT_NE(res->ID, about);
  // The path in the title is the one after the rename, while the page's own title stays "about".
  EXPECT_EQ(res->Title, "about (/about-3)");
  EXPECT_EQ(res->RootID, root.ID);
  ASSERT_EQ(res->Pages.size(), 3u);
  EXPECT_EQ(res->Pages[0], res->ID);
  EXPECT_EQ(slugOf(res->ID), "about-3");
  // Children kept their structure under the new ids.
  auto restoredTeam = store::FindChildPage(*store_, res->ID, "team");
  ASSERT_TRUE(restoredTeam);
  EXPECT_EQ(restoredTeam->Title, "Team 2");
  auto restoredDeep = store::FindChildPage(*store_, restoredTeam->ID, "deep");
  ASSERT_TRUE(restoredDeep);
  // Pages keeps the captured order, top page first, but with the ids after the restore.
  EXPECT_EQ(res->Pages, (std::vector<int64_t>{res->ID, restoredTeam->ID, restoredDeep->ID}));
  EXPECT_NE(restoredTeam->ID, team);  // taken by about-2
  EXPECT_EQ(restoredDeep->ID, deep) << "a free id is kept";
  // The asset link and the revisions were captured under the old id of team. They have to follow
  // the page to its new id, or they would end up at about-2.
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM page_assets WHERE page_id = ?", {restoredTeam->ID}), 1);
  auto revs = store::ListRevisions(*store_, "page", restoredTeam->ID);
  ASSERT_TRUE(revs);
  EXPECT_EQ(revs->size(), 2u);
  EXPECT_TRUE(store::ListTrash(*store_)->empty());
  // The first restore removed the entry, so the same deletion cannot be restored twice.
  EXPECT_TRUE(store::RestoreTrash(*store_, e.ID).error().Is(ErrNotFound));
  auto json = ToJSON(*res);
  // Pages is there for C++ callers only and is kept out of the JSON.
  EXPECT_EQ(json.find("pages"), std::string::npos) << json;
}

TEST_F(TrashTest, MovedIdRemapsRevisionsAndChildren) {
  Page root = site("Site", "");
  int64_t a = page(root.ID, "a"), child = page(a, "c");
  ASSERT_TRUE(store::SaveRevision(*store_, "page", a, "ann", true));
  TrashEntry e = trash("page", a, [&] { return store::DeletePage(*store_, a); });
  // Both old ids are held by other pages.
  pageUnder(a, root.ID, "x");
  pageUnder(child, root.ID, "y");
  auto res = store::RestoreTrash(*store_, e.ID);
  ASSERT_TRUE(res) << res.error().Message();
  // The slug "a" is still free, so only the ids change, and one note covers both pages.
  EXPECT_EQ(res->Notes, std::vector<std::string>{"new_id"});
  ASSERT_EQ(res->Pages.size(), 2u);
  // The old id of a now belongs to x. A child inserted with its captured parent_id would hang
  // below x without any error.
  EXPECT_EQ(*Q().QueryInt("SELECT parent_id FROM pages WHERE id = ?", {res->Pages[1]}), res->Pages[0]);
  EXPECT_EQ(store::ListRevisions(*store_, "page", res->ID)->size(), 1u);
  // For the same reason x must not inherit the revision saved for a.
  EXPECT_TRUE(store::ListRevisions(*store_, "page", a)->empty());
}

TEST_F(TrashTest, ParentDeletedLaterMustComeBackFirst) {
  Page root = site("Site", "");
  int64_t parent = page(root.ID, "p"), child = page(parent, "c");
  // The child goes first, so the parent's entry does not contain it and the two entries depend on
  // each other only through parent_id.
  TrashEntry childEntry = trash("page", child, [&] { return store::DeletePage(*store_, child); });
  TrashEntry parentEntry = trash("page", parent, [&] { return store::DeletePage(*store_, parent); });
  auto r = store::RestoreTrash(*store_, childEntry.ID);
  ASSERT_FALSE(r);
  EXPECT_TRUE(SameError(r.error(), ErrTrashParentMissing));
  EXPECT_EQ(r.error().Code(), "trash.parentMissing");
  // The parent gets its old id back, so the parent_id captured with the child points to a page
  // again.
  ASSERT_TRUE(store::RestoreTrash(*store_, parentEntry.ID));
  auto res = store::RestoreTrash(*store_, childEntry.ID);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Notes.empty());
  EXPECT_EQ(res->ID, child);
  // No notes are written as an empty array, so a reader of the JSON finds a list in both cases.
  EXPECT_NE(ToJSON(*res).find(R"("notes":[])"), std::string::npos);
}

TEST_F(TrashTest, WebsiteRootTakesItsWebsiteAlong) {
  Page keep = site("Keep", "keep.test");
  ASSERT_TRUE(store::SetDefaultSite(*store_, keep.ID));
  Page gone = site("Gone", "gone.test\nalso.test");
  // One statement sets the flag on gone and clears it on every other page, so the snapshot
  // captures the default website.
  ASSERT_TRUE(Q().Exec("UPDATE pages SET default_site = CASE WHEN id = ? THEN 1 ELSE 0 END", {gone.ID}));
  page(gone.ID, "sub");
  Redirect rd;
  rd.RootID = gone.ID;
  rd.Source = "/old";
  rd.Target = "/sub";
  ASSERT_TRUE(store::CreateRedirect(*store_, rd));
  ImportProfile prof;
  prof.RootID = gone.ID;
  prof.Base = "https://origin.test";
  ASSERT_TRUE(store::SaveImportProfile(*store_, prof));

  TrashEntry e = trash("page", gone.ID, [&] { return store::DeletePage(*store_, gone.ID); });
  // The two pages are the root and sub. The site mark appears because the deleted page is a
  // website root.
  EXPECT_EQ(e.Info, R"({"pages":2,"site":true})");
  EXPECT_EQ(e.rows("redirects").size(), 1u);
  EXPECT_EQ(e.rows("import_profiles").size(), 1u);
  // Meanwhile another website is the default and owns one of the domains.
  ASSERT_TRUE(store::SetDefaultSite(*store_, keep.ID));
  // The capitals are deliberate: ALSO.test must collide with the captured also.test, so domains
  // are compared without regard to case.
  ASSERT_TRUE(Q().Exec("UPDATE pages SET domains = 'keep.test\nALSO.test' WHERE id = ?", {keep.ID}));

  auto res = store::RestoreTrash(*store_, e.ID);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Notes, std::vector<std::string>{"domains_cleared"});
  EXPECT_EQ(res->ID, gone.ID);
  auto got = store::GetPage(*store_, gone.ID);
  ASSERT_TRUE(got);
  // One taken domain empties the whole list, although gone.test was still free.
  EXPECT_EQ(got->Domains, "");
  // The captured default flag is dropped because keep holds it now. No note reports this;
  // domains_cleared is the only one.
  EXPECT_FALSE(got->DefaultSite);
  EXPECT_EQ(store::ListRedirects(*store_, gone.ID)->size(), 1u);
  EXPECT_TRUE(store::GetImportProfile(*store_, gone.ID, "https://origin.test"));
}

TEST_F(TrashTest, UnknownColumnIsRefusedAndChangesNothing) {
  Page root = site("Site", "");
  int64_t a = page(root.ID, "a");
  TrashEntry e = trash("page", a, [&] { return store::DeletePage(*store_, a); });
  const int64_t pagesBefore = count("pages");
  // Column names become part of the SQL text and cannot be bound like values. A plain unknown name
  // and one that carries SQL must therefore both be turned away by the same check.
  for (std::string bad : {std::string("nope"), std::string(R"(slug") VALUES ('x'); DROP TABLE pages; --)")}) {
    SCOPED_TRACE(bad);
    // Apart from the added column the copy is a valid entry, so the refusal can only come from
    // that column.
    TrashEntry forged = e;
    forged.ID = 0;
    forged.Tables[0].Rows[0][bad] = TrashValue::Text("x");
    ASSERT_TRUE(store::AddTrash(*store_, forged));
    auto r = store::RestoreTrash(*store_, forged.ID);
    ASSERT_FALSE(r);
    EXPECT_TRUE(SameError(r.error(), ErrTrashUnknownColumn));
    EXPECT_EQ(r.error().Code(), "trash.unknownColumn");
    EXPECT_EQ(count("pages"), pagesBefore);
    // A refused restore leaves the entry in the trash.
    EXPECT_TRUE(store::GetTrash(*store_, forged.ID));
  }
  // A bad column in a later table still undoes the rows inserted before it.
  TrashEntry late = e;
  late.Tables.push_back({"revisions", {{{"id", TrashValue::Int(1)}, {"bogus", TrashValue::Int(1)}}}});
  ASSERT_TRUE(store::AddTrash(*store_, late));
  EXPECT_TRUE(SameError(store::RestoreTrash(*store_, late.ID).error(), ErrTrashUnknownColumn));
  // The pages rows of this entry are valid, so the unchanged count shows that the restore runs as
  // a single transaction.
  EXPECT_EQ(count("pages"), pagesBefore);
  // Tables outside the entry's kind are never written.
  TrashEntry foreign = e;
  foreign.Tables.push_back({"users", {{{"id", TrashValue::Int(5)}, {"username", TrashValue::Text("evil")}}}});
  ASSERT_TRUE(store::AddTrash(*store_, foreign));
  // A foreign table is skipped and the restore succeeds, whereas an unknown column refuses the
  // entry. The page can come back here because every earlier attempt was undone.
  ASSERT_TRUE(store::RestoreTrash(*store_, foreign.ID));
  EXPECT_EQ(count("users"), 0);
}

TEST_F(TrashTest, NumbersKeepTheirStorageClass) {
  Collection c;
  c.Slug = "n";
  c.Name = "N";
  ASSERT_TRUE(store::CreateCollection(*store_, c));
  Item it;
  it.CollectionID = c.ID;
  it.Data = R"({"v":1})";
  ASSERT_TRUE(store::CreateItem(*store_, it));
  // This is 2^53 + 1. Passing through a double would turn it into 9007199254740992, so a detour
  // through floating point shows in the last digit.
  const int64_t big = 9007199254740993;  // not representable as a double
  // The text '007' looks like a number; a conversion on the way would bring it back as 7.
  ASSERT_TRUE(Q().Exec("UPDATE collection_items SET publish_at = ?, data = '007' WHERE id = ?", {big, it.ID}));
  TrashEntry e = trash("item", it.ID, [&] { return store::DeleteItem(*store_, c.ID, it.ID); });
  // A real captured from a column without integer affinity stays a real.
  TrashEntry withReal = e;
  withReal.ID = 0;
  // The table "x" serves only the round trip through the stored entry, which is read back and
  // never restored.
  withReal.Tables.push_back({"x", {{{"r", TrashValue::Real(3.0)}, {"f", TrashValue::Real(0.1)}}}});
  ASSERT_TRUE(store::AddTrash(*store_, withReal));
  auto back = store::GetTrash(*store_, withReal.ID);
  ASSERT_TRUE(back);
  const auto& reals = back->rows("x")[0];
  // 3.0 is the telling case: written as a bare 3 it would be read back as an integer. 0.1 checks
  // that no digits are lost.
  EXPECT_EQ(reals.at("r").type, TrashValue::Type::Real);
  EXPECT_EQ(reals.at("r").d, 3.0);
  EXPECT_EQ(reals.at("f").d, 0.1);
  const auto& row = back->rows("collection_items")[0];
  EXPECT_EQ(row.at("publish_at").type, TrashValue::Type::Int);
  EXPECT_EQ(row.at("publish_at").i, big);
  EXPECT_EQ(row.at("data").type, TrashValue::Type::Text);

  auto res = store::RestoreTrash(*store_, e.ID);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(*Q().QueryInt("SELECT publish_at FROM collection_items WHERE id = ?", {res->ID}), big);
  // Both the type and the characters are compared inside SQL, before any conversion by the reading
  // code could hide a difference.
  EXPECT_EQ(*Q().QueryInt("SELECT typeof(data) = 'text' AND data = '007' FROM "
                          "collection_items WHERE id = ?",
                          {res->ID}),
            1);
}

TEST_F(TrashTest, EntriesAndCollections) {
  Collection single;
  single.Slug = "single";
  single.Name = "Single";
  single.Singleton = true;
  Field nameField;
  nameField.Name = "Name";  // capital N: found only as any text field
  nameField.Type = "text";
  single.Fields = {nameField};
  ASSERT_TRUE(store::CreateCollection(*store_, single));
  Item it;
  it.CollectionID = single.ID;
  it.Data = R"({"Name":"Only"})";
  ASSERT_TRUE(store::CreateItem(*store_, it));
  TrashEntry e = trash("item", it.ID, [&] { return store::DeleteItem(*store_, single.ID, it.ID); });
  EXPECT_EQ(e.Title, "Only");
  EXPECT_EQ(e.Collection, "single");
  Item other;
  other.CollectionID = single.ID;
  other.Data = R"({"Name":""})";
  ASSERT_TRUE(store::CreateItem(*store_, other));
  auto blank = store::SnapshotForTrash(*store_, "item", other.ID);
  ASSERT_TRUE(blank);
  // An empty text field gives no usable title, so the entry is named by its id, as in "#2" for id
  // 2.
  EXPECT_EQ(blank->Title, "#" + std::to_string(other.ID));
  // A singleton holds one entry at most, and other has taken the place. Once other is deleted, the
  // same trash entry can be restored.
  EXPECT_TRUE(SameError(store::RestoreTrash(*store_, e.ID).error(), ErrTrashSingletonFull));
  ASSERT_TRUE(store::DeleteItem(*store_, single.ID, other.ID));
  auto res = store::RestoreTrash(*store_, e.ID);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Coll, "single");
  EXPECT_EQ(res->ItemIDs, std::vector<int64_t>{it.ID});

  // The whole collection, then its slug taken by a data source.
  TrashEntry ce = trash("collection", single.ID, [&] { return store::DeleteCollection(*store_, single.ID); });
  EXPECT_EQ(ce.Info, R"({"items":1})");
  EXPECT_EQ(ce.Collection, "single");
  // The restore above used up the stored entry, so a copy is added again. It has to be tried while
  // the collection itself is in the trash.
  TrashEntry itemGone = e;
  itemGone.ID = 0;
  ASSERT_TRUE(store::AddTrash(*store_, itemGone));
  EXPECT_TRUE(SameError(store::RestoreTrash(*store_, itemGone.ID).error(), ErrTrashCollectionMissing));
  RemoteSource src;
  src.Slug = "single";
  src.Name = "S";
  ASSERT_TRUE(store::CreateRemoteSource(*store_, src));
  // Collections and data sources share one set of slugs, so a source blocks the restore as another
  // collection would.
  EXPECT_TRUE(SameError(store::RestoreTrash(*store_, ce.ID).error(), ErrTrashNameTaken));
  ASSERT_TRUE(store::DeleteRemoteSource(*store_, src.ID));
  auto cres = store::RestoreTrash(*store_, ce.ID);
  ASSERT_TRUE(cres) << cres.error().Message();
  EXPECT_EQ(cres->Coll, "single");
  // The entries of a collection travel in its own trash entry and come back with it.
  EXPECT_EQ(cres->ItemIDs.size(), 1u);
  EXPECT_EQ(store::GetCollection(*store_, cres->ID)->ItemCount, 1);

  Collection empty;
  empty.Slug = "empty";
  empty.Name = "E";
  ASSERT_TRUE(store::CreateCollection(*store_, empty));
  auto snap = store::SnapshotForTrash(*store_, "collection", empty.ID);
  ASSERT_TRUE(snap);
  // The count is written even when it is zero.
  EXPECT_EQ(snap->Info, R"({"items":0})");
}

TEST_F(TrashTest, SnippetsAssetsAndNameConflicts) {
  Page root = site("Site", "");
  int64_t p = page(root.ID, "p");
  int64_t a1 = asset("one"), a2 = asset("two");
  Snippet s;
  s.Name = "card";
  ASSERT_TRUE(store::CreateSnippet(*store_, s));
  ASSERT_TRUE(store::SetSnippetAssets(*store_, s.ID, {SnippetAsset{a1, "", ""}, SnippetAsset{a2, "", ""}}));
  ASSERT_TRUE(store::SetPageAssets(*store_, p, {PageAsset{a1, false, "", ""}}));

  TrashEntry se = trash("snippet", s.ID, [&] { return store::DeleteSnippet(*store_, s.ID); });
  EXPECT_EQ(se.rows("snippet_assets").size(), 2u);
  Snippet again;
  again.Name = "card";
  ASSERT_TRUE(store::CreateSnippet(*store_, again));
  // A taken snippet name refuses the restore, unlike a page slug, which gets a number added.
  EXPECT_TRUE(SameError(store::RestoreTrash(*store_, se.ID).error(), ErrTrashNameTaken));
  ASSERT_TRUE(store::DeleteSnippet(*store_, again.ID));
  // a2 disappears while the snippet is in the trash, so one of the two captured links has no
  // target any more. That link is dropped and noted, and the one to a1 survives.
  ASSERT_TRUE(store::DeleteAsset(*store_, a2));
  auto res = store::RestoreTrash(*store_, se.ID);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Notes, std::vector<std::string>{"assets_dropped"});
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM snippet_assets WHERE snippet_id = ?", {res->ID}), 1);

  // An asset whose page went away comes back with the links still alive.
  TrashEntry ae = trash("asset", a1, [&] { return store::DeleteAsset(*store_, a1); });
  // Links are captured from the asset's side too: one from page p and one from the restored
  // snippet.
  EXPECT_EQ(ae.rows("page_assets").size(), 1u);
  EXPECT_EQ(ae.rows("snippet_assets").size(), 1u);
  ASSERT_TRUE(store::DeletePage(*store_, p));
  auto ares = store::RestoreTrash(*store_, ae.ID);
  ASSERT_TRUE(ares);
  // The link to the deleted page is left out without a note, whereas a snippet that loses an asset
  // reports assets_dropped.
  EXPECT_TRUE(ares->Notes.empty());
  EXPECT_EQ(count("page_assets"), 0);
  EXPECT_EQ(count("snippet_assets"), 1);

  int64_t lone = asset("lone");
  auto snap = store::SnapshotForTrash(*store_, "asset", lone);
  ASSERT_TRUE(snap);
  // Tables without rows are not stored, so an asset without links has just its own row.
  ASSERT_EQ(snap->Tables.size(), 1u);
  EXPECT_EQ(snap->Tables[0].Table, "assets");
}

TEST_F(TrashTest, FilesMediaAndExpiry) {
  Folder dir;
  dir.Name = "d";
  ASSERT_TRUE(store::CreateFolder(*store_, dir));
  File f;
  f.Name = "pic";
  f.Path = "media/pic.png";
  f.Mime = "image/png";
  f.FolderID = dir.ID;
  ASSERT_TRUE(store::CreateFile(*store_, f));
  TrashEntry e = trash("file", f.ID, [&] { return store::DeleteFile(*store_, f.ID); });
  EXPECT_EQ(e.Title, "pic");
  EXPECT_EQ(e.Media, std::vector<std::string>{"media/pic.png"});
  EXPECT_NE(e.Info.find(R"("file":{"id":)"), std::string::npos) << e.Info;
  // The set names the media paths that entries in the trash still refer to.
  EXPECT_EQ(*store::TrashMedia(*store_), std::set<std::string>{"media/pic.png"});

  ASSERT_TRUE(store::DeleteFolder(*store_, dir.ID));
  File taken = f;
  // The folder is gone by now, so the copy must not point to it. It keeps the name and path of f,
  // which makes the restore collide.
  taken.FolderID.reset();
  ASSERT_TRUE(store::CreateFile(*store_, taken));
  EXPECT_TRUE(SameError(store::RestoreTrash(*store_, e.ID).error(), ErrTrashNameTaken));
  ASSERT_TRUE(store::DeleteFile(*store_, taken.ID));
  auto res = store::RestoreTrash(*store_, e.ID);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Files, std::vector<std::string>{"media/pic.png"});
  // The captured folder no longer exists, so the file comes back outside any folder instead of
  // being refused.
  EXPECT_FALSE(store::GetFile(*store_, res->ID)->FolderID);

  TrashEntry old;
  old.Kind = "pen";
  // AddTrash keeps a deletion time that is already set, which lets the test choose the age of the
  // entry.
  old.DeletedAt = 100;
  ASSERT_TRUE(store::AddTrash(*store_, old));
  // An empty media list is stored as JSON null and an empty info as an empty object.
  EXPECT_EQ(*Q().QueryInt("SELECT media = 'null' AND info = '{}' FROM trash WHERE id = ?", {old.ID}), 1);
  // The file's entry was used up by its restore, and the null media of the other one has to read
  // as no paths.
  EXPECT_TRUE(store::TrashMedia(*store_)->empty());
  // The limit is exclusive: an entry deleted at 100 has expired for 101 but not for 100.
  EXPECT_EQ(*store::ExpiredTrash(*store_, 101), std::vector<int64_t>{old.ID});
  EXPECT_TRUE(store::ExpiredTrash(*store_, 100)->empty());
  // An entry without its main rows is refused without a crash.
  EXPECT_FALSE(store::RestoreTrash(*store_, old.ID));
  ASSERT_TRUE(store::DeleteTrash(*store_, old.ID));
  EXPECT_TRUE(store::DeleteTrash(*store_, old.ID).error().Is(ErrNotFound));
  EXPECT_TRUE(store::GetTrash(*store_, old.ID).error().Is(ErrNotFound));
}

TEST_F(TrashTest, UnknownKindsAndMissingObjects) {
  auto r = store::SnapshotForTrash(*store_, "user", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(trash: unknown kind "user")");
  EXPECT_TRUE(store::SnapshotForTrash(*store_, "page", 999).error().Is(ErrNotFound));
  TrashEntry odd;
  odd.Kind = "user";
  // Storing an entry does not check its kind; the restore is where an unknown one is refused. Such
  // an entry must not break the list either.
  ASSERT_TRUE(store::AddTrash(*store_, odd));
  EXPECT_EQ(store::RestoreTrash(*store_, odd.ID).error().Message(), R"(trash: unknown kind "user")");
  EXPECT_TRUE(store::ListTrash(*store_));
}

TEST_F(TrashTest, PensWorkflowsNodesAndBlocks) {
  Pen pen;
  pen.Title = "demo";
  ASSERT_TRUE(store::CreatePen(*store_, pen));
  // Pens are addressed by UUID, so the numeric id is 0 and the UUID is passed in addition.
  auto pe = store::SnapshotForTrash(*store_, "pen", 0, pen.UUID);
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->ObjectID, pen.UUID);
  ASSERT_TRUE(store::AddTrash(*store_, *pe));
  // The pen has not been deleted yet, so its own UUID is the conflict. After the delete the same
  // entry restores under that UUID.
  EXPECT_TRUE(SameError(store::RestoreTrash(*store_, pe->ID).error(), ErrTrashNameTaken));
  ASSERT_TRUE(store::DeletePen(*store_, pen.UUID));
  auto pres = store::RestoreTrash(*store_, pe->ID);
  ASSERT_TRUE(pres);
  EXPECT_EQ(pres->UUID, pen.UUID);

  Workflow w;
  w.Name = "wf";
  ASSERT_TRUE(store::CreateWorkflow(*store_, w));
  ASSERT_TRUE(store::SetWorkflowKV(*store_, w.ID, "k", "v"));
  TrashEntry we = trash("workflow", w.ID, [&] { return store::DeleteWorkflow(*store_, w.ID); });
  EXPECT_EQ(we.rows("workflow_kv").size(), 1u);
  auto wres = store::RestoreTrash(*store_, we.ID);
  ASSERT_TRUE(wres) << wres.error().Message();
  EXPECT_EQ(store::GetWorkflowKV(*store_, wres->ID, "k")->first, "v");

  FlowNode n;
  n.Key = "node";
  n.Name = "Node";
  ASSERT_TRUE(store::CreateFlowNode(*store_, n));
  TrashEntry ne = trash("flow_node", n.ID, [&] { return store::DeleteFlowNode(*store_, n.ID); });
  // The copy has the same key as the deleted node, and that is enough to refuse the restore.
  FlowNode again = n;
  ASSERT_TRUE(store::CreateFlowNode(*store_, again));
  EXPECT_TRUE(SameError(store::RestoreTrash(*store_, ne.ID).error(), ErrTrashNameTaken));

  GlobalBlock g;
  g.Name = "footer";
  ASSERT_TRUE(store::CreateGlobalBlock(*store_, g));
  // Revisions call this type "globalblock" while the trash kind is "global_block". The snapshot
  // has to translate between the two or it would find no revisions.
  ASSERT_TRUE(store::SaveRevision(*store_, "globalblock", g.ID, "ann", true));
  TrashEntry ge = trash("global_block", g.ID, [&] { return store::DeleteGlobalBlock(*store_, g.ID); });
  EXPECT_EQ(ge.rows("revisions").size(), 1u);
  auto gres = store::RestoreTrash(*store_, ge.ID);
  ASSERT_TRUE(gres);
  EXPECT_EQ(store::ListRevisions(*store_, "globalblock", gres->ID)->size(), 1u);
}

// Restored pages and entries rejoin their translation groups, which a
// delete of one of two members dissolves, unless the partners are gone or
// took another member in the restored one's language meanwhile.
TEST_F(TrashTest, RestoredTranslationsRejoinTheirGroups) {
  Page root = site("Site", "");
  std::map<std::string, int64_t> colls;
  // An entry takes its language from its collection, so each language needs a collection of its
  // own. Pages carry the language themselves.
  for (const char* lang : {"de", "en", "fr"}) {
    Collection c;
    c.Slug = c.Name = std::string("news-") + lang;
    c.Lang = lang;
    ASSERT_TRUE(store::CreateCollection(*store_, c));
    colls[lang] = c.ID;
  }
  // Holds what differs between pages and entries, so that one table of scenarios can run over
  // both.
  struct Kit {
    std::string kind, table;
    std::function<int64_t(const std::string& lang)> make;
    std::function<Result<void>(int64_t)> remove;
    std::function<Result<void>(const std::string&, const std::vector<int64_t>&)> setGroup;
  };
  // Shared by all calls of the page maker, so every page below the common root gets a slug of its
  // own.
  int n = 0;
  const Kit kits[] = {
      {"page", "pages",
       [&](const std::string& lang) {
         Page p;
         p.ParentID = root.ID;
         p.Slug = p.Title = "p" + std::to_string(++n);
         p.Lang = lang;
         EXPECT_TRUE(store::CreatePage(*store_, p));
         return p.ID;
       },
       [&](int64_t id) { return store::DeletePage(*store_, id); },
       [&](const std::string& g, const std::vector<int64_t>& ids) { return store::SetPageGroups(*store_, g, ids); }},
      {"item", "collection_items",
       [&](const std::string& lang) {
         Item it;
         // The map is captured by reference and read at each call. Replacing colls["de"] later
         // redirects new German entries to another collection.
         it.CollectionID = colls[lang];
         it.Data = R"({"title":"t"})";
         EXPECT_TRUE(store::CreateItem(*store_, it));
         return it.ID;
       },
       [&](int64_t id) { return store::DeleteItem(*store_, store::GetItemByID(*store_, id)->CollectionID, id); },
       [&](const std::string& g, const std::vector<int64_t>& ids) { return store::SetItemGroups(*store_, g, ids); }},
  };

  // The state of one scenario. Members are known by short names, and the sorted map makes groups()
  // print them in name order.
  struct World {
    Store& st;
    Querier q;
    const Kit& kit;
    std::map<std::string, int64_t> ids;
    std::map<std::string, int64_t> trashed;  // name -> entry
    std::string groupOf(int64_t id) {
      // Stays in place when no row is found, which tells a deleted member from one that exists
      // without a group.
      std::string g = "gone";
      (void)q.QueryRow("SELECT translation_group FROM " + kit.table + " WHERE id = ?", {id},
                           [&](const Row& r) { g = r.Text(0); });
      return g;
    }
    // Links b into a's group, as the editing API does.
    void link(const std::string& a, const std::string& b) {
      // Reusing the group of a lets links add up: a with b, then a with c, gives one group of
      // three.
      std::string g = groupOf(ids[a]);
      if (g.empty()) g = *NewTranslationGroup();
      ASSERT_TRUE(kit.setGroup(g, {ids[a], ids[b]}));
    }
    void del(const std::string& name) {
      // The snapshot records the partners, so it must run before the prune, which clears the group
      // of a partner left alone.
      auto e = SnapshotForTrash(st, kit.kind, ids[name]);
      ASSERT_TRUE(e) << e.error().Message();
      ASSERT_TRUE(AddTrash(st, *e));
      ASSERT_TRUE(kit.remove(ids[name]));
      ASSERT_TRUE(PruneTranslationGroups(st));  // as every delete path does
      trashed[name] = e->ID;
    }
    // The notes of the restore.
    std::string restore(const std::string& name) {
      auto r = RestoreTrash(st, trashed[name]);
      if (!r) return "error: " + r.error().Message();
      // Nothing takes the freed ids in these scenarios, so each object must return under its old
      // one.
      EXPECT_EQ(r->ID, ids[name]);
      std::string out;
      for (const auto& note : r->Notes) out += note + " ";
      return out;
    }
    // The members in name order, each as the number of its group in order of
    // first appearance, "-" for none: "1 1 -".
    std::string groups() {
      std::map<std::string, int> seen;
      std::string out;
      for (const auto& [name, id] : ids) {
        std::string g = groupOf(id);
        if (!out.empty()) out += ' ';
        // A deleted member shows as "x" and does not use up a group number.
        if (g == "gone" || g.empty()) {
          out += g == "gone" ? "x" : "-";
          continue;
        }
        // emplace keeps the number of a group already seen and otherwise stores the next one. For
        // groups g, h, g this prints "1 2 1".
        out += std::to_string(seen.emplace(g, int(seen.size()) + 1).first->second);
      }
      return out;
    }
  };

  // The notes are those expected from restoring a, each followed by a blank; groups is the picture
  // at the end.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> members;  // name, language
    std::function<void(World&)> steps;
    std::string notes, groups;
  } cases[] = {
      {"a pair comes back together", {{"a", "de"}, {"b", "en"}},
       [](World& w) {
         // Deleting a leaves b alone and the prune clears its group. The restore therefore has to
         // link b again as well, from what the entry recorded.
         w.link("a", "b");
         w.del("a");
         EXPECT_EQ(w.groups(), "x -");
       },
       "", "1 1"},
      {"the partner took another member in that language: unlinked", {{"a", "de"}, {"b", "en"}, {"c", "de"}},
       [](World& w) {
         w.link("a", "b");
         w.del("a");
         // b now has a German partner in c. Taking a back would put two German members into one
         // group, so a stays unlinked.
         w.link("b", "c");
       },
       "translations_dropped ", "- 1 1"},
      {"the partner took a member in another language: all three", {{"a", "de"}, {"b", "en"}, {"c", "fr"}},
       [](World& w) {
         w.link("a", "b");
         w.del("a");
         // c is French and does not clash with a, so a joins the group b is in now.
         w.link("b", "c");
       },
       "", "1 1 1"},
      {"the partner was deleted meanwhile: unlinked", {{"a", "de"}, {"b", "en"}},
       [](World& w) {
         w.link("a", "b");
         w.del("a");
         // b is in the trash too, which counts as gone: a comes back alone with a note.
         w.del("b");
       },
       "translations_dropped ", "- x"},
      {"one of three", {{"a", "de"}, {"b", "en"}, {"c", "fr"}},
       [](World& w) {
         w.link("a", "b");
         w.link("a", "c");
         w.del("a");
         // Two members are left after the delete, so the group survives the prune and a simply
         // rejoins it.
         EXPECT_EQ(w.groups(), "x 1 1");
       },
       "", "1 1 1"},
      {"one of three whose group took another in its language", {{"a", "de"}, {"b", "en"}, {"c", "fr"}, {"d", "de"}},
       [](World& w) {
         w.link("a", "b");
         w.link("a", "c");
         w.del("a");
         // d joins the surviving group as its German member and so takes the place of a.
         w.link("b", "d");
       },
       "translations_dropped ", "- 1 1 1"},
      {"two of three, restored in turn", {{"a", "de"}, {"b", "en"}, {"c", "fr"}},
       [](World& w) {
         w.link("a", "b");
         w.link("a", "c");
         w.del("a");
         w.del("b");
         // c alone is enough for a to form a group again, and b then joins the two.
         EXPECT_EQ(w.restore("a"), "");
         EXPECT_EQ(w.groups(), "1 x 1");
         EXPECT_EQ(w.restore("b"), "");
       },
       "", "1 1 1"},
  };
  for (const Kit& kit : kits) {
    for (const Case& c : cases) {
      SCOPED_TRACE(kit.kind + ": " + c.name);
      // Each scenario makes new objects and leaves them in the store. Only the ids in this World
      // are looked at, so leftovers do not disturb the result.
      World w{*store_, Q(), kit, {}, {}};
      for (const auto& [name, lang] : c.members) w.ids[name] = kit.make(lang);
      c.steps(w);
      // The last scenario has already restored a itself, and its entry is used up; a second
      // restore would fail.
      if (w.trashed.contains("a") && w.groupOf(w.ids["a"]) == "gone") {
        EXPECT_EQ(w.restore("a"), c.notes);
      }
      EXPECT_EQ(w.groups(), c.groups);
    }
  }

  // An entry written before entries remembered groups comes back unlinked.
  World w{*store_, Q(), kits[0], {}, {}};
  w.ids = {{"a", kits[0].make("de")}, {"b", kits[0].make("en")}};
  w.link("a", "b");
  w.del("a");
  // Rewrites the stored JSON array without its translation_links element and leaves the rest of
  // the entry as it was.
  ASSERT_TRUE(Q().Exec("UPDATE trash SET data = (SELECT json_group_array(value) FROM json_each(data) "
                       "WHERE json_extract(value, '$.table') != 'translation_links') WHERE id = ?",
                       {w.trashed["a"]}));
  EXPECT_EQ(GetTrash(*store_, w.trashed["a"])->rows("translation_links").size(), 0u);
  // Without recorded links the restore cannot know of a loss, so it reports none.
  EXPECT_EQ(w.restore("a"), "");
  EXPECT_EQ(w.groups(), "- -");

  // A restored collection's entries rejoin their partners in other collections.
  Collection fresh;
  // The scenarios above left entries in the first German collection. A new one makes sure that a
  // is the only entry captured and b the only partner.
  fresh.Slug = fresh.Name = "news-de-2";
  fresh.Lang = "de";
  ASSERT_TRUE(store::CreateCollection(*store_, fresh));
  colls["de"] = fresh.ID;
  World c{*store_, Q(), kits[1], {}, {}};
  c.ids = {{"a", kits[1].make("de")}, {"b", kits[1].make("en")}};
  c.link("a", "b");
  // World::del would remove a single entry, so its steps are repeated here for the whole
  // collection in the same order.
  auto ce = SnapshotForTrash(*store_, "collection", colls["de"]);
  ASSERT_TRUE(ce);
  ASSERT_TRUE(AddTrash(*store_, *ce));
  ASSERT_TRUE(DeleteCollection(*store_, colls["de"]));
  ASSERT_TRUE(PruneTranslationGroups(*store_));
  EXPECT_EQ(c.groups(), "x -");
  auto back = RestoreTrash(*store_, ce->ID);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->Notes.empty());
  // Relinked names the partner outside the restored collection whose own group had to be set
  // again.
  EXPECT_EQ(back->Relinked, std::vector<int64_t>{c.ids["b"]});
  EXPECT_EQ(c.groups(), "1 1");
}

}  // namespace
}  // namespace kr::store
