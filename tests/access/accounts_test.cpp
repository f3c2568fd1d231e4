/*
 * Exercises the account rules and the endpoints for setup, login, logout, password change, API
 * tokens and user management against a real test store. The plain tests call rule functions
 * directly, while the fixture tests call a handler, capture its answer in Seen, and then read the
 * store, the limiter or the activity list to confirm what happened behind the answer. Store,
 * limiter, fake clock and activity list are shared within one test, so failure counts build up
 * from step to step. Many tests begin by creating the admin through setup, which works once per
 * empty user table, and later steps rely on that account.
 */
#include "access/accounts.h"

#include <gtest/gtest.h>

#include "store/accounts.h"
#include "store/records_accounts.h"
#include "support/fake_clock.h"
#include "support/store_fixture.h"
#include "util/crypto.h"
#include "util/strings.h"
#include "seen.h"

namespace kr::access {
namespace {

// The name may have 64 characters after trimming, so 64 letters inside blanks pass and 65 fail.
// Passwords are measured in bytes, from 8 to 72: four two-byte letters make 8 and pass, while "
// abc  " is 2 + 3 + 2 = 7 bytes and is too short.
TEST(AccountRules, UsernameAndPasswordLengths) {
  struct C {
    std::string user, pass;
    const char* code;  // nullptr: valid
  } cases[] = {
      {"  " + std::string(64, 'u') + "\t", std::string(8, 'p'), nullptr},
      {std::string(65, 'u'), std::string(8, 'p'), "user.usernameRequired"},
      {"   ", std::string(8, 'p'), "user.usernameRequired"},
      {"admin", std::string(72, 'p'), nullptr},
      {"admin", std::string(73, 'p'), "auth.passwordTooLong"},
      {"admin", std::string(7, 'p'), "auth.passwordTooShort"},
      {"admin", "ääää", nullptr},  // 8 bytes, 4 characters
      {"admin", "  abc  ", "auth.passwordTooShort"},
  };
  for (C& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.pass);
    // ValidCredentials trims the name in place, so it gets a copy; c.user must keep its blanks for
    // the comparison below.
    std::string u = c.user;
    auto r = ValidCredentials(u, c.pass);
    if (!c.code) {
      EXPECT_TRUE(r) << r.error().Message();
      EXPECT_EQ(u, std::string(TrimSpace(c.user)));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Code(), c.code);
    }
  }
}

