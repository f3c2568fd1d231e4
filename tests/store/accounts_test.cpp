/*
 * Checks user accounts, sessions and API tokens by calling the store's free functions on the
 * fixture's store and then looking at the tables with direct SQL. Rows are created through the
 * store where hashing or tokens matter and inserted by hand where only the row counts. Several
 * tests count whole tables, so they need to start without rows of other tests. The password tests
 * also watch a running counter of bcrypt comparisons, to show that a failed login costs the same
 * work for known and unknown names.
 */
#include <gtest/gtest.h>

#include "store/accounts.h"
#include "store/password.h"
#include "support/store_fixture.h"
#include "util/crypto.h"
#include "util/fields.h"
#include "util/time.h"

namespace kr::store {
namespace {

class AccountsTest : public StoreTest {
 protected:
  // An account without bcrypt cost, for tests that need many.
  int64_t insertUser(const std::string& name, bool ssoOnly = false) {
    // The hash 'x' is no bcrypt hash, so such an account cannot log in with a password. The
    // creation time 1 is a fixed value that the test of GetUser expects again.
    auto r = Q().Exec("INSERT INTO users (username, password_hash, created_at, sso_only) VALUES (?, 'x', 1, ?)",
                      {name, ssoOnly});
    // The fatal ASSERT macros work only in functions returning void, so a failure is recorded here
    // and the caller receives the id 0.
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->lastInsertId : 0;
  }
  int64_t count(const char* sql) { return *Q().QueryInt(sql); }
};

// Checks the alphabet alone: padding with '=' fails, but an empty text passes, so callers test the
// length as well.
bool isBase64URL(const std::string& s) {
  for (char c : s) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

TEST_F(AccountsTest, TokenFormatsAndStoredHashes) {
  std::string raw = randomToken().value();
  // Unpadded Base64 carries 6 bits a character, so 32 bytes or 256 bits take 43 characters.
  EXPECT_EQ(raw.size(), 43u);
  EXPECT_TRUE(isBase64URL(raw)) << raw;
  EXPECT_NE(raw, randomToken().value());
  // The published SHA-256 of "abc": tokens are hashed plainly, without a salt, so a lookup can
  // compare hashes directly.
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  int64_t uid = insertUser("ann");
  auto session = store::CreateSession(*store_, uid);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->size(), 43u);
  EXPECT_TRUE(isBase64URL(*session));
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM sessions WHERE token_hash = ?", {Sha256Hex(*session)}), 1);

  auto made = store::CreateAPIToken(*store_, "ci", true);
  ASSERT_TRUE(made);
  const auto& [rec, token] = *made;
  // The marker of 3 characters plus the 43 of a random token.
  EXPECT_EQ(token.size(), 46u);
  EXPECT_EQ(token.substr(0, 3), "kr_");
  EXPECT_TRUE(isBase64URL(token.substr(3)));
  // The stored prefix is the marker and the first 7 random characters, enough to recognise a token
  // in a list but not to use it.
  EXPECT_EQ(rec.Prefix, token.substr(0, 10));
  EXPECT_TRUE(rec.CanWrite);
  EXPECT_FALSE(rec.LastUsedAt);
  EXPECT_GT(rec.ID, 0);
  // The hash covers the whole token, the marker included; the token itself
  // appears nowhere in the table.
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM api_tokens WHERE token_hash = ? AND prefix = ?",
                          {Sha256Hex(token), rec.Prefix}),
            1);
  // An underscore in the token acts as a wildcard in LIKE. That only widens the search, so a count
  // of 0 still proves that the token is absent.
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM api_tokens WHERE token_hash LIKE ? OR name LIKE ?",
                          {"%" + token.substr(3) + "%", "%" + token.substr(3) + "%"}),
            0);
}

