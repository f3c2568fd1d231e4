/*
 * Checks how remote sources and connections are written, read, changed and deleted, with most
 * weight on connection tokens. A token is plain in the struct, is stored as "ENC:" plus the output
 * of the seal hook, and is opened again on reading. ConnectionsTest reopens the store with a
 * predictable seal, and its openFails flag makes opening fail in the middle of a test. The raw
 * column is read beside the store calls to tell what is stored from what is returned.
 */
#include <gtest/gtest.h>

#include "store/connections.h"
#include "store/records_library.h"
#include "store/sources.h"
#include "support/store_fixture.h"
#include "util/fields.h"

namespace kr::store {
namespace {

using SourcesTest = StoreTest;

TEST_F(SourcesTest, RoundTripAndLookups) {
  auto empty = store::ListRemoteSources(*store_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  RemoteSource s;
  s.Slug = "weather";
  s.Name = "Weather";
  s.Method = "GET";
  s.URL = "https://example.test/{city}";
  s.Timeout = 0;  // written as given, not replaced by the column default
  ASSERT_TRUE(store::CreateRemoteSource(*store_, s));
  EXPECT_EQ(*Q().QueryInt("SELECT cache_ttl FROM remote_sources"), 0);
  auto got = store::GetRemoteSourceBySlug(*store_, "weather");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Headers.empty());
  // Having no headers is written as an empty object, so a JSON reader finds a map in either case.
  EXPECT_NE(ToJSON(*got).find(R"("headers":{})"), std::string::npos);
  EXPECT_TRUE(store::GetRemoteSourceBySlug(*store_, "Weather").error().Is(ErrNotFound));

  s.Headers = {{"X-Key", "{key}"}};
  s.Name = "W2";
  ASSERT_TRUE(store::UpdateRemoteSource(*store_, s));
  got = store::GetRemoteSource(*store_, s.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Headers.at("X-Key"), "{key}");
  EXPECT_EQ(got->Name, "W2");

  // The copy has an unknown ID but a new name, so the check that the real row is still "W2" shows
  // that the failed update touched no other row.
  RemoteSource missing = s;
  missing.ID = 999;
  missing.Name = "changed";
  EXPECT_TRUE(store::UpdateRemoteSource(*store_, missing).error().Is(ErrNotFound));
  EXPECT_EQ(store::GetRemoteSource(*store_, s.ID)->Name, "W2");
  // Header text that is not JSON reads as an empty map, and the lookup itself still succeeds.
  ASSERT_TRUE(Q().Exec("UPDATE remote_sources SET headers = 'nope'"));
  EXPECT_TRUE(store::GetRemoteSource(*store_, s.ID)->Headers.empty());
  ASSERT_TRUE(store::DeleteRemoteSource(*store_, s.ID));
  EXPECT_TRUE(store::DeleteRemoteSource(*store_, s.ID).error().Is(ErrNotFound));
}

// Seals by reversing the text, so sealed values never equal plain ones.
class ConnectionsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base set-up runs first, since the store can only be reopened with the hooks once it
    // exists.
    Reopen(hooks(reversing));
  }
  // Turns "abc" into "sealed:cba"; the prefix lets the open hook recognise its own output.
  static Result<std::string> reversing(std::string_view p) { return "sealed:" + std::string(p.rbegin(), p.rend()); }
  // A null seal stands for a store without a way to seal. The open hook captures the fixture and
  // reads openFails when it is called, so a test can switch the flag without reopening the store.
  Store::Options hooks(std::function<Result<std::string>(std::string_view)> seal) {
    Store::Options o;
    o.SecretSeal = std::move(seal);
    o.SecretOpen = [this](std::string_view s) -> Result<std::string> {
      if (openFails || !s.starts_with("sealed:")) return Fail(Error::Plain("cannot open"));
      // Drops the seven characters of "sealed:", which the check above has found; reversing the
      // rest restores the text.
      s.remove_prefix(7);
      return std::string(s.rbegin(), s.rend());
    };
    return o;
  }
  Connection make(std::string token, std::string url = "https://peer.test") {
    Connection c;
    c.Name = "peer";
    c.URL = std::move(url);
    c.Token = std::move(token);
    auto r = store::CreateConnection(*store_, c);
    EXPECT_TRUE(r) << r.error().Message();
    return c;
  }
  // Reads the column past the open hook. The result is also empty when no row has this ID.
  std::string storedToken(int64_t id) {
    std::string t;
    (void)Q().QueryRow("SELECT token FROM connections WHERE id = ?", {id}, [&](const Row& r) { t = r.Text(0); });
    return t;
  }
  bool openFails = false;
};

