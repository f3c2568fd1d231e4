/*
 * Checks the redirect table and the log of paths not found, which work together: creating a
 * redirect takes its source path out of the log. Redirects belong to a website through RootID, and
 * a source may occur once per website. The tests go from path normalization through single changes
 * and page moves to batches, then to the limits of the log. Expected state is read back through
 * the store, or with SQL where ignored and open log entries must be told apart.
 */
#include <gtest/gtest.h>

#include "store/records_content.h"
#include "store/redirects.h"
#include "support/content_fixture.h"
#include "util/format.h"
#include "util/time.h"

namespace kr::store {
namespace {

using RedirectsTest = ContentTest;

TEST(NormalizePath, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The first case loses host, query, fragment and trailing slash and is lowercased, giving
  // "/alt/seite". A broken escape such as "%zz" stays as it is and "+" is not a space. An empty
  // result means there is no usable path: a bare host, no leading slash, or a line break, whether
  // raw or written as "%0A", so the check has to hold after decoding too.
  const Case cases[] = {
      {"https://example.com/Alt/Seite/?q=1#top", "/alt/seite"},
      {"https://example.com", ""},
      {"/a%20b", "/a b"},
      {"/%zz", "/%zz"},
      {"/a+b", "/a+b"},
      {"no-slash", ""},
      {"/", "/"},
      {"//a//b//", "/a/b"},
      {"/a\nb", ""},
      {"/a%0Ab", ""},
      {"  /X?y  ", "/x"},
      {"/\xC3\x84rger", "/\xC3\xA4rger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizePath(c.in), c.want);
  }
}

TEST_F(RedirectsTest, CrudAndTheLogCleanUp) {
  int64_t site = Site();
  ASSERT_TRUE(store::LogNotFound(*store_, site, "/old", ""));
  ASSERT_TRUE(store::LogNotFound(*store_, site, "/other", ""));
  Redirect r;
  r.RootID = site;
  r.Source = "/old";
  r.Target = "/New";
  ASSERT_TRUE(store::CreateRedirect(*store_, r));
  EXPECT_GT(r.ID, 0);
  EXPECT_GT(r.CreatedAt, 0);
  EXPECT_EQ(store::ListNotFound(*store_, site)->size(), 1u);  // /old left the log

  // The copy still carries the first redirect's ID; the refusal comes from the source being taken
  // on this website.
  Redirect dup = r;
  auto c = store::CreateRedirect(*store_, dup);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrRedirectExists));

  EXPECT_EQ(store::FindRedirect(*store_, site, "/old")->Target, "/New");
  // The lookup compares the path as given and does not fold case, so a caller has to pass it in
  // the stored form.
  EXPECT_TRUE(store::FindRedirect(*store_, site, "/OLD").error().Is(ErrNotFound));
  // No status was set above, so this is the default.
  EXPECT_EQ(store::GetRedirect(*store_, r.ID)->Status, 301);

  Redirect second;
  second.RootID = site;
  second.Source = "/b";
  second.Target = "/c";
  second.Auto = true;
  second.Status = 302;
  ASSERT_TRUE(store::CreateRedirect(*store_, second));
  EXPECT_TRUE(store::GetRedirect(*store_, second.ID)->Auto);
  second.Source = "/other";  // in the 404 log: an update leaves the log alone
  ASSERT_TRUE(store::UpdateRedirect(*store_, second));
  // The object passed to the update still had Auto set, yet the stored row is no longer automatic:
  // an update turns a redirect into a manual one and keeps the status given.
  Redirect got = *store::GetRedirect(*store_, second.ID);
  EXPECT_FALSE(got.Auto);
  EXPECT_EQ(got.Status, 302);
  EXPECT_EQ(store::ListNotFound(*store_, site)->size(), 1u);
  second.Source = "/old";
  EXPECT_TRUE(store::UpdateRedirect(*store_, second).error().Is(ErrRedirectExists));

  ASSERT_TRUE(store::HitRedirect(*store_, r.ID));
  ASSERT_TRUE(store::HitRedirect(*store_, r.ID));
  got = *store::GetRedirect(*store_, r.ID);
  EXPECT_EQ(got.Hits, 2);
  EXPECT_GT(got.LastHitAt, 0);
  // Counting a hit on an unknown id succeeds without effect, unlike deleting one, which reports
  // ErrNotFound.
  EXPECT_TRUE(store::HitRedirect(*store_, 9999));

  auto list = store::ListRedirects(*store_, site);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Source, "/old");
  ASSERT_TRUE(store::DeleteRedirect(*store_, r.ID));
  EXPECT_TRUE(store::DeleteRedirect(*store_, r.ID).error().Is(ErrNotFound));
}