TEST_F(AccountsTest, CreateAndCheckPassword) {
  auto u = store::CreateUser(*store_, "admin", "correct horse");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_GT(u->ID, 0);
  EXPECT_EQ(u->Username, "admin");
  EXPECT_EQ(ToJSON(*u), R"({"id":)" + std::to_string(u->ID) + R"(,"username":"admin","email":"","sso_only":false})")
      << "the returned record carries only id and username";
  EXPECT_EQ(*store::UserCount(*store_), 1);

  std::string hash;
  ASSERT_TRUE(Q().QueryRow("SELECT password_hash FROM users WHERE id = ?", {u->ID},
                           [&](const Row& r) { hash = r.Text(0); }));
  // The start of a bcrypt hash names its variant and its cost, here 10.
  EXPECT_EQ(hash.substr(0, 7), "$2b$10$");

  auto dup = store::CreateUser(*store_, "admin", "another one");
  ASSERT_FALSE(dup);
  // The database constraint rejects the second account, and callers recognise this by the kind of
  // error. The count below shows that no row was added.
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  EXPECT_NE(dup.error().Message().find("UNIQUE"), std::string::npos);
  EXPECT_EQ(*store::UserCount(*store_), 1);

  auto ok = store::CheckPassword(*store_, "admin", "correct horse");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ID, u->ID);
  EXPECT_EQ(ok->Username, "admin");

  // Every failing check costs exactly one bcrypt comparison, known name or not.
  struct Case {
    const char* name;
    const char* user;
    const char* password;
  };
  // Names are compared exactly: neither case nor surrounding blanks are evened out.
  const Case cases[] = {
      {"wrong password", "admin", "wrong horse"},
      {"unknown name", "nobody", "correct horse"},
      {"name differs in case", "Admin", "correct horse"},
      {"name with blanks", " admin", "correct horse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across calls, so only the difference around a single check means
    // something.
    uint64_t before = password::Comparisons();
    auto r = store::CheckPassword(*store_, c.user, c.password);
    ASSERT_FALSE(r);
    // A wrong password and an unknown name give the same error, so the answer does not tell
    // whether the account exists.
    EXPECT_TRUE(SameError(r.error(), ErrNotFound));
    EXPECT_EQ(password::Comparisons() - before, 1u);
  }
}