TEST_F(ConnectionsTest, TokenIsSealedAndPrefixDerived) {
  // 43 characters: ten distinct letters for the prefix, then a run of k, so that finding "kkkkk"
  // in the JSON would mean that more than the prefix got out.
  const std::string token = "abcdefghij" + std::string(33, 'k');
  Connection c = make(token);
  EXPECT_EQ(c.TokenPrefix, "abcdefghij");
  std::string stored = storedToken(c.ID);
  EXPECT_TRUE(stored.starts_with("ENC:"));
  EXPECT_EQ(stored.find(token), std::string::npos);
  auto got = store::GetConnection(*store_, c.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Token, token);
  EXPECT_EQ(got->TokenPrefix, "abcdefghij");
  std::string json = ToJSON(*got);
  EXPECT_EQ(json.find("kkkkk"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("token_prefix":"abcdefghij")"), std::string::npos) << json;
  EXPECT_EQ(json.find("local_fp"), std::string::npos);

  // Nine characters are fewer than the ten of a prefix, so no part of such a short token is shown.
  Connection shortTok = make("123456789");
  EXPECT_EQ(shortTok.TokenPrefix, "");
  EXPECT_EQ(store::GetConnection(*store_, shortTok.ID)->TokenPrefix, "");
  Connection none = make("");
  // An empty token is stored as empty text, without the "ENC:" marker.
  EXPECT_EQ(storedToken(none.ID), "");
}

TEST_F(ConnectionsTest, PlainAndUnopenableStoredTokens) {
  Connection c = make("0123456789abc");
  // A stored value without the "ENC:" marker counts as plain and is returned unchanged.
  ASSERT_TRUE(Q().Exec("UPDATE connections SET token = 'plain-token-value'"));
  EXPECT_EQ(store::GetConnection(*store_, c.ID)->Token, "plain-token-value");

  // This is the sealed form of the token given to make, put back because the statement above
  // overwrote it. Opening now fails, which must empty the token and its prefix but not fail the
  // lookup or the list.
  ASSERT_TRUE(Q().Exec("UPDATE connections SET token = 'ENC:sealed:cba9876543210'"));
  openFails = true;
  auto got = store::GetConnection(*store_, c.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Token, "");
  EXPECT_EQ(got->TokenPrefix, "");
  auto list = store::ListConnections(*store_);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].Token, "");

  // Saving back what was read (no new token) must not destroy the sealed one.
  got->Name = "renamed";
  ASSERT_TRUE(store::UpdateConnection(*store_, *got));
  EXPECT_EQ(storedToken(c.ID), "ENC:sealed:cba9876543210");
  // The rename was saved while the sealed text stayed in place, so the old token can be read again
  // as soon as opening works.
  openFails = false;
  EXPECT_EQ(store::GetConnection(*store_, c.ID)->Token, "0123456789abc");
  EXPECT_EQ(store::GetConnection(*store_, c.ID)->Name, "renamed");
  // An openable token is cleared by an empty one, as asked.
  got = store::GetConnection(*store_, c.ID);
  got->Token = "";
  ASSERT_TRUE(store::UpdateConnection(*store_, *got));
  EXPECT_EQ(storedToken(c.ID), "");
}

TEST_F(ConnectionsTest, SealFailuresWriteNothing) {
  Reopen(hooks([](std::string_view) -> Result<std::string> { return Fail(Error::Plain("seal broke")); }));
  Connection c;
  c.Name = "n";
  c.Token = "tok";
  auto r = store::CreateConnection(*store_, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "seal broke");
  // Without a seal hook a token is refused rather than stored plain, and no row is left behind.
  Reopen(hooks(nullptr));
  EXPECT_FALSE(store::CreateConnection(*store_, c));
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM connections"), 0);
  c.Token = "";
  EXPECT_TRUE(store::CreateConnection(*store_, c));  // an empty token needs no seal
  c.Token = "new";
  // The update fails as a whole, so the token column keeps the empty text from the creation.
  EXPECT_FALSE(store::UpdateConnection(*store_, c));
  EXPECT_EQ(storedToken(c.ID), "");
}

TEST_F(ConnectionsTest, UrlChangeForgetsSyncState) {
  Connection c = make("0123456789abc");
  // Sets the sync state: "L" and "R" come back as LocalFP and RemoteFP, and the call sets the time
  // itself.
  ASSERT_TRUE(store::SyncedConnection(*store_, c.ID, "push", "L", "R"));
  auto got = store::GetConnection(*store_, c.ID);
  ASSERT_TRUE(got);
  EXPECT_GT(got->LastSyncAt, 0);
  EXPECT_EQ(got->LastSync, "push");

  // A change that leaves the URL alone keeps the sync state.
  got->Name = "other name";
  ASSERT_TRUE(store::UpdateConnection(*store_, *got));
  got = store::GetConnection(*store_, c.ID);
  EXPECT_EQ(got->LocalFP, "L");
  EXPECT_EQ(got->RemoteFP, "R");
  EXPECT_GT(got->LastSyncAt, 0);

  // The sync state describes the peer at the old URL, so a new URL clears both FP values, the last
  // action and its time. The token is kept.
  got->URL = "https://elsewhere.test";
  ASSERT_TRUE(store::UpdateConnection(*store_, *got));
  got = store::GetConnection(*store_, c.ID);
  EXPECT_EQ(got->LocalFP, "");
  EXPECT_EQ(got->RemoteFP, "");
  EXPECT_EQ(got->LastSync, "");
  EXPECT_EQ(got->LastSyncAt, 0);
  EXPECT_EQ(got->Token, "0123456789abc");

  ASSERT_TRUE(store::DeleteConnection(*store_, c.ID));
  EXPECT_TRUE(store::SyncedConnection(*store_, c.ID, "pull", "", "").error().Is(ErrNotFound));
  EXPECT_TRUE(store::UpdateConnection(*store_, *got).error().Is(ErrNotFound));
  EXPECT_TRUE(store::GetConnection(*store_, c.ID).error().Is(ErrNotFound));
}

}  // namespace
}  // namespace kr::store