TEST_F(RedirectsTest, PageMovedKeepsChainsShort) {
  int64_t site = Site();
  Redirect x;
  x.RootID = site;
  x.Source = "/x";
  x.Target = "/A";
  ASSERT_TRUE(store::CreateRedirect(*store_, x));

  // The move adds "/a" to "/B", with the source lowercased and the target's case kept. It also
  // turns the older "/x" to "/A" into "/x" to "/B", so a visitor to "/x" needs one hop and not
  // two.
  ASSERT_TRUE(store::PageMoved(*store_, site, {{"/A", "/B"}}));
  auto ab = store::FindRedirect(*store_, site, "/a");
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->Target, "/B");
  EXPECT_TRUE(ab->Auto);
  EXPECT_EQ(ab->Status, 301);
  EXPECT_EQ(store::GetRedirect(*store_, x.ID)->Target, "/B");

  // Back again: no loop between /a and /b.
  ASSERT_TRUE(store::PageMoved(*store_, site, {{"/B", "/A"}}));
  EXPECT_TRUE(store::FindRedirect(*store_, site, "/a").error().Is(ErrNotFound));
  EXPECT_EQ(store::FindRedirect(*store_, site, "/b")->Target, "/A");
  EXPECT_EQ(store::GetRedirect(*store_, x.ID)->Target, "/A");

  const size_t before = store::ListRedirects(*store_, site)->size();
  // Neither move leaves a redirect: "/Case" and "/case" are the same source once lowercased, so it
  // would point at itself, and "relative" has no leading slash.
  ASSERT_TRUE(store::PageMoved(*store_, site, {{"/Case", "/case"}, {"/q", "relative"}}));
  EXPECT_EQ(store::ListRedirects(*store_, site)->size(), before);

  // A manual redirect of the old path becomes the automatic one.
  Redirect manual;
  manual.RootID = site;
  manual.Source = "/m";
  manual.Target = "/elsewhere";
  manual.Status = 302;
  ASSERT_TRUE(store::CreateRedirect(*store_, manual));
  ASSERT_TRUE(store::PageMoved(*store_, site, {{"/m", "/n"}}));
  // Found under its old id, so the row was changed in place; a second row for "/m" would break the
  // rule of one source per website.
  auto m = store::GetRedirect(*store_, manual.ID);
  EXPECT_EQ(m->Target, "/n");
  EXPECT_EQ(m->Status, 301);
  EXPECT_TRUE(m->Auto);
}

TEST_F(RedirectsTest, ApplyRedirectsIsAllOrNothing) {
  int64_t site = Site();
  int64_t other = Site("Other");
  Redirect a{0, site, "/a", "/1", 301, true};
  Redirect foreign{0, other, "/f", "/1", 301, false};
  ASSERT_TRUE(store::CreateRedirect(*store_, a));
  ASSERT_TRUE(store::CreateRedirect(*store_, foreign));
  ASSERT_TRUE(store::LogNotFound(*store_, site, "/new", ""));

  Redirect upd = a;
  upd.Target = "/2";
  upd.Status = 302;
  // The new redirects carry root 0 and get their website from the site argument of ApplyRedirects.
  // That is what makes this "/a" collide with the existing one.
  Redirect clash{0, 0, "/a", "/x"};
  // "/new" could be created by itself, but "/a" collides, so the whole batch has to be undone. The
  // target stays "/1", one redirect remains, and the log entry for "/new" that its creation would
  // remove is still there.
  auto r = store::ApplyRedirects(*store_, site, {Redirect{0, 0, "/new", "/y"}, clash}, {upd}, {foreign.ID});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRedirectExists));
  EXPECT_EQ(store::GetRedirect(*store_, a.ID)->Target, "/1");
  EXPECT_EQ(store::ListRedirects(*store_, site)->size(), 1u);
  EXPECT_EQ(store::ListNotFound(*store_, site)->size(), 1u);

  ASSERT_TRUE(store::ApplyRedirects(*store_, site, {Redirect{0, 0, "/new", "/y", 302}}, {upd}, {foreign.ID}));
  auto got = *store::GetRedirect(*store_, a.ID);
  EXPECT_EQ(got.Target, "/2");
  EXPECT_FALSE(got.Auto);
  EXPECT_EQ(store::FindRedirect(*store_, site, "/new")->Status, 302);
  EXPECT_TRUE(store::ListNotFound(*store_, site)->empty());
  EXPECT_TRUE(store::GetRedirect(*store_, foreign.ID));  // another website's id is skipped
}