TEST(AccountRules, CookiesAndSetupGate) {
  // Max-Age is 14 days: 14 * 86400 = 1209600 seconds. The flag adds nothing but Secure, and
  // clearing sends the same cookie with an empty value and Max-Age=0, which makes the browser drop
  // it.
  EXPECT_EQ(SessionCookie("tok", false), "kr_session=tok; Path=/; Max-Age=1209600; HttpOnly; SameSite=Lax");
  EXPECT_EQ(SessionCookie("tok", true), "kr_session=tok; Path=/; Max-Age=1209600; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(ClearSessionCookie(false), "kr_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

  // The whole token must match, so neither a prefix nor a longer string passes. Two empty strings
  // do not match either, otherwise an unset token could be met by sending nothing.
  EXPECT_TRUE(SetupTokenMatches("s3cret-token", "s3cret-token"));
  EXPECT_FALSE(SetupTokenMatches("s3cret-token", "s3cret"));
  EXPECT_FALSE(SetupTokenMatches("s3cret-token", "s3cret-tokenX"));
  EXPECT_FALSE(SetupTokenMatches("", ""));

  // A caller counts as direct and local when the peer is a loopback address and the second
  // argument, the sign of a proxy, is false. Behind a local proxy every visitor would appear as
  // 127.0.0.1.
  EXPECT_TRUE(DirectLocalCaller("127.0.0.1:4000", false));
  EXPECT_TRUE(DirectLocalCaller("[::1]:4000", false));
  EXPECT_FALSE(DirectLocalCaller("127.0.0.1:4000", true)) << "came through a proxy";
  EXPECT_FALSE(DirectLocalCaller("10.0.0.2:4000", false));
  // A configured token is demanded even from a direct local caller. Without one, that caller alone
  // may skip the check.
  EXPECT_TRUE(SetupTokenRequired("", false));
  EXPECT_FALSE(SetupTokenRequired("", true));
  EXPECT_TRUE(SetupTokenRequired("t", true));
}

// Returns the session token from the answer's Set-Cookie header. The prefix "kr_session=" has 11
// characters, so in "kr_session=tok; Path=/" the semicolon is at 14 and 14 - 11 = 3 characters are
// taken. The result is empty both without such a header and for a cleared cookie, so callers test
// for empty before relying on it.
std::string cookieToken(const Seen& a) {
  for (const auto& [k, v] : a.Headers) {
    if (k == "Set-Cookie" && v.starts_with("kr_session=")) return v.substr(11, v.find(';') - 11);
  }
  return "";
}

// Fixture that joins the handlers' environment to a limiter on a fake clock and to a list that
// records activity, so tests can move time and see what was logged.
class Accounts : public store::StoreTest {
 protected:
  // The base SetUp has to run first because the environment is built from *store_. The callback
  // stores entries as "action:user", the form the tests compare with, for example "login:admin".
  void SetUp() override {
    StoreTest::SetUp();
    env_ = std::make_unique<AccountsEnv>(AccountsEnv{*store_, limiter_, false, [this](auto action, auto user) {
                                                       activity_.push_back(std::string(action) + ":" + std::string(user));
                                                     }});
  }
  // Builds a request that passes the setup gate: direct, from loopback, with no token configured.
  // Tests then change single fields to close the gate. ClientIP is also the key under which a
  // refused token is counted.
  SetupInputs setup(std::string user, std::string pass) {
    SetupInputs in;
    in.Body.Username = std::move(user);
    in.Body.Password = std::move(pass);
    in.ClientIP = "127.0.0.1";
    in.DirectLocal = true;
    in.SetupMu = &setupMu_;
    return in;
  }
  // Creates the account through AuthSetup rather than in the store, then reads the user back by
  // checking the password. EXPECT is used because the ASSERT macros cannot return from a function
  // with a result.
  store::User makeAdmin() {
    Seen a = AuthSetup(*env_, setup("admin", "correct-horse"));
    EXPECT_EQ(a.Status, 200) << a.Body;
    return *store::CheckPassword(*store_, "admin", "correct-horse");
  }
  // The address is a parameter because failures are counted per address as well as per name; tests
  // vary it to trip one limit without the other.
  Seen login(std::string user, std::string pass, std::string ip) {
    return AuthLogin(*env_, Credentials{std::move(user), std::move(pass)}, ip);
  }

  // Declaration order matters: members are initialized from top to bottom and limiter_ calls
  // clk_.fn(), so the clock must come first. env_ works with limiter_ and comes last, so it is
  // destroyed before it.
  FakeClock clk_;
  LoginLimiter limiter_{clk_.fn()};
  std::mutex setupMu_;
  std::vector<std::string> activity_;
  std::unique_ptr<AccountsEnv> env_;
};

// Before setup the answer tells the page what the setup form needs. Once an account exists those
// hints disappear, although st still says a token is required, and the sso list appears instead.
TEST_F(Accounts, StatusBeforeAndAfterSetup) {
  StatusInputs st;
  st.SetupTokenRequired = true;
  st.DemoAvailable = false;
  Seen a = AuthStatus(*env_, st);
  EXPECT_EQ(a.Body, R"({"user":null,"setup_required":true,"setup_token_required":true,"demo_available":false})");
  store::User u = makeAdmin();
  st.User = u;
  a = AuthStatus(*env_, st);
  EXPECT_EQ(a.Body.find("setup_token_required"), std::string::npos);
  EXPECT_NE(a.Body.find(R"("setup_required":false,"sso":[])"), std::string::npos) << a.Body;
  EXPECT_NE(a.Body.find(R"("username":"admin")"), std::string::npos);
}

TEST_F(Accounts, SetupOnceAndOnlyOnce) {
  // The blanks around the name show that setup stores the trimmed form.
  SetupInputs in = setup("  admin ", "correct-horse");
  Seen a = AuthSetup(*env_, in);
  ASSERT_EQ(a.Status, 200) << a.Body;
  std::string token = cookieToken(a);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(store::SessionUser(*store_, token)->Username, "admin") << "the trimmed name, signed in";
  EXPECT_TRUE(activity_.empty()) << "setup records no login activity";

  // This request would pass the gate and has valid credentials, so the existing account is the
  // sole ground for the 409.
  Seen again = AuthSetup(*env_, setup("other", "correct-horse"));
  EXPECT_EQ(again.Status, 409);
  EXPECT_TRUE(again.Err->Is(ErrSetupDone));
  EXPECT_EQ(*store::UserCount(*store_), 1);
}

// A non-empty token in the body is used even if the header holds the right one; the header counts
// when the body is empty. The successful row must stay last, because after it an account exists
// and later rows would no longer get 200.
TEST_F(Accounts, SetupTokenChecks) {
  struct C {
    const char* name;
    std::string body, header;
    int status;
  } cases[] = {
      {"prefix", "s3cret", "", 403},
      {"body wins over header", "wrong", "s3cret-token", 403},
      {"missing", "", "", 403},
      {"header when body empty", "", "s3cret-token", 200},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    SetupInputs in = setup("admin", "correct-horse");
    in.ConfiguredToken = "s3cret-token";
    in.Body.SetupToken = c.body;
    in.HeaderToken = c.header;
    Seen a = AuthSetup(*env_, in);
    EXPECT_EQ(a.Status, c.status) << a.Body;
  }
  // The three refused rows count one failure apiece. The successful fourth neither adds one nor
  // resets the count.
  EXPECT_EQ(limiter_.Failures("127.0.0.1"), 3u);

  // After setup a wrong token still answers 403 (the token is checked first).
  SetupInputs in = setup("admin2", "correct-horse");
  in.ConfiguredToken = "s3cret-token";
  Seen refused = AuthSetup(*env_, in);
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(refused.Err->Message(), "the setup token (KR_SETUP_TOKEN) is missing or wrong");
  // With the right token the request gets past the gate and reaches the check for an existing
  // account, hence 409 instead of 403.
  in.Body.SetupToken = "s3cret-token";
  EXPECT_EQ(Seen(AuthSetup(*env_, in)).Status, 409);
}

TEST_F(Accounts, SetupWithoutTokenOnlyForDirectLocalCaller) {
  SetupInputs in = setup("admin", "correct-horse");
  // A remote caller with neither a configured token nor a code has no way in. The attempt still
  // counts against its address.
  in.DirectLocal = false;
  in.ClientIP = "203.0.113.9";
  Seen a = AuthSetup(*env_, in);
  EXPECT_EQ(a.Status, 403);
  // No token is configured: what is asked for is the code from the log.
  EXPECT_TRUE(a.Err->Is(ErrSetupCodeInvalid));
  EXPECT_EQ(a.Err->Code(), "setup.tokenInvalid");
  EXPECT_EQ(a.Err->Message(), "the setup code from the start-up log is missing or wrong");
  EXPECT_EQ(*store::UserCount(*store_), 0);
  EXPECT_EQ(limiter_.Failures("203.0.113.9"), 1u);
}

TEST(AccountRules, SetupCodes) {
  auto a = NewSetupCode();
  ASSERT_TRUE(a) << a.error().Message();
  // The length is 4 * 4 characters plus 3 dashes = 19. The alphabet has 32 symbols, so 5 bits per
  // character and 16 * 5 = 80 bits.
  ASSERT_EQ(a->size(), 19u) << *a;  // four groups of four, 80 bits
  for (size_t i = 0; i < a->size(); ++i) {
    SCOPED_TRACE(*a);
    if (i % 5 == 4) {
      EXPECT_EQ((*a)[i], '-');
    } else {
      EXPECT_NE(std::string_view("23456789ABCDEFGHJKLMNPQRSTUVWXYZ").find((*a)[i]), std::string_view::npos);
    }
  }
  EXPECT_NE(*NewSetupCode(), *a);

  // Case, dashes and blanks are ignored when comparing, but the 16 symbols must all be there and
  // no more. "----" has no symbols left once the dashes are dropped, so it is refused like an
  // empty entry.
  SetupCode code("7KQM-X2PD-9HTW-C4RB");
  struct Case {
    const char* typed;
    bool ok;
  } cases[] = {
      {"7KQM-X2PD-9HTW-C4RB", true}, {"7kqm-x2pd-9htw-c4rb", true}, {"7KQM X2PD 9HTW C4RB", true},
      {"7KQMX2PD9HTWC4RB", true},    {"7KQM-X2PD-9HTW-C4R", false}, {"7KQM-X2PD-9HTW-C4RBX", false},
      {"", false},                   {"----", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(code.Matches(c.typed), c.ok);
  }
  // A retired code refuses even its own text, and a code made from an empty string matches
  // nothing, not even empty input.
  code.Retire();
  EXPECT_FALSE(code.Matches("7KQM-X2PD-9HTW-C4RB"));
  EXPECT_FALSE(SetupCode("").Matches(""));

  // While this object lives the random source fails, and NewSetupCode must then report an error
  // instead of handing out a predictable code.
  RandomSourceFault broken;
  EXPECT_FALSE(NewSetupCode());
}

TEST_F(Accounts, SetupCodeOpensSetupToOtherHostsUntilTheFirstAccount) {
  SetupCode code("7KQM-X2PD-9HTW-C4RB");
  // Sends setup from another host, with the code in the header field. The successful call retires
  // the shared code object, so the order of the calls below matters.
  auto remote = [&](std::string user, std::string given) {
    SetupInputs in = setup(std::move(user), "correct-horse");
    in.DirectLocal = false;
    in.ClientIP = "203.0.113.9";
    in.Code = &code;
    in.HeaderToken = std::move(given);
    return AuthSetup(*env_, std::move(in));
  };
  // Differs from the real code in its last character alone.
  Seen wrong = remote("admin", "7KQM-X2PD-9HTW-C4RC");
  EXPECT_EQ(wrong.Status, 403);
  EXPECT_TRUE(wrong.Err->Is(ErrSetupCodeInvalid));
  EXPECT_EQ(limiter_.Failures("203.0.113.9"), 1u);
  EXPECT_EQ(Seen(remote("admin", "")).Status, 403);
  EXPECT_EQ(Seen(remote("admin", "7kqm-x2pd-9htw-c4rb")).Status, 200);
  EXPECT_EQ(*store::UserCount(*store_), 1);
  // Once an account exists the code is gone: a second try is a wrong token.
  Seen again = remote("other", "7KQM-X2PD-9HTW-C4RB");
  EXPECT_EQ(again.Status, 403);
  // Counted are the wrong code, the empty one and the try after setup; the successful call in
  // between adds none.
  EXPECT_EQ(limiter_.Failures("203.0.113.9"), 3u);
  // A configured token takes precedence over the code.
  SetupCode second("AAAA-BBBB-CCCC-DDDD");
  SetupInputs in = setup("x", "correct-horse");
  in.DirectLocal = false;
  in.ConfiguredToken = "s3cret-token";
  in.Code = &second;
  // The text would match the code in second, so the 403 shows that the code is not consulted when
  // a token is configured.
  in.Body.SetupToken = "AAAA-BBBB-CCCC-DDDD";
  EXPECT_EQ(Seen(AuthSetup(*env_, in)).Status, 403);
}

// Setup and login share the per-address count, so guesses at one use up the attempts of the other.
TEST_F(Accounts, WrongSetupTokensBlockTheAddressForLoginToo) {
  makeAdmin();
  for (int i = 0; i < kAddressLimit; ++i) {
    SetupInputs in = setup("x", "correct-horse");
    in.ConfiguredToken = "s3cret-token";
    in.ClientIP = "198.51.100.7";
    EXPECT_EQ(Seen(AuthSetup(*env_, in)).Status, 403);
  }
  SetupInputs in = setup("x", "correct-horse");
  // The token is right this time, yet the answer is 429: the block is checked before the token, so
  // a blocked caller cannot learn whether a guess was correct.
  in.ConfiguredToken = in.Body.SetupToken = "s3cret-token";
  in.ClientIP = "198.51.100.7";
  EXPECT_EQ(Seen(AuthSetup(*env_, in)).Status, 429);
  EXPECT_EQ(Seen(login("admin", "correct-horse", "198.51.100.7")).Status, 429);
  // A neighbouring address gets in with the same name, so the refused setups were counted for the
  // address and not for the user.
  EXPECT_EQ(Seen(login("admin", "correct-horse", "198.51.100.8")).Status, 200);
  clk_.advance(kLoginWindow);
  EXPECT_EQ(Seen(login("admin", "correct-horse", "198.51.100.7")).Status, 200) << "the window has passed";
}

TEST_F(Accounts, DemoSetup) {
  // No DemoBundle is set at first, so asking for demo content is refused before the account is
  // written.
  SetupInputs in = setup("admin", "correct-horse");
  in.Body.Demo = true;
  Seen a = AuthSetup(*env_, in);
  EXPECT_EQ(a.Status, 400);
  EXPECT_TRUE(a.Err->Is(ErrDemoUnavailable));
  EXPECT_EQ(*store::UserCount(*store_), 0) << "nothing is created";

  in.DemoBundle = [] { return std::optional<std::string>("zip"); };
  // The install runs after the account exists. If it fails the answer is 500, but the account
  // stays and the cookie is still sent, so the user need not repeat setup.
  in.InstallDemo = [](std::string_view) -> Result<DemoResult> { return Fail(Error::Plain("disk full")); };
  a = AuthSetup(*env_, in);
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Err->As()->Code(), "setup.demoFailed");
  // The parameter is held as JSON text, so the string keeps its quotes.
  EXPECT_EQ(a.Err->As()->ParamsMap().at("error"), "\"disk full\"");
  EXPECT_EQ(store::SessionUser(*store_, cookieToken(a))->Username, "admin") << "the account stays signed in";

  // Emptying the table opens setup again, so the same inputs can be reused for the successful
  // case.
  ASSERT_TRUE(Q().Exec("DELETE FROM users"));
  // Reports the bundle's size as the third number: "zip" has 3 bytes, so "sources":3 shows that
  // the installer received the bundle.
  in.InstallDemo = [](std::string_view b) -> Result<DemoResult> { return DemoResult{25, 12, int64_t(b.size())}; };
  a = AuthSetup(*env_, in);
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_NE(a.Body.find(R"("demo":{"pages":25,"files":12,"sources":3})"), std::string::npos) << a.Body;
}

// One failed login is counted twice, under the address and under the folded user name, while the
// activity entry keeps the typed case without the blanks.
TEST_F(Accounts, LoginFailuresAndLimitsCheckedBeforeThePassword) {
  makeAdmin();
  Seen bad = login(" Admin ", "nope", "192.0.2.1");
  EXPECT_EQ(bad.Status, 401);
  EXPECT_TRUE(bad.Err->Is(ErrInvalidCredentials));
  EXPECT_EQ(limiter_.Failures("192.0.2.1"), 1u);
  EXPECT_EQ(limiter_.Failures(UserLimitKey("admin")), 1u);
  EXPECT_EQ(activity_.back(), "login_failed:Admin");
  EXPECT_EQ(Seen(login("nobody", "correct-horse", "192.0.2.1")).Status, 401) << "unknown user fails alike";

  // Starts at 2 because two failures are already counted for this address, so the loop brings it
  // exactly to kAddressLimit.
  for (int i = 2; i < kAddressLimit; ++i) login("admin", "nope", "192.0.2.1");
  ASSERT_EQ(limiter_.Failures("192.0.2.1"), size_t(kAddressLimit));
  // The password is correct; the 429 shows that the limit is checked first.
  Seen blocked = login("admin", "correct-horse", "192.0.2.1");
  EXPECT_EQ(blocked.Status, 429);
  EXPECT_TRUE(blocked.Err->Is(ErrTooManyAttempts));
  EXPECT_EQ(activity_.back(), "login_blocked:admin");
  login("admin", "nope", "192.0.2.1");
  EXPECT_EQ(limiter_.Failures("192.0.2.1"), size_t(kAddressLimit)) << "a limited attempt never reaches the password check";
  EXPECT_EQ(limiter_.Failures(UserLimitKey("admin")), size_t(kAddressLimit - 1)) << "one failure was for \"nobody\"";
}

// Spreads the failures over different addresses, one for each, so that no address limit is reached
// and the user key alone can block. Other spellings of the name fold to the same key and are
// blocked as well.
TEST_F(Accounts, UserKeyBlocksFromEveryAddress) {
  makeAdmin();
  for (int i = 0; i < kUserLimit; ++i) login("Admin", "nope", "203.0.113." + std::to_string(i));
  EXPECT_EQ(Seen(login("  ADMIN ", "correct-horse", "192.0.2.200")).Status, 429);
  Seen ok = login("admin", "correct-horse", "192.0.2.200");
  EXPECT_EQ(ok.Status, 429);
  clk_.advance(kLoginWindow);
  ok = login("admin", "correct-horse", "192.0.2.200");
  ASSERT_EQ(ok.Status, 200);
  EXPECT_EQ(activity_.back(), "login:admin");
  EXPECT_FALSE(cookieToken(ok).empty());
}

// Logging out without a session, or with an unknown token, still succeeds, and the clearing cookie
// goes out even if there was nothing to end.
TEST_F(Accounts, LogoutEndsSessionAndAlwaysClearsCookie) {
  store::User u = makeAdmin();
  Seen none = AuthLogout(*env_, {});
  EXPECT_EQ(none.Status, 200);
  EXPECT_EQ(none.Body, R"({"ok":true})");
  ASSERT_EQ(none.Headers.size(), 1u);
  EXPECT_EQ(none.Headers[0].second, ClearSessionCookie(false));

  std::string tok = cookieToken(login("admin", "correct-horse", "192.0.2.1"));
  Seen out = AuthLogout(*env_, {u, tok, {}});
  EXPECT_EQ(out.Status, 200);
  EXPECT_FALSE(store::SessionUser(*store_, tok));
  EXPECT_EQ(activity_.back(), "logout:admin");
  EXPECT_EQ(Seen(AuthLogout(*env_, {std::nullopt, std::string("unknown"), {}})).Status, 200);
}

// Opens two sessions besides the one from setup. The change must end the others but keep the one
// whose token is passed in, or the user would be signed out by their own action.
TEST_F(Accounts, PasswordChangeKeepsOnlyTheCurrentSession) {
  store::User u = makeAdmin();
  std::string mine = cookieToken(login("admin", "correct-horse", "192.0.2.1"));
  std::string other = cookieToken(login("admin", "correct-horse", "192.0.2.2"));

  Seen wrong = AuthPassword(*env_, u, {"nope", "new-password"}, mine);
  EXPECT_EQ(wrong.Status, 403);
  EXPECT_EQ(limiter_.Failures(PasswordLimitKey(u.ID)), 1u);
  EXPECT_EQ(Seen(AuthPassword(*env_, u, {"correct-horse", "short"}, mine)).Status, 400);

  Seen ok = AuthPassword(*env_, u, {"correct-horse", "new-password"}, mine);
  ASSERT_EQ(ok.Status, 200) << ok.Body;
  EXPECT_EQ(ok.Body, R"({"ok":true})");
  EXPECT_TRUE(store::SessionUser(*store_, mine));
  EXPECT_FALSE(store::SessionUser(*store_, other));
  EXPECT_TRUE(store::CheckPassword(*store_, "admin", "new-password"));

  // Starts at 1 because the first wrong password still counts: the successful change did not reset
  // it. These guesses count although "x" is too short as a new password, so the current password
  // is checked first.
  for (int i = 1; i < kPasswordLimit; ++i) AuthPassword(*env_, u, {"nope", "x"}, mine);
  EXPECT_EQ(Seen(AuthPassword(*env_, u, {"new-password", "newer-password"}, mine)).Status, 429);
  EXPECT_TRUE(store::CheckPassword(*store_, "admin", "new-password")) << "unchanged while limited";
}

// The secret appears in the answer to creation and not in the list, so a client has to keep it
// then. Names are trimmed first, which turns "  " into an empty name and a 400.
TEST_F(Accounts, Tokens) {
  EXPECT_EQ(Seen(CreateToken(*store_, {"  ", true})).Status, 400);
  Seen made = CreateToken(*store_, {" ci ", true});
  ASSERT_EQ(made.Status, 201) << made.Body;
  EXPECT_NE(made.Body.find(R"("name":"ci")"), std::string::npos);
  EXPECT_NE(made.Body.find(R"("secret":"kr_)"), std::string::npos);
  Seen list = ListTokens(*store_);
  EXPECT_EQ(list.Status, 200);
  EXPECT_EQ(list.Body.find("secret"), std::string::npos);
  auto tokens = *store::ListAPITokens(*store_);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(Seen(DeleteToken(*store_, tokens[0].ID)).Status, 204);
  // Deleting the same token twice gives 404, not a second 204.
  Seen gone = DeleteToken(*store_, tokens[0].ID);
  EXPECT_EQ(gone.Status, 404);
  EXPECT_TRUE(gone.Err->Is(store::ErrNotFound));
}

TEST_F(Accounts, Users) {
  store::User admin = makeAdmin();
  Seen made = CreateUser(*store_, {" editor ", "password-1"});
  ASSERT_EQ(made.Status, 201) << made.Body;
  // Collides with " editor " because that name was stored trimmed.
  Seen dup = CreateUser(*store_, {"editor", "password-2"});
  EXPECT_EQ(dup.Status, 409);
  EXPECT_EQ(dup.Err->Code(), "user.usernameTaken");
  EXPECT_EQ(Seen(CreateUser(*store_, {"", "password-2"})).Status, 400);

  store::User editor = *store::CheckPassword(*store_, "editor", "password-1");
  std::string edSession = *store::CreateSession(*store_, editor.ID);
  // The acting user comes before the target. No session token is given to be kept, and the
  // target's sessions end so that whoever used the old password is signed out.
  EXPECT_EQ(Seen(ResetPassword(*store_, admin.ID, editor.ID, {"password-9"}, std::nullopt)).Status, 204);
  EXPECT_FALSE(store::SessionUser(*store_, edSession)) << "every session of the other user ends";
  EXPECT_EQ(Seen(ResetPassword(*store_, admin.ID, editor.ID, {"short"}, std::nullopt)).Status, 400);

  EXPECT_TRUE(Seen(DeleteUser(*store_, admin.ID, admin.ID)).Err->Is(ErrDeleteSelf));
  EXPECT_EQ(Seen(DeleteUser(*store_, admin.ID, editor.ID)).Status, 204);
  // The acting ID is the editor's, already deleted, so that the check against deleting oneself
  // does not fire and the rule protecting the last account is reached.
  Seen last = DeleteUser(*store_, editor.ID, admin.ID);
  EXPECT_EQ(last.Status, 400);
  EXPECT_TRUE(last.Err->Is(store::ErrLastAccount));
  EXPECT_NE(Seen(access::ListUsers(*store_)).Body.find(R"("username":"admin")"), std::string::npos);
}

}  // namespace
}  // namespace kr::access
