// Provider settings, issuer rule, claims reading and acceptance rules.
#include <gtest/gtest.h>

#include "sso/provider.h"
#include "util/fields.h"

namespace kr::sso {
namespace {

// Normalize accepts this provider as it stands. The tests change a field or two of a fresh one, so
// a refusal can be traced to that change; an invalid value here would break the rows that expect
// acceptance.
Provider valid() {
  Provider p;
  p.ID = "corp";
  p.Label = "Corp";
  p.Issuer = "https://id.example.com";
  p.ClientID = "cms";
  return p;
}

// Normalize cleans the provider in place, so a row can check the returned code and then, through
// its after function, the cleaned field. Limits are tested from both sides, such as an id of 32
// letters accepted and one of 33 refused.
TEST(Normalize, Table) {
  struct Case {
    const char* name;
    std::function<void(Provider&)> set;
    const char* code;  // "" = accepted
    std::function<void(const Provider&)> after = {};
  };
  const std::string label80(80, 'x'), label81(81, 'x');
  std::string threeByte27;
  // Counted in characters this label would be far below 80. Its refusal pins the limit to bytes:
  // 27 * 3 = 81, one more than 80.
  for (int i = 0; i < 27; i++) threeByte27 += "\u20ac";  // 81 bytes
  // The two list fields follow different rules. Domains are trimmed, lose a leading @, are
  // lower-cased and deduplicated, so " @Example.COM " and "example.com" leave one entry. Scopes
  // lose openid, email, profile and blanks but keep repeats, so " groups " and "groups" leave two.
  const Case cases[] = {
      {"id trimmed and lower-cased", [](Provider& p) { p.ID = "  Corp-Main "; }, "",
       [](const Provider& p) { EXPECT_EQ(p.ID, "corp-main"); }},
      {"id of 32", [](Provider& p) { p.ID = std::string(32, 'a'); }, ""},
      {"id of 33", [](Provider& p) { p.ID = std::string(33, 'a'); }, "sso.idInvalid"},
      {"id starting with -", [](Provider& p) { p.ID = "-corp"; }, "sso.idInvalid"},
      {"id ending with -", [](Provider& p) { p.ID = "corp-"; }, ""},
      {"id with underscore", [](Provider& p) { p.ID = "corp_a"; }, "sso.idInvalid"},
      {"label of 80 bytes", [&](Provider& p) { p.Label = label80; }, ""},
      {"label of 81 bytes", [&](Provider& p) { p.Label = label81; }, "sso.labelRequired"},
      {"label of 27 three-byte characters", [&](Provider& p) { p.Label = threeByte27; }, "sso.labelRequired"},
      {"blank label", [](Provider& p) { p.Label = "  "; }, "sso.labelRequired"},
      {"issuer trailing slashes", [](Provider& p) { p.Issuer = " https://id.example.com/realms/x// "; }, "",
       [](const Provider& p) { EXPECT_EQ(p.Issuer, "https://id.example.com/realms/x"); }},
      {"issuer with query", [](Provider& p) { p.Issuer = "https://id.example.com?a=1"; }, "sso.issuerInvalid"},
      {"http issuer elsewhere", [](Provider& p) { p.Issuer = "http://id.example.com"; }, "sso.issuerInvalid"},
      {"http localhost", [](Provider& p) { p.Issuer = "http://localhost:9000"; }, ""},
      {"no client id", [](Provider& p) { p.ClientID = " "; }, "sso.clientIdRequired"},
      {"domains cleaned", [](Provider& p) { p.AllowedDomains = {" @Example.COM ", "example.com", "", "b.org"}; }, "",
       [](const Provider& p) { EXPECT_EQ(p.AllowedDomains, (std::vector<std::string>{"example.com", "b.org"})); }},
      {"single-label domain", [](Provider& p) { p.AllowedDomains = {"@Intranet"}; }, "sso.domainInvalid",
       [](const Provider&) {}},
      {"scopes", [](Provider& p) { p.Scopes = {"openid", " groups ", "email", "profile", "groups", ""}; }, "",
       [](const Provider& p) { EXPECT_EQ(p.Scopes, (std::vector<std::string>{"groups", "groups"})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Provider p = valid();
    c.set(p);
    auto r = p.Normalize();
    if (*c.code == 0) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    } else {
      // Has to be an ASSERT, because error() on the next line has a meaning only when the result
      // holds an error. A failure here ends the whole test, so later rows do not run.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Code(), c.code);
    }
    if (c.after) c.after(p);
  }
}

TEST(Normalize, MessagesAndParams) {
  Provider p = valid();
  p.ID = "A_B";
  auto r = p.Normalize();
  EXPECT_EQ(r.error().Message(), "provider id must be 1\u201332 characters a-z, 0-9 and -");
  p = valid();
  p.Label = "";
  r = p.Normalize();
  EXPECT_EQ(r.error().Message(), "label required (max 80 chars)");
  EXPECT_EQ(r.error().ParamsMap().at("max"), "80");
  p = valid();
  // The message and the param show the cleaned form: trimmed, without the @ and in lower case. It
  // is refused because a domain needs more than one label. Params hold JSON text, so the domain
  // carries quotes while the number 80 above stands bare.
  p.AllowedDomains = {" @Intranet "};
  r = p.Normalize();
  EXPECT_EQ(r.error().Message(), "invalid domain intranet");
  EXPECT_EQ(r.error().ParamsMap().at("domain"), "\"intranet\"");
}

// An https issuer passes when it has a host and no user info, query or fragment; http passes for
// loopback hosts, here localhost, 127.x addresses and [::1]. Scheme and host ignore letter case.
// The refusal of localhost.example.com shows that the host is matched whole and not by its
// beginning.
TEST(ValidIssuer, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"https://id.example.com", true},
      {"https://id.example.com/realms/corp", true},
      {"HTTPS://id.example.com", true},
      {"https://id.example.com?x=1", false},
      {"https://id.example.com#frag", false},
      {"https://user:pw@id.example.com", false},
      {"https://", false},
      {"http://id.example.com", false},
      {"http://localhost", true},
      {"http://LOCALHOST:8080/x", true},
      {"http://127.0.0.1", true},
      {"http://127.8.9.1:5556", true},
      {"http://[::1]:5556", true},
      {"http://10.0.0.1", false},
      {"http://localhost.example.com", false},
      {"ftp://localhost", false},
      {"id.example.com", false},
      {"", false},
  };
  for (auto [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(validIssuer(text), want);
  }
}

// identityFrom reports no error: a claim of the wrong type reads as empty or false, and the caller
// has to judge the result, as Check does in the next test.
TEST(IdentityFrom, Claims) {
  struct Case {
    const char* claims;
    std::function<void(const Identity&)> check;
  };
  const Case cases[] = {
      {R"({"sub":"u1","email":" a@b.c ","email_verified":true,"name":"A","preferred_username":"a","hd":"b.c","sid":"s"})",
       [](const Identity& i) {
         EXPECT_EQ(i.Subject, "u1");
         EXPECT_EQ(i.Email, "a@b.c");
         EXPECT_TRUE(i.EmailVerified);
         EXPECT_EQ(i.Name, "A");
         EXPECT_EQ(i.Username, "a");
         EXPECT_EQ(i.HostedDomain, "b.c");
         EXPECT_EQ(i.SessionID, "s");
       }},
      {R"({"sub":1,"email_verified":"TRUE"})",
       [](const Identity& i) {
         // A number is not turned into text, so sub 1 gives no subject. email_verified is laxer:
         // the string "TRUE" counts as true, while 1 and "yes" do not.
         EXPECT_EQ(i.Subject, "");
         EXPECT_TRUE(i.EmailVerified);
       }},
      {R"({"email_verified":1})", [](const Identity& i) { EXPECT_FALSE(i.EmailVerified); }},
      {R"({"email_verified":"yes"})", [](const Identity& i) { EXPECT_FALSE(i.EmailVerified); }},
      {R"({"groups":"admins","roles":["r1","",3,"r2"]})",
       [](const Identity& i) {
         // A single string becomes a list of one. In an array the empty string and the number are
         // dropped and the rest keeps its order.
         EXPECT_EQ(i.Groups, std::vector<std::string>{"admins"});
         EXPECT_EQ(i.Roles, (std::vector<std::string>{"r1", "r2"}));
       }},
      {R"({"groups":"","roles":{"a":1},"email":5})",
       [](const Identity& i) {
         EXPECT_TRUE(i.Groups.empty());
         EXPECT_TRUE(i.Roles.empty());
         EXPECT_EQ(i.Email, "");
       }},
      {"not json", [](const Identity& i) { EXPECT_EQ(i.Provider, "corp"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    // The provider id comes from this argument and not from the claims, so it is set even when the
    // text does not parse.
    c.check(identityFrom("corp", c.claims));
  }
}

TEST(Check, Rules) {
  struct Case {
    const char* name;
    std::function<void(Provider&)> set;
    Identity id;
    const char* code;
    // An empty msg or domainParam means that the loop does not compare it, not that an empty text
    // is expected.
    const char* msg = "";
    const char* domainParam = "";
  };
  auto ident = [](std::string email, bool verified, std::string hd = "") {
    Identity i;
    i.Subject = "u";
    i.Email = std::move(email);
    i.EmailVerified = verified;
    i.HostedDomain = std::move(hd);
    return i;
  };
  // The Workspace rule needs both the Google issuer and a domain list. With both, the hd value
  // must match a listed domain, so a matching address alone is refused; without a list, a
  // gmail.com account passes.
  auto google = [](Provider& p) {
    p.Issuer = std::string(kGoogleIssuer);
    p.AllowedDomains = {"example.com"};
  };
  const Case cases[] = {
      {"no e-mail", [](Provider&) {}, ident("", false), "sso.emailMissing", "the provider sent no email address"},
      {"no @", [](Provider&) {}, ident("nobody", true), "sso.emailMissing"},
      {"optional e-mail", [](Provider& p) { p.EmailOptional = true; }, ident("", true), ""},
      {"optional e-mail with domains", [](Provider& p) { p.EmailOptional = true; p.AllowedDomains = {"example.com"}; },
       ident("", true), "sso.emailMissing"},
      {"unverified", [](Provider&) {}, ident("a@example.com", false), "sso.emailUnverified",
       "the provider did not confirm the email address"},
      {"unverified trusted", [](Provider& p) { p.TrustEmail = true; }, ident("a@example.com", false), ""},
      {"domain allowed any case", [](Provider& p) { p.AllowedDomains = {"example.com"}; }, ident("a@Example.COM", true), ""},
      {"domain refused", [](Provider& p) { p.AllowedDomains = {"example.com"}; }, ident("a@other.org", true),
       "sso.domainNotAllowed", "accounts of other.org are not allowed", "other.org"},
      {"subdomain refused", [](Provider& p) { p.AllowedDomains = {"example.com"}; }, ident("a@eu.example.com", true),
       "sso.domainNotAllowed"},
      {"google without hd", google, ident("a@example.com", true), "sso.domainNotAllowed",
       "only accounts of the company's Google Workspace are allowed", "example.com"},
      {"google with hd", google, ident("a@example.com", true, "Example.com"), ""},
      {"google without domains", [](Provider& p) { p.Issuer = std::string(kGoogleIssuer); }, ident("a@gmail.com", true), ""},
      {"hd ignored elsewhere", [](Provider& p) { p.AllowedDomains = {"example.com"}; }, ident("a@example.com", true), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Provider p = valid();
    c.set(p);
    Identity id = c.id;
    auto r = p.Check(id);
    if (*c.code == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Code(), c.code);
    if (*c.msg) {
      EXPECT_EQ(r.error().Message(), c.msg);
    }
    if (*c.domainParam) {
      EXPECT_EQ(r.error().ParamsMap().at("domain"), std::string("\"") + c.domainParam + "\"");
    }
  }
  Provider p = valid();
  // When e-mail is optional, an unusable address is no reason to refuse, but it is not kept
  // either: Check empties Email and clears EmailVerified, so the raw text cannot travel on as a
  // confirmed address.
  p.EmailOptional = true;
  Identity id;
  id.Email = "not-an-address";
  id.EmailVerified = true;
  ASSERT_TRUE(p.Check(id).has_value());
  EXPECT_EQ(id.Email, "");
  EXPECT_FALSE(id.EmailVerified);
}

// allowed_domains reads the domain of the address's one "@": a crafted
// address never passes on its tail.
TEST(Check, AllowedDomainsReadPlainAddressesOnly) {
  Provider p = valid();
  p.AllowedDomains = {"corp.test"};
  const struct {
    const char* email;
    // The text after the first "@", as the refusal message shows it. It can equal the allowed
    // corp.test, as for "x @corp.test": the domain matches, but the address is not a plain one and
    // is refused all the same.
    const char* refusedDomain;  // "" = accepted
  } cases[] = {
      {"x@corp.test", ""},
      {"First.Last+tag@CORP.Test", ""},
      {"x@evil.example@corp.test", "evil.example@corp.test"},
      {"x@corp.test@evil.example", "corp.test@evil.example"},
      {"\"x@evil.example\"@corp.test", "evil.example\"@corp.test"},
      {"\"john doe\"@corp.test", "corp.test"},
      {"x@eu.corp.test", "eu.corp.test"},
      {"x@corp.test.", "corp.test."},
      {"x@corp..test", "corp..test"},
      {".x@corp.test", "corp.test"},
      {"x@[10.0.0.1]", "[10.0.0.1]"},
      {"x @corp.test", "corp.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    Identity id;
    id.Subject = "u";
    id.Email = c.email;
    id.EmailVerified = true;
    auto r = p.Check(id);
    if (*c.refusedDomain == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Code(), "sso.domainNotAllowed");
    EXPECT_EQ(r.error().Message(), std::string("accounts of ") + c.refusedDomain + " are not allowed");
  }
  Identity two;
  two.Email = "x@evil.example@corp.test";
  // Domain() gives nothing for two "@" signs, although the message above names the text after the
  // first one. Neither part can be mistaken for the domain.
  EXPECT_EQ(two.Domain(), "");
}

TEST(Records, JSONKeysNeverCarrySecrets) {
  Provider p = valid();
  p.ClientSecret = "s3cret";
  p.Scopes = {"groups"};
  EXPECT_EQ(ToJSON(p), R"({"id":"corp","label":"Corp","issuer":"https://id.example.com","client_id":"cms","scopes":["groups"]})");
  Provider back;
  ASSERT_TRUE(DecodeJSON(R"({"id":"x","client_secret":"leak","trust_email":true})", back).has_value());
  EXPECT_EQ(back.ClientSecret, "");
  EXPECT_TRUE(back.TrustEmail);

  Identity i;
  i.Provider = "corp";
  i.Subject = "u";
  i.IDToken = "tok";
  i.RefreshToken = "rt";
  i.Claims = R"({"x":1})";
  // The tokens and the raw claims are absent. email and email_verified are written even when empty
  // or false, unlike name or groups, which are left out.
  EXPECT_EQ(ToJSON(i), R"({"provider":"corp","sub":"u","email":"","email_verified":false})");
}

TEST(Wrapf, CodeMessageParams) {
  static const ErrorCode kX{"sso-test", "sso.x", "x failed", Kind::Upstream};
  Error e = wrapf(kX, "failed: ", Error::Plain("boom"), {{"k", ParamText("v")}});
  EXPECT_EQ(e.Code(), "sso.x");
  // The message is the given prefix plus the inner message, in place of the code's own "x failed".
  // The inner message also goes into the params under "error", beside the caller's entries.
  EXPECT_EQ(e.Message(), "failed: boom");
  EXPECT_EQ(e.ParamsMap().at("error"), "\"boom\"");
  EXPECT_EQ(e.ParamsMap().at("k"), "\"v\"");
}

}  // namespace
}  // namespace kr::sso