TEST_F(RedirectsTest, NotFoundLogCountsAndCuts) {
  int64_t site = Site();
  ASSERT_TRUE(store::LogNotFound(*store_, site, "/p", "https://ref.test/1"));
  auto log = *store::ListNotFound(*store_, site);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Hits, 1);
  EXPECT_EQ(log[0].FirstAt, log[0].LastAt);
  // A request without a referer is counted but does not wipe the referer already known; a later
  // one that has a referer replaces it.
  ASSERT_TRUE(store::LogNotFound(*store_, site, "/p", ""));
  EXPECT_EQ(store::ListNotFound(*store_, site)->at(0).Referer, "https://ref.test/1");
  ASSERT_TRUE(store::LogNotFound(*store_, site, "/p", "https://ref.test/2"));
  log = *store::ListNotFound(*store_, site);
  EXPECT_EQ(log[0].Referer, "https://ref.test/2");
  EXPECT_EQ(log[0].Hits, 3);

  // Long paths share an entry by their first 500 bytes; a cut never splits
  // a character ("ä" is two bytes, so 499 + 2 would straddle byte 500).
  std::string base = "/" + std::string(498, 'x');
  // The base is 499 bytes, so "ä" takes bytes 500 and 501 and is dropped whole, leaving 499. The
  // referer is 301 bytes long and loses its last character in the same way, leaving 299.
  ASSERT_TRUE(store::LogNotFound(*store_, site, base + "\xC3\xA4" + "tail1", std::string(299, 'r') + "\xC3\xA4"));
  // The two paths differ only after the cut, so this is a second hit on the same entry. Its empty
  // referer leaves the first one in place.
  ASSERT_TRUE(store::LogNotFound(*store_, site, base + "\xC3\xA4" + "tail2", ""));
  log = *store::ListNotFound(*store_, site);
  ASSERT_EQ(log.size(), 2u);
  const auto& longOne = log[0].Path.size() == 499 ? log[0] : log[1];
  EXPECT_EQ(longOne.Path, base);
  EXPECT_EQ(longOne.Hits, 2);
  EXPECT_EQ(longOne.Referer, std::string(299, 'r'));
}

TEST_F(RedirectsTest, NotFoundLogLimitsAndIgnoring) {
  int64_t site = Site();
  const int64_t t = NowUnix();
  // 1000 open entries, the oldest at /e0; 3 ignored ones even older.
  std::string sql = "INSERT INTO not_found_log (root_id, path, hits, first_at, last_at, ignored) VALUES ";
  // The last visits run from t - 5000 for "/e0" to t - 4001 for "/e999", so it is clear which
  // entry has to go first.
  for (int i = 0; i < 1000; ++i) {
    if (i) sql += ",";
    sql += Format("({}, '/e{}', 1, 1, {}, 0)", site, i, t - 5000 + i);
  }
  for (int i = 0; i < 3; ++i) sql += Format(",({}, '/ign{}', 1, 1, {}, 1)", site, i, i);
  Exec(sql);
  // This would be the 1001st open entry, so "/e0" is dropped. The ignored entries have far older
  // times but neither count toward the limit nor get removed by it.
  ASSERT_TRUE(store::LogNotFound(*store_, site, "/fresh", ""));
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM not_found_log WHERE ignored = 0"), 1000);
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM not_found_log WHERE path = '/e0'"), 0);
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM not_found_log WHERE ignored = 1"), 3);

  ASSERT_TRUE(store::SetNotFoundIgnored(*store_, site, "/ign0", true));
  // An ignored path goes on counting, here from 1 to 2, and a new visit does not reopen it.
  ASSERT_TRUE(store::LogNotFound(*store_, site, "/ign0", ""));
  EXPECT_EQ(*Q().QueryInt("SELECT hits FROM not_found_log WHERE path = '/ign0' AND ignored = 1"), 2);

  // The first list ignores paths and creates those not yet logged: "/added" starts with 0 hits,
  // while "/fresh" keeps its 1. The second list ignores the logged "/e1", and the third opens
  // "/ign1" again.
  ASSERT_TRUE(store::ApplyIgnoredNotFound(*store_, site, {"/added", "/fresh"}, {"/e1"}, {"/ign1"}));
  EXPECT_EQ(*Q().QueryInt("SELECT hits FROM not_found_log WHERE path = '/added' AND ignored = 1"), 0);
  EXPECT_EQ(*Q().QueryInt("SELECT hits FROM not_found_log WHERE path = '/fresh' AND ignored = 1"), 1);
  EXPECT_EQ(*Q().QueryInt("SELECT ignored FROM not_found_log WHERE path = '/e1'"), 1);
  EXPECT_EQ(*Q().QueryInt("SELECT ignored FROM not_found_log WHERE path = '/ign1'"), 0);

  // An empty path stands for the website's whole log, not for an entry with that name.
  ASSERT_TRUE(store::SetNotFoundIgnored(*store_, site, "", true));
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM not_found_log WHERE ignored = 0"), 0);
  ASSERT_TRUE(store::DeleteNotFound(*store_, site, "/added"));
  // Deleting a path that is not in the log is no error.
  ASSERT_TRUE(store::DeleteNotFound(*store_, site, "/nothing"));
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM not_found_log WHERE path = '/added'"), 0);
  ASSERT_TRUE(store::DeleteNotFound(*store_, site, ""));
  EXPECT_TRUE(store::ListNotFound(*store_, site)->empty());
}

}  // namespace
}  // namespace kr::store
