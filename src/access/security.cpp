/*
 * Turns the stored security settings into ready-made response headers and serves them from a
 * shared snapshot. ValidateSecurity normalises and checks the settings, BuildSecurity sorts the
 * resulting headers into groups by where they apply, and SecurityPublisher swaps the finished
 * snapshot in. SetSecurityHeaders then picks the groups for each response by path and connection.
 * Settings have to pass validation before they are built, since BuildSecurity copies the policy
 * and the domains into headers unchecked.
 */
#include "access/security.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "access/errors.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/strings.h"

namespace kr::access {

namespace {

// The empty entry is a valid choice and means that no Referrer-Policy header is sent. The
// comparison is case-sensitive.
constexpr std::array<std::string_view, 9> kReferrerPolicies = {
    "",       "no-referrer",   "no-referrer-when-downgrade",      "origin",    "origin-when-cross-origin",
    "same-origin", "strict-origin", "strict-origin-when-cross-origin", "unsafe-url",
};

// Matches a lower-cased host with optional scheme, leading "*." and port of up to five digits; a
// path does not match. The pattern is compiled once, on first use.
const RE2& frameDomainPattern() {
  static const RE2 re(R"(^(https?://)?(\*\.)?[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*(:\d{1,5})?$)");
  return re;
}

std::string foldSpace(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (IsSpaceASCII(c)) {
      // A gap is only noted once text has been written, and is only written before more text, so
      // spaces at both ends disappear. A policy pasted over several lines becomes one line, and
      // its line breaks never reach headerSafe.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// A header value carries printable ASCII only: a control byte would end or
// corrupt the header block, a byte above 0x7f is not portable in a header.
bool headerSafe(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
}

Error domainInvalid(std::string_view d) {
  return Error::Of(kSecurityDomainInvalid,
                   "invalid domain " + Quote(d) + " (example: https://example.com or *.example.com)",
                   {{"domain", ParamText(d)}});
}

// The frame domains become the frame-ancestors source of one header, held
// to the policy's bound; each domain on its own may be valid.
Error frameDomainsTooLong() { return Error::Of(kSecurityFrameDomainsTooLong, {{"max", ParamInt(kCSPMax)}}); }

Error cspNotPrintable() { return Error::Of(kSecurityCSPInvalid); }

Error cspTooLong() { return Error::Of(kSecurityCSPTooLong, {{"max", ParamInt(kCSPMax)}}); }

bool startsWithAny(std::string_view path, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return path.starts_with(p); });
}

}  // namespace

const FieldTable<SecuritySettings>& SecuritySettings::Fields() {
  static const FieldTable<SecuritySettings> t{
      {"referrer_policy", &SecuritySettings::ReferrerPolicy},
      {"framing", &SecuritySettings::Framing},
      {"frame_domains", &SecuritySettings::FrameDomains},
      {"hsts", &SecuritySettings::HSTS},
      {"hsts_max_age", &SecuritySettings::HSTSMaxAge},
      {"hsts_subdomains", &SecuritySettings::HSTSSubdomains},
      {"hsts_preload", &SecuritySettings::HSTSPreload},
      {"permissions_policy", &SecuritySettings::Permissions},
      {"csp", &SecuritySettings::CSP},
      {"csp_report_only", &SecuritySettings::CSPReportOnly},
      {"hide_version", &SecuritySettings::HideVersion},
  };
  return t;
}

// Normalises `s` in place while checking it, so after a failure it may be half changed. Callers
// pass a copy they can discard and, on success, must store and publish the changed value.
Result<void> ValidateSecurity(SecuritySettings& s) {
  s.ReferrerPolicy = std::string(TrimSpace(s.ReferrerPolicy));
  if (std::find(kReferrerPolicies.begin(), kReferrerPolicies.end(), s.ReferrerPolicy) == kReferrerPolicies.end()) {
    return Fail(Error::Of(kSecurityReferrerPolicyUnknown, "unknown referrer policy " + Quote(s.ReferrerPolicy),
                          {{"value", ParamText(s.ReferrerPolicy)}}));
  }
  if (s.Framing.empty()) s.Framing = "sameorigin";
  if (s.Framing != "sameorigin" && s.Framing != "deny" && s.Framing != "domains" && s.Framing != "any") {
    return Fail(
        Error::Of(kSecurityFramingUnknown, "unknown framing " + Quote(s.Framing), {{"value", ParamText(s.Framing)}}));
  }
  // The domains become the frame-ancestors source of one header, which is
  // held to the same bound as the policy itself.
  std::vector<std::string> domains;
  // Counts the finished directive, starting from the 22 characters of "frame-ancestors 'self'".
  // Each domain adds its length and a space: example.com brings it to 34.
  size_t sourceLen = std::string_view("frame-ancestors 'self'").size();
  for (const std::string& raw : s.FrameDomains) {
    std::string d = LowerASCII(TrimSpace(raw));
    if (d.ends_with('/')) d.pop_back();
    if (d.empty()) continue;
    if (!RE2::FullMatch(d, frameDomainPattern())) return Fail(domainInvalid(d));
    sourceLen += 1 + d.size();
    if (sourceLen > kCSPMax) return Fail(frameDomainsTooLong());
    domains.push_back(std::move(d));
  }
  s.FrameDomains = std::move(domains);
  // Checked after the clean-up, so a list of blank entries counts as empty.
  if (s.Framing == "domains" && s.FrameDomains.empty()) {
    return Fail(Error::Of(kSecurityFramingNeedsDomain));
  }
  if (s.HSTSMaxAge < 0 || s.HSTSMaxAge > kHSTSMaxAgeLimit) {
    return Fail(Error::Of(kSecurityHSTSMaxAge));
  }
  // 31536000 seconds are one year of 365 days. The rule holds even while HSTS itself is switched
  // off.
  if (s.HSTSPreload && (!s.HSTSSubdomains || s.HSTSMaxAge < 31536000)) {
    return Fail(Error::Of(kSecurityHSTSPreload));
  }
  // Folding comes before the length check, so surplus white space does not count towards the
  // limit.
  s.CSP = foldSpace(s.CSP);
  if (s.CSP.size() > kCSPMax) return Fail(cspTooLong());
  if (!headerSafe(s.CSP)) return Fail(cspNotPrintable());
  // The policy sent is the CSP with the frame-ancestors directive appended.
  if (s.Framing == "domains" && !s.CSPReportOnly && !s.CSP.empty() &&
      FindFoldASCII(s.CSP, "frame-ancestors") == std::string_view::npos && s.CSP.size() + 2 + sourceLen > kCSPMax) {
    // The 2 in the sum is the "; " that joins both parts. With a limit of 4000 and a directive of
    // 34 characters, the policy itself may have 3964. In report-only mode the directive gets a
    // header of its own and needs no such check.
    return Fail(cspTooLong());
  }
  return Ok();
}

SecurityHeaders BuildSecurity(const SecuritySettings& s) {
  SecurityHeaders h;
  h.settings = s;
  h.all.emplace_back("X-Content-Type-Options", "nosniff");
  if (!s.ReferrerPolicy.empty()) h.all.emplace_back("Referrer-Policy", s.ReferrerPolicy);

  // A max-age of 0 leaves the header out altogether, even with HSTS switched on.
  if (s.HSTS && s.HSTSMaxAge > 0) {
    h.hsts = "max-age=" + std::to_string(s.HSTSMaxAge);
    if (s.HSTSSubdomains) h.hsts += "; includeSubDomains";
    if (s.HSTSPreload) h.hsts += "; preload";
  }

  std::string ancestors;
  if (s.Framing == "deny") {
    h.site.emplace_back("X-Frame-Options", "DENY");
    ancestors = "'none'";
  } else if (s.Framing == "sameorigin") {
    h.site.emplace_back("X-Frame-Options", "SAMEORIGIN");
    ancestors = "'self'";
  } else if (s.Framing == "domains") {
    // X-Frame-Options has no widely supported way to list domains, so this mode relies on
    // frame-ancestors alone. With "any", `ancestors` stays empty and no framing rule is added.
    ancestors = "'self'";
    for (const std::string& d : s.FrameDomains) ancestors += " " + d;
  }

  if (s.Permissions) h.site.emplace_back("Permissions-Policy", std::string(kPermissionsPolicy));

  std::string enforced;
  bool hasAncestors = false;
  // In report-only mode the configured policy merely reports, while `enforced` stays empty and
  // below receives just the framing rule. Framing protection therefore stays in force.
  if (s.CSPReportOnly) {
    if (!s.CSP.empty()) h.site.emplace_back("Content-Security-Policy-Report-Only", s.CSP);
  } else {
    enforced = s.CSP;
    // A policy that brings its own frame-ancestors takes precedence over the framing setting,
    // since browsers ignore a repeated directive.
    hasAncestors = FindFoldASCII(enforced, "frame-ancestors") != std::string_view::npos;
  }
  if (!ancestors.empty() && !hasAncestors) {
    if (enforced.empty()) {
      enforced = "frame-ancestors " + ancestors;
    } else {
      while (!enforced.empty() && (enforced.back() == ';' || enforced.back() == ' ')) enforced.pop_back();
      // Trailing separators are gone by now, so "default-src 'self';" becomes "default-src 'self';
      // frame-ancestors 'self'" without a doubled semicolon.
      enforced += "; frame-ancestors " + ancestors;
    }
  }
  if (!enforced.empty()) h.site.emplace_back("Content-Security-Policy", enforced);
  return h;
}

SecuritySettings SettingsFromStored(std::string_view stored) {
  SecuritySettings s;
  if (stored.empty()) return s;
  auto doc = JSONDoc::Parse(stored);
  if (!doc || doc->Root().kind() != JSONView::Kind::Object) return SecuritySettings{};
  JSONView root = doc->Root();
  for (size_t i = 0; i < root.Size(); ++i) {
    std::string one = "{";
    AppendJSONString(one, root.KeyAt(i));
    one += ":" + root.ValueAt(i).Text() + "}";
    // Each member is decoded as an object of its own into a copy. A member that fails to decode
    // leaves its field at the previous value and does not cost the others.
    SecuritySettings next = s;
    if (SecuritySettings::Fields().Decode(one, next)) s = std::move(next);
  }
  // The members may be valid singly but not together; then all settings return to their defaults.
  if (!ValidateSecurity(s)) return SecuritySettings{};
  return s;
}

bool FramingProtected(std::string_view path) {
  // These exceptions have to come first, as both prefixes also match the general rule below. The
  // trailing slash there keeps a path such as "/cms-administrator" out.
  if (path.starts_with("/cms-admin/pen/") || path.starts_with("/api/v1/flows/")) return false;
  return path == "/cms-admin" || path.starts_with("/cms-admin/") || path.starts_with("/api/");
}

void SetSecurityHeaders(HeaderSetter& h, std::string_view path, const SecurityHeaders* snap,
                        const std::function<bool()>& isHTTPS) {
  if (FramingProtected(path)) {
    h.Set("X-Frame-Options", "DENY");
    h.Set("Content-Security-Policy", "frame-ancestors 'none'");
    h.Set("X-Content-Type-Options", "nosniff");
  }
  if (snap == nullptr) return;
  for (const auto& [name, value] : snap->all) h.Set(name, value);
  // isHTTPS is called only when there is an HSTS value to send; an empty function counts as no
  // HTTPS.
  if (!snap->hsts.empty() && isHTTPS && isHTTPS()) h.Set("Strict-Transport-Security", snap->hsts);
  // Returning here keeps the site's policy from being set over the fixed framing headers above.
  // "/cms-admin" has no closing slash, so the pen pages stop here too and get neither set of
  // framing headers.
  if (startsWithAny(path, {"/api/", "/cms-admin", "/media/", "/_assets/", "/healthz"})) return;
  for (const auto& [name, value] : snap->site) h.Set(name, value);
}

// The path "/api/" selects the fixed framing protection and leaves the site group out. The empty
// function leaves HSTS out as well.
void SetRefusalHeaders(HeaderSetter& h, const SecurityHeaders* snap) { SetSecurityHeaders(h, "/api/", snap, {}); }

std::string SecurityStateJSON(const SecurityHeaders& snap) {
  auto list = [](JSONWriter& w, const std::vector<HeaderPair>& pairs) {
    for (const auto& [name, value] : pairs) w.BeginObject().Key("name").String(name).Key("value").String(value).EndObject();
  };
  JSONWriter w;
  w.BeginObject().Key("settings");
  EncodeJSON(w, snap.settings);
  w.Key("headers").BeginObject().Key("all").BeginArray();
  list(w, snap.all);
  // HSTS is kept apart in the snapshot because it depends on the connection; here it is listed
  // under "all" with a note saying so.
  if (!snap.hsts.empty()) {
    w.BeginObject().Key("name").String("Strict-Transport-Security").Key("value").String(snap.hsts);
    w.Key("note").String("only via HTTPS").EndObject();
  }
  w.EndArray().Key("site").BeginArray();
  list(w, snap.site);
  w.EndArray().EndObject().EndObject();
  return w.Take();
}

void SecurityPublisher::Load(store::Store& st) {
  auto stored = store::Setting(st, "security");
  if (!stored) log::Printf("security: {}", stored.error().Message());
  // An unreadable setting is logged and the defaults are published, so responses still get
  // security headers.
  Publish(stored ? SettingsFromStored(*stored) : SecuritySettings{});
}

std::shared_ptr<const SecurityHeaders> SecurityPublisher::Publish(const SecuritySettings& s) {
  // The snapshot is complete and constant before it is stored, so a reader sees the old headers or
  // the new ones, not a mixture.
  auto snap = std::make_shared<const SecurityHeaders>(BuildSecurity(s));
  cur_.Store(snap);
  return snap;
}

bool SecurityPublisher::HideVersion() const {
  auto cur = Current();
  return cur && cur->settings.HideVersion;
}

Answer GetSecurity(const SecurityPublisher& pub) {
  auto cur = pub.Current();
  // Before anything has been published, the answer shows the headers that the default settings
  // would give.
  return JSONReply(200, SecurityStateJSON(cur ? *cur : BuildSecurity(SecuritySettings{})));
}

Answer PutSecurity(store::Store& st, SecurityPublisher& pub, SecuritySettings merged) {
  if (auto v = ValidateSecurity(merged); !v) return Fail(v.error());
  // Saving comes before publishing: if it fails, the headers in use stay as they were. The stored
  // value is the normalised one.
  if (auto w = store::SetSetting(st, "security", ToJSON(merged)); !w) return Fail(w.error());
  return JSONReply(200, SecurityStateJSON(*pub.Publish(merged)));
}

}  // namespace kr::access
