/*
 * Checks the way from security settings to response headers: settings are validated and normalised
 * in place, built into a snapshot and applied to a path, whose class decides which headers go out.
 * Later tests cover the stored JSON, which falls back to defaults when unusable, and the update,
 * which must reach both the store and the publisher. The helper for header checks does not
 * validate, so a test that relies on refusals or normalised values calls ValidateSecurity itself.
 */
#include "access/security.h"

#include <gtest/gtest.h>

#include <map>

#include "store/settings.h"
#include "support/store_fixture.h"
#include "seen.h"

namespace kr::access {
namespace {

struct MapHeaders {
  std::map<std::string, std::string> h;
  void Set(std::string_view n, std::string_view v) { h[std::string(n)] = std::string(v); }
};

// Builds a snapshot and applies it to one path. The snapshot is a local passed by address, which
// works because the map holds its own string copies before the function returns.
std::map<std::string, std::string> headersFor(std::string_view path, const SecuritySettings& s, bool https = false) {
  SecurityHeaders snap = BuildSecurity(s);
  MapHeaders m;
  HeaderSetterOf<MapHeaders> set(m);
  SetSecurityHeaders(set, path, &snap, [&] { return https; });
  return m.h;
}

TEST(Security, DefaultHeadersByPathClass) {
  SecuritySettings def;
  auto pub = headersFor("/about", def);
  // Comparing the whole map also catches a header that should not be there.
  EXPECT_EQ(pub, (std::map<std::string, std::string>{{"X-Content-Type-Options", "nosniff"},
                                                     {"Referrer-Policy", "strict-origin-when-cross-origin"},
                                                     {"X-Frame-Options", "SAMEORIGIN"},
                                                     {"Content-Security-Policy", "frame-ancestors 'self'"}}));

  // These settings differ from the defaults in framing, permissions and policy, so the loops below
  // show that API, admin and asset paths do not take them over.
  SecuritySettings loud;
  loud.Framing = "any";
  loud.Permissions = true;
  loud.CSP = "default-src 'self'";
  for (const char* path : {"/api/v1/pages", "/cms-admin", "/cms-admin/x"}) {
    SCOPED_TRACE(path);
    auto h = headersFor(path, loud);
    EXPECT_EQ(h["X-Frame-Options"], "DENY");
    EXPECT_EQ(h["Content-Security-Policy"], "frame-ancestors 'none'");
    EXPECT_EQ(h["Referrer-Policy"], "strict-origin-when-cross-origin");
    // Absence is tested with contains, because operator[] would insert an empty entry for a
    // missing name.
    EXPECT_FALSE(h.contains("Permissions-Policy"));
  }
  for (const char* path : {"/media/a.jpg", "/_assets/x.css", "/healthz", "/cms-admin/pen/abc", "/api/v1/flows/hook"}) {
    SCOPED_TRACE(path);
    auto h = headersFor(path, loud);
    EXPECT_FALSE(h.contains("X-Frame-Options"));
    EXPECT_FALSE(h.contains("Content-Security-Policy"));
    EXPECT_FALSE(h.contains("Permissions-Policy"));
    EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
  }
  // Before any snapshot only the framing protection goes out.
  MapHeaders m;
  HeaderSetterOf<MapHeaders> set(m);
  SetSecurityHeaders(set, "/about", nullptr, {});
  EXPECT_TRUE(m.h.empty());
  // The map is shared with the call before, which left it empty, so the three headers come from
  // this call alone.
  SetSecurityHeaders(set, "/api/x", nullptr, {});
  EXPECT_EQ(m.h.size(), 3u);
}

TEST(Security, HSTSOnlyOverHTTPS) {
  SecuritySettings s;
  s.HSTS = true;
  s.HSTSSubdomains = true;
  s.HSTSPreload = true;
  EXPECT_EQ(headersFor("/media/x", s, true)["Strict-Transport-Security"], "max-age=31536000; includeSubDomains; preload");
  EXPECT_FALSE(headersFor("/", s, false).contains("Strict-Transport-Security"));
  // Preload has to go off together with the zero max age, since validation refuses preload below
  // 31536000 seconds. With zero the header is left out rather than sent as max-age=0.
  s.HSTSMaxAge = 0;
  s.HSTSPreload = false;
  ASSERT_TRUE(ValidateSecurity(s));
  EXPECT_FALSE(headersFor("/", s, true).contains("Strict-Transport-Security"));
}

TEST(Security, FrameDomainsAndCSP) {
  SecuritySettings s;
  s.Framing = "domains";
  // Validation rewrites the list: blanks and the trailing slash are trimmed, letters lowered and
  // empty entries dropped, so three inputs become two origins.
  s.FrameDomains = {" HTTPS://Partner.Example.COM/ ", "", "*.example.org"};
  ASSERT_TRUE(ValidateSecurity(s));
  EXPECT_EQ(s.FrameDomains, (std::vector<std::string>{"https://partner.example.com", "*.example.org"}));
  auto h = headersFor("/", s);
  EXPECT_EQ(h["Content-Security-Policy"], "frame-ancestors 'self' https://partner.example.com *.example.org");
  // X-Frame-Options cannot express a list of origins, so the policy alone carries them.
  EXPECT_FALSE(h.contains("X-Frame-Options"));

  // A null report means that the report-only header must be absent. The first case gets the
  // framing directive appended, the second keeps its own because the name is matched in any case,
  // and the third sends the policy as a report while the enforced header still carries the default
  // framing.
  struct C {
    const char* csp;
    bool reportOnly;
    const char* enforced;
    const char* report;
  } cases[] = {
      {"default-src 'self'; ", false, "default-src 'self'; frame-ancestors 'self'", nullptr},
      {"default-src  'self';\n  Frame-Ancestors https://x.test", false, "default-src 'self'; Frame-Ancestors https://x.test", nullptr},
      {"frame-ancestors https://x.test", true, "frame-ancestors 'self'", "frame-ancestors https://x.test"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.csp);
    SecuritySettings t;
    t.CSP = c.csp;
    t.CSPReportOnly = c.reportOnly;
    ASSERT_TRUE(ValidateSecurity(t));
    auto hh = headersFor("/", t);
    EXPECT_EQ(hh["Content-Security-Policy"], c.enforced);
    if (c.report) EXPECT_EQ(hh["Content-Security-Policy-Report-Only"], c.report);
    else EXPECT_FALSE(hh.contains("Content-Security-Policy-Report-Only"));
  }
}

TEST(Security, ValidationErrors) {
  // Each case changes fresh defaults, and the rules hold even for options that are switched off:
  // preload is checked with HSTS off, domains with framing not set to domains. In the 4000 case
  // 3998 letters, one folded space and one b make exactly 4000. An origin here has 27 characters,
  // 28 with its separator, so 140 take 3920 and pass while 143 take 4004 and are refused.
  struct C {
    const char* name;
    std::function<void(SecuritySettings&)> set;
    const char* code;  // nullptr: valid
  } cases[] = {
      {"unknown referrer", [](SecuritySettings& s) { s.ReferrerPolicy = " never "; }, "security.referrerPolicyUnknown"},
      {"empty referrer ok", [](SecuritySettings& s) { s.ReferrerPolicy = "  "; }, nullptr},
      {"unknown framing", [](SecuritySettings& s) { s.Framing = "SameOrigin"; }, "security.framingUnknown"},
      {"empty framing ok", [](SecuritySettings& s) { s.Framing = ""; }, nullptr},
      {"bad domain", [](SecuritySettings& s) { s.FrameDomains = {"ftp://x.com"}; }, "security.domainInvalid"},
      {"bad label", [](SecuritySettings& s) { s.FrameDomains = {"-x.com"}; }, "security.domainInvalid"},
      {"long port", [](SecuritySettings& s) { s.FrameDomains = {"x.com:123456"}; }, "security.domainInvalid"},
      {"port ok", [](SecuritySettings& s) { s.FrameDomains = {"http://x.com:8080"}; }, nullptr},
      {"domains need one", [](SecuritySettings& s) { s.Framing = "domains"; s.FrameDomains = {" / "}; }, "security.framingNeedsDomain"},
      {"max age high", [](SecuritySettings& s) { s.HSTSMaxAge = 63072001; }, "security.hstsMaxAge"},
      {"max age negative", [](SecuritySettings& s) { s.HSTSMaxAge = -1; }, "security.hstsMaxAge"},
      {"preload without subdomains, hsts off", [](SecuritySettings& s) { s.HSTSPreload = true; }, "security.hstsPreload"},
      {"preload short max age", [](SecuritySettings& s) { s.HSTSPreload = s.HSTSSubdomains = true; s.HSTSMaxAge = 31535999; }, "security.hstsPreload"},
      {"csp 4000 after folding", [](SecuritySettings& s) { s.CSP = "  " + std::string(3998, 'a') + " \n\t b  "; }, nullptr},
      {"csp 4001", [](SecuritySettings& s) { s.CSP = std::string(4001, 'a'); }, "security.cspTooLong"},
      // Every value that becomes a header is printable ASCII, and the
      // frame-ancestors source is bounded like the policy.
      {"csp with NUL", [](SecuritySettings& s) { s.CSP = std::string("default-src 'self'\0x", 20); }, "security.cspInvalid"},
      {"csp with U+2028", [](SecuritySettings& s) { s.CSP = "default-src 'self'\u2028img-src *"; }, "security.cspInvalid"},
      {"csp with DEL", [](SecuritySettings& s) { s.CSP = "a\x7f"; }, "security.cspInvalid"},
      {"many domains", [](SecuritySettings& s) { s.FrameDomains.assign(200000, "https://a-long-name.example"); }, "security.frameDomainsTooLong"},
      {"valid domains over the bound", [](SecuritySettings& s) { s.FrameDomains.assign(143, "https://a-long-name.example"); }, "security.frameDomainsTooLong"},
      {"domains up to the bound", [](SecuritySettings& s) { s.Framing = "domains"; s.FrameDomains.assign(140, "https://a-long-name.example"); }, nullptr},
      {"csp and domains over the bound together",
       [](SecuritySettings& s) {
         // Each part is within its own limit, but 100 origins of 28 characters and a policy of
         // 2000 make about 4800 together.
         s.Framing = "domains";
         s.FrameDomains.assign(100, "https://a-long-name.example");
         s.CSP = std::string(2000, 'a');
       },
       "security.cspTooLong"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    SecuritySettings s;
    c.set(s);
    auto r = ValidateSecurity(s);
    if (!c.code) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), c.code);
  }
  SecuritySettings s;
  // The message quotes the normalised domain, lowered and without its slash, and writes the
  // control character as an escape.
  s.FrameDomains = {"Bad Domain\x01/"};
  auto r = ValidateSecurity(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "invalid domain \"bad domain\\x01\" (example: https://example.com or *.example.com)");
}

TEST(Security, StoredValueOverlaysDefaults) {
  EXPECT_EQ(SettingsFromStored("not json").Framing, "sameorigin");
  SecuritySettings s = SettingsFromStored(R"({"framing":"deny","hsts":"yes","csp":"a   b","hide_version":true})");
  EXPECT_EQ(s.Framing, "deny");
  EXPECT_FALSE(s.HSTS) << "a key of the wrong type keeps its default";
  EXPECT_EQ(s.CSP, "a b");
  EXPECT_TRUE(s.HideVersion);
  // The framing value is valid on its own, yet the negative max age discards it too, unlike a
  // wrong type, which costs just its own key.
  EXPECT_EQ(SettingsFromStored(R"({"framing":"deny","hsts_max_age":-5})").Framing, "sameorigin")
      << "invalid settings fall back to the defaults as a whole";
}

class SecurityStore : public store::StoreTest {};

TEST_F(SecurityStore, PutValidatesStoresAndPublishes) {
  SecurityPublisher pub;
  ASSERT_TRUE(store::SetSetting(*store_, "security", "{broken"));
  pub.Load(*store_);
  // Even an unreadable stored value must leave a snapshot in place, built from the defaults.
  ASSERT_TRUE(pub.Current());
  EXPECT_EQ(pub.Current()->settings.Framing, "sameorigin");

  SecuritySettings bad = pub.Current()->settings;
  bad.HSTSMaxAge = -1;
  Seen a = PutSecurity(*store_, pub, bad);
  EXPECT_EQ(a.Status, 400);
  EXPECT_EQ(*store::Setting(*store_, "security"), "{broken") << "a refused update stores nothing";

  // Copied from the publisher again: had the refused max age of -1 been published, this update
  // would fail as well.
  SecuritySettings good = pub.Current()->settings;
  good.HSTS = true;
  good.ReferrerPolicy = " no-referrer ";
  a = PutSecurity(*store_, pub, good);
  ASSERT_EQ(a.Status, 200);
  EXPECT_EQ(pub.Current()->settings.ReferrerPolicy, "no-referrer");
  // The list is matched with its order. The HSTS entry is shown with a note on HTTPS, and its
  // value has no extra parts because subdomains and preload are off.
  EXPECT_NE(a.Body.find(R"("all":[{"name":"X-Content-Type-Options","value":"nosniff"},{"name":"Referrer-Policy","value":"no-referrer"},{"name":"Strict-Transport-Security","value":"max-age=31536000","note":"only via HTTPS"}])"),
            std::string::npos)
      << a.Body;

  // A second publisher has seen no update, so its values can come from the store alone, already
  // trimmed.
  SecurityPublisher reloaded;
  reloaded.Load(*store_);
  EXPECT_TRUE(reloaded.Current()->settings.HSTS);
  EXPECT_EQ(reloaded.Current()->settings.ReferrerPolicy, "no-referrer");
}

}  // namespace
}  // namespace kr::access
