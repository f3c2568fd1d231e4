/*
 * Checks accounts with SSO logins: e-mail addresses, linked identities, and the sessions opened
 * through a provider. An identity ties an account to a provider, issuer and subject, while a
 * session carries provider and subject itself, so unlinking has to find the sessions by those
 * values. Most tests set up rows through the fixture's helpers, call the store functions, and
 * check both the returned value and what is left in the tables. Times and flags that the store
 * functions would not set as needed are written with plain SQL.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "store/accounts.h"
#include "store/identities.h"
#include "store/records_accounts.h"
#include "support/store_fixture.h"
#include "util/time.h"

namespace kr::store {
namespace {

// The helpers report a failure and return 0 or an empty value instead of stopping the test, as
// ASSERT macros work only in functions returning void.
class IdentitiesTest : public StoreTest {
 protected:
  // Writes the row directly, past the checks of the store functions, so a test can start from
  // states such as an SSO-only account with no linked login. The hash 'x' is a mere filler, as no
  // test here logs in with a password.
  int64_t user(const std::string& name, bool ssoOnly = false, const std::string& email = "") {
    auto r = Q().Exec(
        "INSERT INTO users (username, password_hash, created_at, sso_only, email) VALUES (?, 'x', 1, ?, ?)",
        {name, ssoOnly, email});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->lastInsertId : 0;
  }
  UserIdentity link(int64_t uid, const std::string& provider, const std::string& subject) {
    auto r = store::LinkIdentity(*store_, uid, provider, "https://" + provider, subject, "");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : UserIdentity{};
  }
  // The default refresh value has the "v2:" prefix because the store refuses a token without a
  // known prefix. An empty one is accepted, but such a session is never due for a check. The
  // lifetime is in seconds.
  std::string ssoSession(int64_t uid, const std::string& provider, const std::string& subject,
                         const std::string& sid = "", const std::string& refresh = "v2:sealed",
                         int64_t lifetime = 3600) {
    SSOSession s;
    s.Provider = provider;
    s.Subject = subject;
    s.SID = sid;
    s.Refresh = refresh;
    s.IDToken = "id.token";
    auto r = store::CreateSSOSession(*store_, uid, s, lifetime);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : "";
  }
  int64_t count(const char* sql) { return *Q().QueryInt(sql); }
};

// The ASSERT leaves only this helper when the call unexpectedly succeeded; the calling test goes
// on. It keeps error() from being read on a success.
void expectErr(const Result<void>& r, const Error& want) {
  ASSERT_FALSE(r);
  EXPECT_TRUE(SameError(r.error(), want)) << r.error().Message();
}

TEST(NormEmail, Cases) {
  struct Case {
    std::string in;
    const char* want;  // nullptr: invalid
  };
  // Surrounding white space is trimmed and letters are lowered, beyond ASCII too. A blank address
  // is valid and becomes empty. White space inside, angle brackets, commas, semicolons and quotes
  // are refused, and so is an empty part on either side of the "@".
  const Case cases[] = {
      {"  Ann@Example.ORG \t", "ann@example.org"},
      {"", ""},
      {"   ", ""},
      {"ann@example", nullptr},
      {"@example.org", nullptr},
      {"ann@", nullptr},
      {"ann smith@example.org", nullptr},
      {"ann@exa\tmple.org", nullptr},
      {"<ann@example.org>", nullptr},
      {"ann,bob@example.org", nullptr},
      {"ann;@example.org", nullptr},
      {"\"ann\"@example.org", nullptr},
      {"a@b@example.org", "a@b@example.org"},
      {"a.b@example", nullptr},  // the dot must follow the last "@"
      {"ÄNN@Example.de", "änn@example.de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = NormEmail(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(SameError(r.error(), ErrEmailInvalid));
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(NormEmail, LengthLimitIs254Bytes) {
  std::string domain = "@example.org";  // 12 bytes
  // 242 letters and the 12 bytes of the domain make 254, the longest address accepted; one letter
  // more is refused.
  EXPECT_TRUE(NormEmail(std::string(254 - domain.size(), 'a') + domain));
  EXPECT_FALSE(NormEmail(std::string(255 - domain.size(), 'a') + domain));
}

TEST_F(IdentitiesTest, SetUserEmailAndFindByIt) {
  int64_t a = user("a");
  int64_t b = user("b");
  ASSERT_TRUE(store::SetUserEmail(*store_, a, " Ann@Example.org "));
  EXPECT_EQ(store::GetUser(*store_, a)->Email, "ann@example.org");
  expectErr(store::SetUserEmail(*store_, b, "ANN@example.ORG"), ErrEmailTaken);
  expectErr(store::SetUserEmail(*store_, b, "not-an-address"), ErrEmailInvalid);
  expectErr(store::SetUserEmail(*store_, 999, "x@example.org"), ErrNotFound);
  ASSERT_TRUE(store::SetUserEmail(*store_, a, "ann@example.org")) << "the own address again is no clash";

  auto found = store::UserByEmail(*store_, "ANN@example.org");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, a);
  // A lookup reports empty and malformed addresses as not found, not as invalid. The empty one
  // matters most: account b has no address at this point and must not be matched by it.
  for (const char* bad : {"", "nope", "other@example.org"}) {
    SCOPED_TRACE(bad);
    auto r = store::UserByEmail(*store_, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(SameError(r.error(), ErrNotFound));
  }

  ASSERT_TRUE(store::SetUserEmail(*store_, a, ""));
  ASSERT_TRUE(store::SetUserEmail(*store_, b, "   "));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE email = ''"), 2) << "many accounts may have no address";
}

// The normalised address serves as both username and e-mail, and the account starts as SSO-only.
TEST_F(IdentitiesTest, CreateSSOUserNamesAfterTheAddress) {
  auto u = store::CreateSSOUser(*store_, " Eve@Example.org");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Username, "eve@example.org");
  EXPECT_EQ(u->Email, "eve@example.org");
  EXPECT_TRUE(u->SSOOnly);
  // The returned record does not carry the creation time; only reading the account again gives it.
  EXPECT_EQ(u->CreatedAt, 0);
  auto stored = store::GetUser(*store_, u->ID);
  EXPECT_TRUE(stored->SSOOnly);
  EXPECT_GT(stored->CreatedAt, 0);

  auto taken = store::CreateSSOUser(*store_, "EVE@example.org");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(SameError(taken.error(), ErrEmailTaken));

  // Unlike in SetUserEmail, an empty address is an error here, since the username is made from it.
  for (const char* bad : {"", "eve"}) {
    auto r = store::CreateSSOUser(*store_, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(SameError(r.error(), ErrEmailInvalid));
  }
}

// A taken username gets a number, starting at 2. With the plain name and "-2" in use, the third
// try "-3" is free.
TEST_F(IdentitiesTest, CreateSSOUserTriesNumberedNames) {
  user("bob@example.org");
  user("bob@example.org-2");
  auto third = store::CreateSSOUser(*store_, "bob@example.org");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Username, "bob@example.org-3");

  // Every one of the 99 names taken: a coded error, recognised by its code.
  user("carl@example.org");
  // The plain name and the suffixes 2 to 99 make 99 names, after which the call gives up.
  for (int n = 2; n <= 99; ++n) user("carl@example.org-" + std::to_string(n));
  auto none = store::CreateSSOUser(*store_, "carl@example.org");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), "user.usernameTaken");
  EXPECT_EQ(none.error().Message(), "username already exists");

  // The address has 82 bytes, and the username keeps the first 60 while the e-mail stays whole.
  // The second address differs only after the cut, so its name clashes and gets "-2", which is
  // added after the 60 bytes and not counted in them.
  std::string longAddr = std::string(70, 'l') + "@example.org";
  auto cut = store::CreateSSOUser(*store_, longAddr);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Username, std::string(60, 'l'));
  EXPECT_EQ(cut->Email, longAddr);
  auto cut2 = store::CreateSSOUser(*store_, std::string(70, 'l') + "@example.net");
  ASSERT_TRUE(cut2);
  EXPECT_EQ(cut2->Username, std::string(60, 'l') + "-2");

  // A cut never splits a character.
  auto utf8 = store::CreateSSOUser(*store_, std::string(59, 'u') + "é@example.org");
  // The "é" takes bytes 60 and 61, so a cut at 60 bytes would leave half of it. The name therefore
  // ends one byte earlier, at 59.
  ASSERT_TRUE(utf8);
  EXPECT_EQ(utf8->Username, std::string(59, 'u'));
}

// Two rules meet here: a login, meaning provider, issuer and subject together, belongs to one
// account at most, and an account has at most one login per provider. Linking a second login of
// the same provider replaces the first, while a login held by another account is refused.
TEST_F(IdentitiesTest, LinkIdentityRules) {
  int64_t a = user("a");
  int64_t b = user("b");
  auto first = store::LinkIdentity(*store_, a, "corp", "https://corp", "sub-1", "Ann@Corp.example");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Email, "ann@corp.example");
  EXPECT_EQ(first->UserID, a);
  EXPECT_GT(first->CreatedAt, 0);
  EXPECT_EQ(first->CreatedAt, first->LastLoginAt);

  auto taken = store::LinkIdentity(*store_, b, "corp", "https://corp", "sub-1", "");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(SameError(taken.error(), ErrIdentityTaken));
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_identities"), 1);
  EXPECT_TRUE(store::GetUser(*store_, b)->Identities.empty());

  // The same login under another issuer is another login.
  EXPECT_TRUE(store::LinkIdentity(*store_, b, "corp", "https://corp2", "sub-1", ""));

  // Linking a login the account already has succeeds, but under a new row ID, so an ID kept from
  // before no longer finds it.
  auto again = store::LinkIdentity(*store_, a, "corp", "https://corp", "sub-1", "");
  ASSERT_TRUE(again);
  EXPECT_NE(again->ID, first->ID) << "a re-link replaces the row";

  auto second = store::LinkIdentity(*store_, a, "corp", "https://corp", "sub-2", "");
  ASSERT_TRUE(second);
  auto ids = store::GetUser(*store_, a)->Identities;
  ASSERT_EQ(ids.size(), 1u) << "one login per provider and account";
  EXPECT_EQ(ids[0].Subject, "sub-2");
  // The subject "sub-1" is in use elsewhere, but under another provider it is a different login.
  ASSERT_TRUE(store::LinkIdentity(*store_, a, "other", "https://other", "sub-1", ""));
  EXPECT_EQ(store::GetUser(*store_, a)->Identities.size(), 2u);

  auto noIssuer = store::LinkIdentity(*store_, a, "corp", "", "sub-3", "");
  ASSERT_FALSE(noIssuer);
  EXPECT_EQ(noIssuer.error().Message(), "link identity: issuer missing");

  // The lookup returns the account with all its identities, and beside it the one identity that
  // matched.
  auto by = store::UserByIdentity(*store_, "corp", "https://corp", "sub-2");
  ASSERT_TRUE(by);
  EXPECT_EQ(by->first.ID, a);
  EXPECT_EQ(by->first.Identities.size(), 2u);
  EXPECT_EQ(by->second.ID, second->ID);
  EXPECT_EQ(by->second.Issuer, "https://corp");
  // Neither may match: an empty issuer is no wildcard, and "sub-1" at this issuer was replaced by
  // "sub-2" above.
  for (auto [issuer, subject] : {std::pair{"", "sub-2"}, std::pair{"https://corp", "sub-1"}}) {
    auto r = store::UserByIdentity(*store_, "corp", issuer, subject);
    ASSERT_FALSE(r);
    EXPECT_TRUE(SameError(r.error(), ErrNotFound));
  }

  store::TouchIdentity(*store_, second->ID, "NEW@corp.example");
  auto touched = store::GetUser(*store_, a)->Identities;
  // Account a has two identities and their order is not part of this check, so the touched one is
  // searched by its ID.
  auto it = std::find_if(touched.begin(), touched.end(), [&](const auto& i) { return i.ID == second->ID; });
  ASSERT_NE(it, touched.end());
  EXPECT_EQ(it->Email, "new@corp.example");
}

// A failed link inside a caller's transaction must undo its own work and leave the transaction
// usable. The callback ignores the clash and returns success, so the commit must keep the "git"
// link made before it.
TEST_F(IdentitiesTest, LinkIdentityIsASavepointInATransaction) {
  int64_t a = user("a");
  int64_t b = user("b");
  link(a, "corp", "s");
  auto r = store_->WithTx(Context::Background(), [&](Store& s) -> Result<void> {
    if (auto ok = store::LinkIdentity(s, b, "git", "https://git", "s", ""); !ok) return Fail(ok.error());
    auto clash = store::LinkIdentity(s, b, "corp", "https://corp", "s", "");
    EXPECT_FALSE(clash);
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(store::GetUser(*store_, b)->Identities.size(), 1u) << "the failed link undid only itself";
}

// Account a has three sessions, one through each login and one with a password, to show that
// unlinking ends only those of the removed login.
TEST_F(IdentitiesTest, UnlinkIdentity) {
  int64_t a = user("a");
  int64_t other = user("other");
  auto corp = link(a, "corp", "s1");
  auto git = link(a, "git", "s2");
  auto foreign = link(other, "corp", "s9");
  std::string viaCorp = ssoSession(a, "corp", "s1");
  std::string viaGit = ssoSession(a, "git", "s2");
  std::string password = *store::CreateSession(*store_, a);

  // An identity of another account is reported as not found, just like an unknown account, and
  // nothing is removed.
  auto notMine = store::UnlinkIdentity(*store_, a, foreign.ID);
  ASSERT_FALSE(notMine);
  EXPECT_TRUE(SameError(notMine.error(), ErrNotFound));
  auto noUser = store::UnlinkIdentity(*store_, 999, corp.ID);
  ASSERT_FALSE(noUser);
  EXPECT_TRUE(SameError(noUser.error(), ErrNotFound));

  auto removed = store::UnlinkIdentity(*store_, a, corp.ID);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Provider, "corp");
  EXPECT_FALSE(store::SessionUser(*store_, viaCorp)) << "sessions of that login end";
  EXPECT_TRUE(store::SessionUser(*store_, viaGit));
  EXPECT_TRUE(store::SessionUser(*store_, password));

  // With "git" as the only login left, an SSO-only account could not sign in any more once it is
  // unlinked, so the call is refused and the link stays.
  ASSERT_TRUE(Q().Exec("UPDATE users SET sso_only = 1 WHERE id = ?", {a}));
  auto last = store::UnlinkIdentity(*store_, a, git.ID);
  ASSERT_FALSE(last);
  EXPECT_TRUE(SameError(last.error(), ErrSSOOnlyNoLogin));
  EXPECT_EQ(store::GetUser(*store_, a)->Identities.size(), 1u);
}

// An account may become SSO-only if it has a linked login and some other account still has
// password login. An account that is SSO-only already passes without the second condition, as the
// call takes no password login away.
TEST_F(IdentitiesTest, SetSSOOnlyGuards) {
  struct Case {
    const char* name;
    bool identity;      // the account has a linked login
    bool alreadySSO;    // the account is SSO-only already
    bool otherPassword; // another account keeps password login
    // The expected error, or nullptr if the call must succeed.
    const Error* want;
  };
  const Case cases[] = {
      {"no linked login", false, false, true, &ErrSSOOnlyNoLogin},
      {"last password account", true, false, false, &ErrLastPasswordAccount},
      {"already SSO-only, no other password account", true, true, false, nullptr},
      {"allowed", true, false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The names "u" and "o" are used again in each case, and a leftover password account would
    // satisfy the rule about the last one.
    ASSERT_TRUE(Q().Exec("DELETE FROM users"));
    int64_t u = user("u", c.alreadySSO);
    user("o", !c.otherPassword);
    if (c.identity) link(u, "corp", "s");
    auto r = store::SetSSOOnly(*store_, u, true);
    if (c.want) {
      expectErr(r, *c.want);
      EXPECT_FALSE(store::GetUser(*store_, u)->SSOOnly);
    } else {
      EXPECT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(store::GetUser(*store_, u)->SSOOnly);
    }
  }
  expectErr(store::SetSSOOnly(*store_, 999, true), ErrNotFound);
  expectErr(store::SetSSOOnly(*store_, 999, false), ErrNotFound);
  // The last case left "u" SSO-only, so this turns a set flag off.
  int64_t u = *Q().QueryInt("SELECT id FROM users WHERE username = 'u'");
  ASSERT_TRUE(store::SetSSOOnly(*store_, u, false));
  EXPECT_FALSE(store::GetUser(*store_, u)->SSOOnly);
}

// A session is found by its token, though the row holds only the token's hash. Times are compared
// with "at least", since the clock may move on between reading it and the call.
TEST_F(IdentitiesTest, SSOSessionsAndTheirFields) {
  int64_t a = user("a");
  int64_t before = NowUnix();
  std::string tok = ssoSession(a, "corp", "s1", "sid-1", "v1:old", 7200);
  auto s = store::SessionSSO(*store_, tok);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TokenHash, hashToken(tok));
  EXPECT_EQ(s->UserID, a);
  EXPECT_EQ(s->Provider, "corp");
  EXPECT_EQ(s->Subject, "s1");
  EXPECT_EQ(s->SID, "sid-1");
  EXPECT_EQ(s->Refresh, "v1:old");
  EXPECT_EQ(s->IDToken, "id.token");
  EXPECT_GE(s->CheckedAt, before);
  EXPECT_GE(*Q().QueryInt("SELECT expires_at FROM sessions"), before + 7200);
  EXPECT_GE(store::GetUser(*store_, a)->LastLoginAt, before);
  EXPECT_TRUE(store::SessionUser(*store_, tok));

  std::string pw = *store::CreateSession(*store_, a);
  // A password session is found as well; its empty provider tells it from an SSO session.
  auto plain = store::SessionSSO(*store_, pw);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Provider, "");
  EXPECT_EQ(plain->Refresh, "");

  ASSERT_TRUE(Q().Exec("UPDATE sessions SET expires_at = 1"));
  EXPECT_TRUE(store::SessionSSO(*store_, tok)) << "expired or not";
  auto none = store::SessionSSO(*store_, randomToken().value());
  ASSERT_FALSE(none);
  EXPECT_TRUE(SameError(none.error(), ErrNotFound));
}

// A session is due if it has a refresh token, has not expired and was last checked before the
// cut-off. Each of the sessions set up here other than the two due ones breaks one of these
// conditions or belongs to a password login.
TEST_F(IdentitiesTest, DueSessionsAndRefreshUpdates) {
  int64_t a = user("a");
  std::string due1 = ssoSession(a, "corp", "s1");
  std::string due2 = ssoSession(a, "git", "s2");
  std::string expired = ssoSession(a, "corp", "s3");
  ssoSession(a, "corp", "s4", "", "");  // no refresh token
  std::string pw = *store::CreateSession(*store_, a);
  ASSERT_TRUE(Q().Exec("UPDATE sessions SET sso_checked_at = 100"));
  // This must follow the update of all rows, which would otherwise overwrite the 50. The older
  // time puts due2 first although it was created after due1.
  ASSERT_TRUE(Q().Exec("UPDATE sessions SET sso_checked_at = 50 WHERE token_hash = ?", {hashToken(due2)}));
  // An expiry equal to the current second already counts as expired, so the session is left out
  // however fast the test runs.
  ASSERT_TRUE(Q().Exec("UPDATE sessions SET expires_at = ? WHERE token_hash = ?", {NowUnix(), hashToken(expired)}));

  auto due = store::DueSSOSessions(*store_, 200, 10);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].TokenHash, hashToken(due2)) << "oldest check first";
  EXPECT_EQ((*due)[1].TokenHash, hashToken(due1));
  EXPECT_EQ((*due)[0].Refresh, "v2:sealed");
  EXPECT_EQ((*due)[0].IDToken, "") << "the ID token is not read";
  EXPECT_EQ(store::DueSSOSessions(*store_, 200, 1)->size(), 1u);
  EXPECT_TRUE(store::DueSSOSessions(*store_, 50, 10)->empty()) << "the cut-off is exclusive";

  // Stores the new token and the check time together. At 300 the session is past the cut-off of
  // 200, which leaves only due1 due.
  ASSERT_TRUE(store::MarkSSOChecked(*store_, hashToken(due2), "v2:new", 300));
  auto s = store::SessionSSO(*store_, due2);
  EXPECT_EQ(s->Refresh, "v2:new");
  EXPECT_EQ(s->CheckedAt, 300);
  EXPECT_EQ(store::DueSSOSessions(*store_, 200, 10)->size(), 1u);
  // Replaces the token alone: the check time stays 100, so the session remains due.
  ASSERT_TRUE(store::SetSSORefresh(*store_, hashToken(due1), "v1:again"));
  EXPECT_EQ(store::SessionSSO(*store_, due1)->Refresh, "v1:again");
  EXPECT_EQ(store::SessionSSO(*store_, due1)->CheckedAt, 100);
  EXPECT_TRUE(store::MarkSSOChecked(*store_, "no-such-hash", "v2:x", 1)) << "no row is no error";
  EXPECT_TRUE(store::SetSSORefresh(*store_, "no-such-hash", "v2:x"));

  auto old = store::SSORefreshesWithPrefix(*store_, "v1:");
  ASSERT_TRUE(old);
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ((*old)[0].TokenHash, hashToken(due1));
  EXPECT_EQ((*old)[0].Provider, "corp");
  EXPECT_EQ((*old)[0].Subject, "s1");
  EXPECT_EQ((*old)[0].Refresh, "v1:again");
  // The four are due1, due2, the expired one and the one without a refresh token. Neither expiry
  // nor an empty token leaves a session out here, but the password session has no provider.
  EXPECT_EQ(store::SSORefreshesWithPrefix(*store_, "")->size(), 4u) << "every session with a provider";

  ASSERT_TRUE(store::DeleteSessionHash(*store_, hashToken(due1)));
  EXPECT_FALSE(store::SessionSSO(*store_, due1));

  ASSERT_TRUE(store::DeletePasswordSessions(*store_, a));
  EXPECT_FALSE(store::SessionSSO(*store_, pw));
  // Of the five sessions, due1 and the password session are gone; the SSO sessions of the same
  // account stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 3);
}

// The three functions that write a refresh token refuse one without a prefix such as "v2:". A
// refused call must leave no new session behind and keep the token already stored.
TEST_F(IdentitiesTest, RefreshTokensAreNeverStoredInClear) {
  int64_t a = user("a");
  std::string tok = ssoSession(a, "corp", "s", "", "v2:sealed");
  SSOSession clear;
  clear.Provider = "corp";
  clear.Refresh = "provider-refresh-token";
  EXPECT_FALSE(store::CreateSSOSession(*store_, a, clear, 60));
  EXPECT_FALSE(store::MarkSSOChecked(*store_, hashToken(tok), "provider-refresh-token", 5));
  EXPECT_FALSE(store::SetSSORefresh(*store_, hashToken(tok), "provider-refresh-token"));
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(store::SessionSSO(*store_, tok)->Refresh, "v2:sealed");
  EXPECT_TRUE(store::SetSSORefresh(*store_, hashToken(tok), "")) << "no refresh token at all is allowed";
}

// Ends the sessions of a provider, narrowed by subject and session ID where these are given, and
// returns the accounts concerned. Several sessions share "sid-1" across accounts and providers, so
// that a match on too few fields would end too many.
TEST_F(IdentitiesTest, EndSSOSessions) {
  int64_t a = user("a");
  int64_t b = user("b");
  ssoSession(a, "corp", "sa", "sid-1");
  ssoSession(a, "corp", "sa", "sid-2");
  ssoSession(b, "corp", "sb", "sid-1");
  ssoSession(b, "git", "sb", "sid-1");
  store::CreateSession(*store_, a);

  auto bySid = store::EndSSOSessions(*store_, "corp", "sa", "sid-2");
  ASSERT_TRUE(bySid);
  EXPECT_EQ(*bySid, std::vector<int64_t>{a});
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 4);

  // An empty subject and session ID match any, so the two "corp" sessions left end. Those
  // remaining are b's "git" session and a's password session.
  auto all = store::EndSSOSessions(*store_, "corp", "", "");
  ASSERT_TRUE(all);
  // The order of the returned accounts is not fixed, so they are sorted before the comparison.
  auto ids = *all;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{a, b})) << "each account once";
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE sso_provider = 'corp'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 2);
  EXPECT_TRUE(store::EndSSOSessions(*store_, "none", "", "")->empty());
}

// Covers the clean-up after a change of the configured providers. An identity goes if its issuer
// no longer matches or its provider is not in the list, and one without an issuer is either given
// one or removed.
TEST_F(IdentitiesTest, ProviderMaintenance) {
  int64_t a = user("a");
  int64_t b = user("b");
  link(a, "corp", "s1");
  link(b, "corp", "s2");
  ASSERT_TRUE(store::LinkIdentity(*store_, b, "git", "https://git-old", "s3", ""));

  EXPECT_EQ(*store::DeleteStaleIdentities(*store_, "git", "https://git-new"), 1);
  EXPECT_EQ(*store::DeleteStaleIdentities(*store_, "corp", "https://corp"), 0);
  link(b, "git", "s3");
  EXPECT_EQ(*store::DeleteIdentitiesExcept(*store_, {"corp"}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_identities"), 2);

  // Logins from before issuers were recorded.
  ASSERT_TRUE(Q().Exec("UPDATE user_identities SET issuer = ''"));
  // The insert names no issuer, so the row gets the column's default, as an old login would have.
  ASSERT_TRUE(Q().Exec("INSERT INTO user_identities (user_id, provider, subject, created_at) VALUES (?, 'gone', 'x', 1)",
                       {a}));
  ASSERT_TRUE(Q().Exec("INSERT INTO user_identities (user_id, provider, subject, created_at) VALUES (?, 'blank', 'x', 1)",
                       {b}));
  // The result holds the number of identities filled in, then the number removed. Both "corp" rows
  // get their issuer; "gone" is not in the map and "blank" has an empty issuer there, so these two
  // are deleted.
  auto counts = store::BackfillIdentityIssuers(*store_, {{"corp", "https://corp"}, {"blank", ""}});
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->first, 2);
  EXPECT_EQ(counts->second, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_identities WHERE issuer = 'https://corp'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_identities"), 2);

  EXPECT_EQ(*store::DeleteIdentitiesExcept(*store_, {}), 2) << "an empty list removes all";
}

}  // namespace
}  // namespace kr::store
