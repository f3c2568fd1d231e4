/*
 * Checks how the store keeps settings, API tokens, batch answers and schedules, and how language
 * tags are read from attributes. The fixture tests write through store functions or raw SQL and
 * read back from the same store_, so later steps of a test depend on rows left by earlier ones.
 * The schedule and language tables need no store.
 */
#include <gtest/gtest.h>

#include "store/batchlog.h"
#include "store/languages.h"
#include "store/settings.h"
#include "support/store_fixture.h"
#include "util/time.h"

namespace kr::store {
namespace {

using SettingsTest = StoreTest;

TEST_F(SettingsTest, MissingKeyIsEmptyAndWritesReplace) {
  // An unknown key is a successful read of an empty string, not an error.
  auto v = store::Setting(*store_, "admin_disabled");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "");
  ASSERT_TRUE(store::SetSetting(*store_, "admin_disabled", "1"));
  ASSERT_TRUE(store::SetSetting(*store_, "admin_disabled", "0"));
  EXPECT_EQ(*store::Setting(*store_, "admin_disabled"), "0");
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM settings"), 1);
}

TEST_F(SettingsTest, WriteTokenCountCountsOnlyWriteTokens) {
  ASSERT_TRUE(Q().Exec("INSERT INTO api_tokens (name, token_hash, prefix, can_write, created_at) VALUES"
                       " ('r', 'h1', 'p', 0, 1), ('w', 'h2', 'p', 1, 1)"));
  EXPECT_EQ(*store::WriteTokenCount(*store_), 1);
}

TEST_F(SettingsTest, BatchLog) {
  // SaveBatchLog fills a zero CreatedAt with the current time in the caller's own object; a
  // nonzero one, such as 1000 below, is kept.
  BatchLog fresh{"k1", "hash", 200, "{\"ok\":true}", 0};
  int64_t before = NowUnix();
  ASSERT_TRUE(store::SaveBatchLog(*store_, fresh));
  EXPECT_GE(fresh.CreatedAt, before);
  BatchLog old{"k2", "hash", 207, "{}", 1000};
  ASSERT_TRUE(store::SaveBatchLog(*store_, old));
  EXPECT_EQ(old.CreatedAt, 1000);

  auto got = store::GetBatchLog(*store_, "k1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Response, "{\"ok\":true}");
  EXPECT_EQ(got->Status, 200);
  auto missing = store::GetBatchLog(*store_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(SameError(missing.error(), ErrNotFound));

  // Unlike a setting, a batch key can't be saved twice: the second save fails with the unique
  // violation.
  auto dup = store::SaveBatchLog(*store_, old);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));

  EXPECT_EQ(*store::PruneBatchLog(*store_, 1000), 0) << "a row at the cut-off stays";
  // k2, created at 1000, goes only once the cut-off is 1001; k1 carries the current time and
  // survives.
  EXPECT_EQ(*store::PruneBatchLog(*store_, 1001), 1);
  EXPECT_TRUE(store::GetBatchLog(*store_, "k1"));
}

TEST_F(SettingsTest, BatchLogTrimDropsTheOldestToItsBounds) {
  auto size = [&] { return *store::GetBatchLogSize(*store_); };
  // Each entry: key (2) + hash (4) + answer (100) = 106 bytes.
  for (int i = 0; i < 8; ++i) {
    // i % 4 gives pairs the same second, so from oldest to newest the order is k0, k4, k1, k5, k2,
    // k6, k3, k7.
    BatchLog b{"k" + std::to_string(i), "hash", 200, std::string(100, 'a'), 1000 + (i % 4)};
    ASSERT_TRUE(store::SaveBatchLog(*store_, b));
  }
  EXPECT_EQ(size().Entries, 8);
  EXPECT_EQ(size().Bytes, 8 * 106);
  auto kept = [&] {
    std::string out;
    for (int i = 0; i < 8; ++i)
      if (store::GetBatchLog(*store_, "k" + std::to_string(i))) out += std::to_string(i);
    return out;
  };
  struct Case {
    const char* name;
    int64_t maxEntries, maxBytes, dropped;
    const char* kept;
  } cases[] = {
      {"within both", 8, 8 * 106, 0, "01234567"},
      // Oldest by creation time (k0 and k4 share the oldest second), then by insertion.
      {"over the count", 6, 1 << 20, 2, "123567"},
      {"over the bytes", 100, 3 * 106 + 50, 3, "367"},
      {"the newest stays", 0, 0, 2, "7"},
  };
  // The cases run on one shrinking log, so their order matters and each count is what that call
  // alone drops. With 368 bytes allowed, six entries (636) lose k1, k5 and k2 to reach 318; with
  // both bounds 0, k6 and k3 go.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*store::TrimBatchLog(*store_, c.maxEntries, c.maxBytes), c.dropped);
    EXPECT_EQ(kept(), c.kept);
  }
  EXPECT_EQ(size().Entries, 1);
  EXPECT_EQ(size().Bytes, 106);
  ASSERT_TRUE(store::PruneBatchLog(*store_, 2000));
  EXPECT_EQ(size().Entries, 0);
  EXPECT_EQ(size().Bytes, 0);
}

