// Provider settings, identities and their checks.
#include "sso/provider.h"

#include <re2/re2.h>

#include <boost/url/parse.hpp>

#include "sso/errors.h"
#include "util/fields.h"
#include "util/ip.h"
#include "util/json_reader.h"
#include "util/strings.h"

namespace kr::sso {

namespace {

// One to 32 characters, the first a letter or digit. The ID becomes a path segment of the callback
// address, so nothing in it may need escaping.
const RE2& idExpr() {
  static const RE2 re("^[a-z0-9][a-z0-9-]{0,31}$");
  return re;
}
const RE2& domainExpr() {
  static const RE2 re(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$)");
  return re;
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string stringClaim(const JSONView& claims, std::string_view key) {
  auto v = claims.Find(key);
  return v && v->kind() == JSONView::Kind::String ? std::string(v->AsString()) : std::string();
}

// Accepts a lone string as a list of one, so "staff" and ["staff"] read the same. Empty strings
// and items of other types are dropped without an error.
std::vector<std::string> listClaim(const JSONView& claims, std::string_view key) {
  std::vector<std::string> out;
  auto v = claims.Find(key);
  if (!v) return out;
  if (v->kind() == JSONView::Kind::String) {
    if (!v->AsString().empty()) out.emplace_back(v->AsString());
  } else if (v->kind() == JSONView::Kind::Array) {
    for (size_t i = 0; i < v->Size(); i++) {
      auto e = v->Item(i);
      if (e.kind() == JSONView::Kind::String && !e.AsString().empty()) out.emplace_back(e.AsString());
    }
  }
  return out;
}

// A dot-atom of RFC 5322 (UTF-8 allowed, RFC 6532): atext runs joined by
// single dots.
bool dotAtom(std::string_view s) {
  static constexpr std::string_view specials = "!#$%&'*+-/=?^_`{|}~";
  bool prevDot = true;  // no leading dot
  // The bytes must be unsigned: where char is signed, those of a UTF-8 sequence would be negative
  // and fail the 0x80 test.
  for (unsigned char c : s) {
    if (c == '.') {
      if (prevDot) return false;
      prevDot = true;
      continue;
    }
    const bool atext = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       specials.find(static_cast<char>(c)) != std::string_view::npos;
    if (!atext) return false;
    prevDot = false;
  }
  return !prevDot;  // neither empty nor ending in a dot
}

// Labels of letters, digits and "-" joined by single dots.
bool hostName(std::string_view s) {
  // Starting as if after a dot refuses a leading dot and the empty string with the same flag.
  // Non-ASCII bytes, colons and brackets fail too, so an address literal is no host name here.
  bool prevDot = true;
  for (unsigned char c : s) {
    if (c == '.') {
      if (prevDot) return false;
      prevDot = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      prevDot = false;
    } else {
      return false;
    }
  }
  return !prevDot;
}

}  // namespace

const FieldTable<Provider>& Provider::Fields() {
  static const FieldTable<Provider> t{
      {"id", &Provider::ID},
      {"label", &Provider::Label},
      {"issuer", &Provider::Issuer},
      {"client_id", &Provider::ClientID},
      {"scopes", &Provider::Scopes, kOmitEmpty},
      {"allowed_domains", &Provider::AllowedDomains, kOmitEmpty},
      {"trust_email", &Provider::TrustEmail, kOmitEmpty},
      {"email_optional", &Provider::EmailOptional, kOmitEmpty},
      {"no_offline_access", &Provider::NoOfflineAccess, kOmitEmpty},
      {"always_userinfo", &Provider::AlwaysUserInfo, kOmitEmpty},
  };
  return t;
}

const FieldTable<Identity>& Identity::Fields() {
  static const FieldTable<Identity> t{
      {"provider", &Identity::Provider},
      {"sub", &Identity::Subject},
      {"email", &Identity::Email},
      {"email_verified", &Identity::EmailVerified},
      {"name", &Identity::Name, kOmitEmpty},
      {"preferred_username", &Identity::Username, kOmitEmpty},
      {"groups", &Identity::Groups, kOmitEmpty},
      {"roles", &Identity::Roles, kOmitEmpty},
      {"hd", &Identity::HostedDomain, kOmitEmpty},
      {"sid", &Identity::SessionID, kOmitEmpty},
  };
  return t;
}

// Cleaning comes before the checks, so a failure can leave the first fields already rewritten; the
// two lists are replaced only once they are complete. Check and IsGoogle compare text exactly and
// rely on this having run.
Result<void> Provider::Normalize() {
  ID = LowerASCII(TrimSpace(ID));
  Label = trimmed(Label);
  ClientID = trimmed(ClientID);
  // Trailing slashes go as well, in the loop below: the issuer is compared as text, and Google's
  // with a slash at the end would not equal kGoogleIssuer.
  Issuer = trimmed(Issuer);
  while (!Issuer.empty() && Issuer.back() == '/') Issuer.pop_back();

  if (!RE2::FullMatch(ID, idExpr())) return Fail(Error::Of(kIDInvalid));
  // The limit counts bytes, so a letter of two bytes in UTF-8 counts twice.
  if (Label.empty() || Label.size() > 80) return Fail(Error::Of(kLabelRequired, {{"max", ParamInt(80)}}));
  if (!validIssuer(Issuer)) return Fail(Error::Of(kIssuerInvalid));
  if (ClientID.empty()) return Fail(Error::Of(kClientIDRequired));

  std::vector<std::string> domains;
  for (const auto& raw : AllowedDomains) {
    std::string_view d = TrimSpace(raw);
    // People write domains as "@example.com" too. The second trim is for a space after the sign: "
    // @ Example.COM" becomes "example.com".
    if (!d.empty() && d.front() == '@') d.remove_prefix(1);
    std::string clean = LowerASCII(TrimSpace(d));
    // Blank entries must not reach the list: Check would then accept a Google account whose hosted
    // domain is empty.
    if (clean.empty() || std::find(domains.begin(), domains.end(), clean) != domains.end()) continue;
    if (!RE2::FullMatch(clean, domainExpr()))
      return Fail(Error::Of(kDomainInvalid, "invalid domain " + clean, {{"domain", ParamText(clean)}}));
    domains.push_back(std::move(clean));
  }
  AllowedDomains = std::move(domains);

  std::vector<std::string> scopes;
  for (const auto& raw : Scopes) {
    std::string s = trimmed(raw);
    // These three are not kept as extra scopes, and neither are blanks; the others keep their
    // order and spelling.
    if (s.empty() || s == "openid" || s == "email" || s == "profile") continue;
    scopes.push_back(std::move(s));
  }
  Scopes = std::move(scopes);
  return Ok();
}

std::string Identity::Domain() const {
  const std::string_view e = Email;
  const size_t at = e.find('@');
  if (at == std::string_view::npos || !dotAtom(e.substr(0, at)) || !hostName(e.substr(at + 1))) return {};
  return LowerASCII(e.substr(at + 1));
}

// Applies the rules in order: presence of an address, its verification, its domain, and for Google
// the hosted domain as well. The identity is changed only where a missing address is accepted.
Result<void> Provider::Check(Identity& id) const {
  if (id.Email.empty() || id.Email.find('@') == std::string::npos) {
    // EmailOptional gives way to a domain list, because a list can't be checked without an
    // address. When accepted, a text without "@" is cleared so that it isn't taken for an address
    // later.
    if (!EmailOptional || !AllowedDomains.empty()) return Fail(Error::Of(kEmailMissing));
    id.Email.clear();
    id.EmailVerified = false;
    return Ok();
  }
  // Verification comes before the domain test, since an unverified address says nothing about who
  // owns it; TrustEmail waives this for the provider.
  if (!id.EmailVerified && !TrustEmail) return Fail(Error::Of(kEmailUnverified, {{"email", ParamText(id.Email)}}));
  if (AllowedDomains.empty()) return Ok();
  std::string domain = id.Domain();
  if (domain.empty()) {
    // Not one plain address: refused, naming all that follows its first "@".
    domain = LowerASCII(std::string_view(id.Email).substr(id.Email.find('@') + 1));
    return Fail(
        Error::Of(kDomainNotAllowed, "accounts of " + domain + " are not allowed", {{"domain", ParamText(domain)}}));
  }
  // Matches whole domains: an entry "example.com" doesn't admit "mail.example.com". Both sides are
  // lower case already, from Normalize and from Domain.
  auto allowed = [&](const std::string& d) {
    return std::find(AllowedDomains.begin(), AllowedDomains.end(), d) != AllowedDomains.end();
  };
  if (!allowed(domain))
    return Fail(
        Error::Of(kDomainNotAllowed, "accounts of " + domain + " are not allowed", {{"domain", ParamText(domain)}}));
  // A Google account can carry a company address without belonging to that company's Workspace.
  // Its hd claim must therefore be on the list too; a missing one reads as "" and is refused.
  if (IsGoogle() && !allowed(LowerASCII(id.HostedDomain)))
    return Fail(Error::Of(kDomainNotAllowed, "only accounts of the company's Google Workspace are allowed",
                          {{"domain", ParamText(domain)}}));
  return Ok();
}

Identity identityFrom(std::string_view provider, std::string_view claimsJSON) {
  Identity id;
  id.Provider = std::string(provider);
  auto doc = JSONDoc::Parse(claimsJSON);
  if (!doc || doc->Root().kind() != JSONView::Kind::Object) return id;
  const JSONView c = doc->Root();
  id.Subject = stringClaim(c, "sub");
  id.Email = trimmed(stringClaim(c, "email"));
  // Some providers send this claim as a string, so "true" in any case counts like the boolean.
  // Anything else, the number 1 included, leaves the address unverified.
  if (auto v = c.Find("email_verified")) {
    id.EmailVerified = (v->kind() == JSONView::Kind::Bool && v->AsBool()) ||
                       (v->kind() == JSONView::Kind::String && EqualFoldASCII(v->AsString(), "true"));
  }
  id.Name = stringClaim(c, "name");
  id.Username = stringClaim(c, "preferred_username");
  id.Groups = listClaim(c, "groups");
  id.Roles = listClaim(c, "roles");
  id.HostedDomain = stringClaim(c, "hd");
  id.SessionID = stringClaim(c, "sid");
  return id;
}

bool isLoopback(std::string_view host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  // "[::1]" becomes "::1", the form ParseIP is given. The size test also keeps front and back off
  // an empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = ParseIP(host);
  return ip && ip->IsLoopback();
}

bool validIssuer(std::string_view text) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) return false;  // a fragment is no part of an absolute URI, so it fails here too
  // Each part is refused by itself, because the issuer serves as an identifier as well as an
  // address.
  if (!u->has_authority() || u->host().empty() || u->has_query() || u->has_fragment() || u->has_userinfo())
    return false;
  const std::string scheme = LowerASCII(u->scheme());
  if (scheme == "https") return true;
  // encoded_host keeps the brackets of an IPv6 address, which isLoopback strips.
  return scheme == "http" && isLoopback(u->encoded_host());
}

// The prefix is joined to the text as it is, so it must bring its own separator. An "error" entry
// already in params is overwritten.
Error wrapf(const ErrorCode& row, std::string_view prefix, const Error& err, Params params) {
  params["error"] = ParamText(err.Message());
  return Error::Of(row, std::string(prefix) + err.Message(), std::move(params));
}

}  // namespace kr::sso