TEST_F(AccountsTest, SSOOnlyAccountPassesOnlyAfterSetPassword) {
  auto u = store::CreateUser(*store_, "sso", "password1");
  ASSERT_TRUE(u);
  // Sets the flag directly, leaving the valid hash in place: the refusal below is due to the flag
  // and not to the password.
  ASSERT_TRUE(Q().Exec("UPDATE users SET sso_only = 1 WHERE id = ?", {u->ID}));
  uint64_t before = password::Comparisons();
  auto r = store::CheckPassword(*store_, "sso", "password1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(SameError(r.error(), ErrNotFound));
  // The comparison takes place even though the flag alone decides, so such an account does not
  // stand out by a faster answer.
  EXPECT_EQ(password::Comparisons() - before, 1u);

  // Setting a password does two things at once: it replaces the hash, so the old password stops
  // working, and it clears the SSO-only flag.
  ASSERT_TRUE(store::SetPassword(*store_, u->ID, "password2"));
  EXPECT_TRUE(store::CheckPassword(*store_, "sso", "password2"));
  EXPECT_FALSE(store::CheckPassword(*store_, "sso", "password1"));
  EXPECT_FALSE(store::GetUser(*store_, u->ID)->SSOOnly);

  auto missing = store::SetPassword(*store_, 9999, "password3");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(SameError(missing.error(), ErrNotFound));
}

TEST(Password, RefusesWhatBcryptWouldSilentlyCut) {
  // Bcrypt looks at the first 72 bytes only, so with 73 bytes two different passwords could share
  // a hash. The limit itself is still accepted.
  EXPECT_TRUE(password::Hash(std::string(72, 'a')));
  EXPECT_FALSE(password::Hash(std::string(73, 'a')));
  // The explicit length keeps the zero byte in the text; without it the string would end after
  // "ab" and the case would test nothing.
  EXPECT_FALSE(password::Hash(std::string("ab\0cd", 5)));
  // A stored value that is no hash counts as a mismatch and not as an error of its own.
  EXPECT_FALSE(password::Matches("x", "not a hash"));
  EXPECT_FALSE(password::Matches("x", ""));
  EXPECT_EQ(password::DummyHash().substr(0, 7), "$2b$10$");
  // The dummy has to cost as much as a real hash, or checks of unknown names would take a
  // different time. Raising the cost therefore needs a new dummy hash too.
  static_assert(password::kCost == 10, "the dummy hash is written out at this cost");
  // A well-formed hash: comparing against it runs the full bcrypt work.
  EXPECT_TRUE(password::Matches("korvane timing guard", password::DummyHash()));
}

TEST_F(AccountsTest, ListAndGetUsersWithIdentities) {
  auto empty = store::ListUsers(*store_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  int64_t b = insertUser("bob");
  int64_t a = insertUser("Zed");  // capitals sort first
  int64_t c = insertUser("alice");
  ASSERT_TRUE(Q().Exec("INSERT INTO user_identities (user_id, provider, issuer, subject, created_at) VALUES"
                       " (?, 'zitadel', 'https://z', 's1', 1), (?, 'github', 'https://g', 's2', 1)",
                       {b, b}));
  auto list = store::ListUsers(*store_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // Names are sorted by byte value: 'Z' is 90 and 'a' is 97, so "Zed" comes before "alice" and
  // "bob", whatever the order of insertion.
  EXPECT_EQ((*list)[0].ID, a);
  EXPECT_EQ((*list)[1].ID, c);
  EXPECT_EQ((*list)[2].ID, b);
  ASSERT_EQ((*list)[2].Identities.size(), 2u);
  // Identities are ordered by provider: github was inserted second and has id 2, yet it comes
  // first.
  EXPECT_EQ((*list)[2].Identities[0].Provider, "github");
  EXPECT_EQ((*list)[2].Identities[1].Provider, "zitadel");
  EXPECT_TRUE((*list)[0].Identities.empty());

  // Issuer and subject never leave the server.
  EXPECT_EQ(ToJSON((*list)[2].Identities[0]),
            R"({"id":2,"user_id":)" + std::to_string(b) + R"(,"provider":"github","email":"","created_at":1,"last_login_at":0})");
  // An account without identities leaves the field out instead of sending an empty list.
  EXPECT_EQ(ToJSON((*list)[0]).find("identities"), std::string::npos);

  auto got = store::GetUser(*store_, b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Username, "bob");
  EXPECT_EQ(got->CreatedAt, 1);
  EXPECT_EQ(got->Identities.size(), 2u);
  auto missing = store::GetUser(*store_, 12345);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(SameError(missing.error(), ErrNotFound));
}

TEST_F(AccountsTest, DeleteUserGuards) {
  struct Case {
    const char* name;
    std::vector<bool> accounts;  // sso_only of each account
    int victim;                  // index into accounts, -1 for an unknown id
    // Points to one of the store's error values, so the loop can compare the result with exactly
    // that error.
    const Error* want;           // nullptr: deleted
  };
  // The cases also fix which refusal wins. An unknown id is reported as not found even when one
  // account is left, and deleting the only account gives ErrLastAccount although it is the last
  // one with a password too.
  const Case cases[] = {
      {"only account", {false}, 0, &ErrLastAccount},
      {"unknown id with one account", {false}, -1, &ErrNotFound},
      {"only password account beside an SSO one", {false, true}, 0, &ErrLastPasswordAccount},
      {"SSO account while a password account remains", {false, true}, 1, nullptr},
      {"one of two password accounts", {false, false}, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own accounts from nothing; a leftover one would change which guard
    // applies.
    ASSERT_TRUE(Q().Exec("DELETE FROM users"));
    std::vector<int64_t> ids;
    // Ids are collected because the database chooses them and they need not start at 1 in each
    // case.
    for (size_t i = 0; i < c.accounts.size(); ++i) ids.push_back(insertUser("u" + std::to_string(i), c.accounts[i]));
    int64_t victim = c.victim < 0 ? 99999 : ids[c.victim];
    auto r = store::DeleteUser(*store_, victim);
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(SameError(r.error(), *c.want)) << r.error().Message();
      // A refused deletion must leave all accounts in place.
      EXPECT_EQ(count("SELECT COUNT(*) FROM users"), static_cast<int64_t>(c.accounts.size()));
    } else {
      EXPECT_TRUE(r);
      EXPECT_EQ(count("SELECT COUNT(*) FROM users"), static_cast<int64_t>(c.accounts.size()) - 1);
    }
  }
}

TEST_F(AccountsTest, DeleteUserTakesSessionsAndIdentities) {
  // Without a remaining password account the guard would refuse the deletion below.
  insertUser("keeper");
  int64_t sso = insertUser("sso", true);
  ASSERT_TRUE(store::CreateSession(*store_, sso));
  ASSERT_TRUE(Q().Exec("INSERT INTO user_identities (user_id, provider, issuer, subject, created_at)"
                       " VALUES (?, 'p', 'i', 's', 1)",
                       {sso}));
  ASSERT_TRUE(store::DeleteUser(*store_, sso));
  // No other account has a session or an identity here, so both tables must end up empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_identities"), 0);
}

TEST_F(AccountsTest, SessionsLastFourteenDaysAndNeverExtend) {
  int64_t uid = insertUser("ann");
  // Reading the clock before and after gives a window, since a second may pass during the call.
  int64_t before = NowUnix();
  auto tok = store::CreateSession(*store_, uid);
  ASSERT_TRUE(tok);
  int64_t after = NowUnix();
  int64_t expires = *Q().QueryInt("SELECT expires_at FROM sessions");
  // Fourteen days are 14 * 24 * 3600 = 1209600 seconds.
  EXPECT_GE(expires, before + 1209600);
  EXPECT_LE(expires, after + 1209600);
  // Creating a session also records the time of login on the account.
  auto login = store::GetUser(*store_, uid)->LastLoginAt;
  EXPECT_GE(login, before);
  EXPECT_LE(login, after);

  auto u = store::SessionUser(*store_, *tok);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ID, uid);
  EXPECT_EQ(u->Username, "ann");
  EXPECT_EQ(*Q().QueryInt("SELECT expires_at FROM sessions"), expires) << "using a session does not extend it";

  // Fourteen days later the expiry equals (or is before) now: no longer valid.
  ASSERT_TRUE(Q().Exec("UPDATE sessions SET expires_at = ?", {NowUnix()}));
  auto gone = store::SessionUser(*store_, *tok);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(SameError(gone.error(), ErrNotFound));
  // Created after the update, so it keeps its full lifetime. The purge has to remove the expired
  // row and leave this one, which gives the count of 1.
  auto live = store::CreateSession(*store_, uid);
  ASSERT_TRUE(store::PurgeSessions(*store_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_TRUE(store::SessionUser(*store_, *live));

  auto unknown = store::SessionUser(*store_, randomToken().value());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(SameError(unknown.error(), ErrNotFound));
}

TEST_F(AccountsTest, SessionDeletions) {
  int64_t a = insertUser("a");
  int64_t b = insertUser("b");
  auto a1 = *store::CreateSession(*store_, a);
  auto a2 = *store::CreateSession(*store_, a);
  auto a3 = *store::CreateSession(*store_, a);
  auto b1 = *store::CreateSession(*store_, b);

  ASSERT_TRUE(store::DeleteSession(*store_, a1));
  ASSERT_TRUE(store::DeleteSession(*store_, a1)) << "deleting a missing session is no error";
  EXPECT_FALSE(store::SessionUser(*store_, a1));

  // Keeps the session of the given token and removes the others of the same user: a3 goes, while
  // b1 belongs to someone else and stays.
  ASSERT_TRUE(store::DeleteOtherSessions(*store_, a, a2));
  EXPECT_TRUE(store::SessionUser(*store_, a2));
  EXPECT_FALSE(store::SessionUser(*store_, a3));
  EXPECT_TRUE(store::SessionUser(*store_, b1));

  ASSERT_TRUE(store::DeleteOtherSessions(*store_, a, randomToken().value()));
  EXPECT_FALSE(store::SessionUser(*store_, a2)) << "a token of no session keeps nothing";

  auto b2 = *store::CreateSession(*store_, b);
  // This variant spares no session, unlike the one above that is told which token to keep.
  ASSERT_TRUE(store::DeleteUserSessions(*store_, b));
  EXPECT_FALSE(store::SessionUser(*store_, b1));
  EXPECT_FALSE(store::SessionUser(*store_, b2));
}

TEST_F(AccountsTest, LookupStampsLastUse) {
  auto made = store::CreateAPIToken(*store_, "read", false);
  ASSERT_TRUE(made);
  const std::string token = made->second;

  int64_t before = NowUnix();
  // The lookup returns the record as it was before the call and stamps the use as a side effect,
  // so a caller sees the previous use and not its own.
  auto first = store::LookupAPIToken(*store_, token);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, made->first.ID);
  EXPECT_FALSE(first->CanWrite);
  EXPECT_FALSE(first->LastUsedAt) << "the first lookup sees no earlier use";
  auto stamped = Q().QueryInt("SELECT last_used_at FROM api_tokens");
  ASSERT_TRUE(stamped);
  EXPECT_GE(*stamped, before);

  auto second = store::LookupAPIToken(*store_, token);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->LastUsedAt);
  // The second lookup reports the stamp left by the first one.
  EXPECT_EQ(*second->LastUsedAt, *stamped);
  EXPECT_NE(ToJSON(*first).find(R"("last_used_at":null)"), std::string::npos);
  EXPECT_NE(ToJSON(*second).find(R"("last_used_at":)" + std::to_string(*stamped)), std::string::npos);

  // Only the complete token matches: not without its marker, not with a character added, not
  // empty, and not by the prefix that lists display.
  for (const std::string& bad : {token.substr(3), token + "x", std::string(), made->first.Prefix}) {
    auto r = store::LookupAPIToken(*store_, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(SameError(r.error(), ErrNotFound));
  }
}

TEST_F(AccountsTest, ListAndDeleteTokens) {
  auto empty = store::ListAPITokens(*store_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto t1 = store::CreateAPIToken(*store_, "one", false);
  auto t2 = store::CreateAPIToken(*store_, "two", true);
  auto list = store::ListAPITokens(*store_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "one");
  EXPECT_EQ((*list)[1].Name, "two");
  EXPECT_TRUE((*list)[1].CanWrite);

  ASSERT_TRUE(store::DeleteAPIToken(*store_, t1->first.ID));
  // Unlike sessions, a token that is already gone gives an error, so the caller learns that the id
  // matched nothing.
  auto again = store::DeleteAPIToken(*store_, t1->first.ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(SameError(again.error(), ErrNotFound));
  // The deletion takes effect with the next lookup, and the other token keeps working.
  EXPECT_FALSE(store::LookupAPIToken(*store_, t1->second));
  EXPECT_TRUE(store::LookupAPIToken(*store_, t2->second));
}

TEST_F(AccountsTest, WorksInsideATransaction) {
  int64_t uid = insertUser("tx");
  // Lives outside the callback so that the token is still at hand once the transaction has ended.
  std::string token;
  auto r = store_->WithTx(Context::Background(), [&](Store& s) -> Result<void> {
    // Uses the store passed to the callback, which belongs to the transaction, and not the
    // fixture's store_.
    auto t = store::CreateSession(s, uid);
    if (!t) return Fail(t.error());
    token = *t;
    // The session was created without trouble; the returned failure alone makes WithTx undo it.
    return Fail(Error::Plain("undo"));
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(store::SessionUser(*store_, token)) << "the session was rolled back with the unit";
}

}  // namespace
}  // namespace kr::store