TEST(Schedule, Normalize) {
  const int64_t now = 1000;
  struct Case {
    const char* name;
    bool published;
    int64_t pub, unpub;
    bool wantPublished;
    int64_t wantPub, wantUnpub;
    bool wantErr;
  };
  // A due publish time is applied and cleared; a future one is kept and forces the page
  // unpublished. A time equal to now (1000) is already due.
  const Case cases[] = {
      {"publish due", false, 900, 0, true, 0, 0, false},
      {"publish in future forces unpublished", true, 1100, 0, false, 1100, 0, false},
      {"unpublish equal to publish", true, 1100, 1100, false, 1100, 1100, true},
      {"unpublish a second later", true, 1100, 1101, false, 1100, 1101, false},
      {"both due ends unpublished", false, 900, 950, false, 0, 0, false},
      {"negative times cleared", true, -5, -1, true, 0, 0, false},
      {"unpublish due only", true, 0, 1000, false, 0, 0, false},
      {"nothing scheduled keeps state", true, 0, 0, true, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool p = c.published;
    int64_t pa = c.pub, ua = c.unpub;
    auto r = NormalizeSchedule(p, pa, ua, now);
    EXPECT_EQ(!r, c.wantErr);
    if (!r) {
      EXPECT_EQ(r.error().Code(), "schedule.unpublishBeforePublish");
    }
    // Checked on failure too: for 1100 and 1100 both times stay, yet published has become false.
    EXPECT_EQ(p, c.wantPublished);
    EXPECT_EQ(pa, c.wantPub);
    EXPECT_EQ(ua, c.wantUnpub);
  }
}

TEST_F(SettingsTest, DueSchedules) {
  auto q = Q();
  ASSERT_TRUE(q.ExecScript(
      "INSERT INTO pages (id, slug, title, created_at, updated_at, publish_at, unpublish_at, published) VALUES"
      " (1, '', 'root', 0, 0, 0, 0, 1),"
      " (2, 'a', 'due', 0, 0, 500, 0, 0),"
      " (3, 'b', 'future', 0, 0, 5000, 0, 0),"
      " (4, 'c', 'unpub due', 0, 0, 0, 900, 0);"
      "INSERT INTO collections (id, slug, name, created_at, updated_at) VALUES (7, 'c', 'C', 0, 0);"
      "INSERT INTO collection_items (id, collection_id, created_at, updated_at, publish_at) VALUES"
      " (10, 7, 0, 0, 1000), (11, 7, 0, 0, 0);"));
  // At 1000, pages 2 and 4 and item 10 are due, the item exactly on the second. A time of 0 means
  // no schedule, so item 11 is left out.
  auto due = store::DueSchedules(*store_, 1000);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 3u);
  EXPECT_EQ((*due)[0].Kind, "page");
  EXPECT_EQ((*due)[1].Kind, "page");
  EXPECT_EQ((*due)[2].Kind, "item");
  EXPECT_EQ((*due)[2].ID, 10);
  EXPECT_EQ((*due)[2].CollectionID, 7);
  EXPECT_TRUE(store::DueSchedules(*store_, 1)->empty());
}

TEST(Lang, FromAttrs) {
  struct Case {
    const char* attrs;
    const char* want;
  };
  // The attribute name must be exactly lang, in either case, so xml:lang and data-lang don't
  // count; an invalid value gives an empty string.
  const Case cases[] = {
      {"class=x LANG='EN_us'", "en-us"},
      {"lang=\"de\"", "de"},
      {"lang = fr-CA dir=ltr", "fr-ca"},
      {"xml:lang='de'", ""},
      {"data-lang=\"en\"", ""},
      {"lang=''", ""},
      {"lang=klingon", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LangFromAttrs(c.attrs), c.want) << c.attrs;
  }
  auto n = NormalizeLang("  PT_br ");
  EXPECT_EQ(n.tag, "pt-br");
  EXPECT_TRUE(n.valid);
  EXPECT_FALSE(NormalizeLang("x").valid);
  // An invalid tag is still handed back, so callers have to look at valid.
  EXPECT_EQ(NormalizeLang("x").tag, "x");
}

}  // namespace
}  // namespace kr::store
