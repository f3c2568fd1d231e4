// The redirect and 404-log routes, the validation of a redirect, and the
// two calls of the public 404 road.
#include "content/redirects.h"
#include "content/errors.h"

#include <boost/url/parse.hpp>

#include <charconv>

#include "api/reply_helpers.h"
#include "http/http.h"
#include "api/apply.h"
#include "api/errors.h"
#include "store/errors.h"
#include "store/pages.h"
#include "store/redirects.h"
#include "store/store.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "util/hex.h"

namespace kr::content {

// Keeps each website's redirects and its log of addresses that led nowhere, and applies the
// redirects to public requests. Creating and updating both go through checkAndWrite, where
// checkRedirect first brings the redirect into its stored form and the write then saves that same
// object, in one transaction. On the public side tryRedirect returns true once it has answered,
// and false when it has written nothing and the caller must go on; logNotFound records the
// address. Both sides normalise paths with the same function, which is what lets a request match a
// stored source.
std::unique_ptr<RedirectsAPI> RedirectsAPI::New(api::FamilyContext& c) {
  return std::make_unique<RedirectsAPI>(c.Store);
}

std::span<const api::Route<RedirectsAPI>> RedirectsAPI::Routes() {
  using R = api::Route<RedirectsAPI>;
  using A = RedirectsAPI;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/redirects", api::Access::Read, "listRedirects", &A::listRedirects),
      R::guarded("GET", "/api/v1/redirects/export", api::Access::Read, "exportRedirects", &A::exportRedirects),
      R::guarded("POST", "/api/v1/redirects/import", api::Access::Write, "importRedirects", &A::importRedirects),
      R::guarded("POST", "/api/v1/redirects", api::Access::Write, "createRedirect", &A::createRedirect),
      R::guarded("PUT", "/api/v1/redirects/{id}", api::Access::Write, "updateRedirect", &A::updateRedirect),
      R::guarded("DELETE", "/api/v1/redirects/{id}", api::Access::Write, "deleteRedirect", &A::deleteRedirect),
      R::guarded("GET", "/api/v1/notfound", api::Access::Read, "listNotFound", &A::listNotFound),
      R::guarded("PUT", "/api/v1/notfound", api::Access::Write, "ignoreNotFound", &A::ignoreNotFound),
      R::guarded("DELETE", "/api/v1/notfound", api::Access::Write, "clearNotFound", &A::clearNotFound),
      R::guarded("GET", "/api/v1/notfound/export", api::Access::Read, "exportNotFound", &A::exportNotFound),
      R::guarded("POST", "/api/v1/notfound/import", api::Access::Write, "importNotFound", &A::importNotFound),
  };
  return table;
}

namespace {

// Addresses the system itself answers: no redirect may take them over.
constexpr std::string_view kReservedSources[] = {"/cms-admin", "/api",     "/media",       "/_assets",
                                                 "/sitemap.xml", "/healthz", "/favicon.ico", "/robots.txt"};
// Chains longer than this are not followed by the loop check.
constexpr int kMaxLoopHops = 20;

std::string jsonText(std::string_view s) {
  JSONWriter jw;
  jw.String(s);
  return jw.Take();
}

Error codedErr(const ErrorCode& row, std::string message, Params params = {}) {
  return Error::Of(row, std::move(message), std::move(params));
}

// The whole text must be a number: "12" is accepted, while "", "+12", "12x" and values beyond 64
// bits give nullopt.
std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The URL parser is strict about characters that browsers and people paste
// unescaped (non-ASCII letters, blanks, quotes); those are escaped before
// parsing, so that only structurally broken targets fail.
std::string escapeLoose(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned, or the test for 0x80 and above would miss non-ASCII letters where
  // char is signed. A percent sign passes unchanged, so existing escapes are not escaped twice:
  // "/a b%20c" becomes "/a%20b%20c".
  for (unsigned char c : s) {
    if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '^' || c == '`' || c == '{' || c == '|' ||
        c == '}') {
      AppendPercentByte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool validTarget(std::string_view t) {
  if (t.empty()) return false;
  // Browsers read a backslash in a web address as a slash, so "/\host" would lead to another host
  // although it looks like a path.
  for (unsigned char c : t)
    if (c == '\\' || c < 32 || c == 127) return false;
  const std::string esc = escapeLoose(t);
  if (!boost::urls::parse_uri_reference(esc)) return false;
  // A target starting with "//" names a host, not a path on this website, and is refused.
  if (t.starts_with('/')) return !t.starts_with("//");
  // Without a leading slash the target must be absolute: "new-page" fails for want of a scheme,
  // and "mailto:" addresses fail the scheme test. The escaped text serves only this check; the
  // target itself is not changed.
  auto u = boost::urls::parse_uri(esc);
  if (!u) return false;
  const std::string scheme = LowerASCII(u->scheme());
  return (scheme == "http" || scheme == "https") && !u->encoded_host().empty();
}

// The stored target with the request's query carried over, placed before
// a fragment so that the browser keeps it.
std::string targetWithQuery(const std::string& target, const std::string& rawQuery) {
  // A target with its own query keeps it, and the request's query is dropped. Otherwise "/new#top"
  // with "a=1" becomes "/new?a=1#top".
  if (rawQuery.empty() || target.find('?') != std::string::npos) return target;
  const size_t hash = target.find('#');
  if (hash == std::string::npos) return target + "?" + rawQuery;
  return target.substr(0, hash) + "?" + rawQuery + target.substr(hash);
}

// An address that differs from a page's only in case or form (an imported
// site's /en-US/ folder became /en-us) leads to the page. No redirect can
// hold it: sources are folded, so its row would be the page's own address.
bool otherCase(store::Store& st, http::ResponseWriter& w, const http::Request& r, int64_t rootID,
               const std::string& path) {
  // When normalising changed nothing, the redirect would lead back to the address just asked for.
  if (path == r.Path()) return false;
  auto found = store::ResolvePath(st, rootID, path, true);
  if (!found || !found->Rest.empty()) return false;
  w.Header().Set("Cache-Control", "public, max-age=3600");
  http::Redirect(w, r, targetWithQuery(path, r.RawQuery()), 301);
  return true;
}

}  // namespace

// Changes `r` as well as checking it: the source is normalised, the target trimmed and a status of
// 0 replaced, so callers must write this same object afterwards.
Result<void> checkRedirect(store::Store& st, store::Redirect& r, const RedirectLookup& lookup) {
  auto root = store::GetPage(st, r.RootID);
  if (!root || root->ParentID) return Fail(codedErr(kNotRoot, "root_id must be a website (root page)"));

  // Comes before the other source checks, because the reserved prefixes, the page comparison and
  // the loop check all compare the normalised form.
  r.Source = store::NormalizePath(r.Source);
  if (r.Source.empty() || r.Source == "/")
    return Fail(codedErr(kRedirectSourceInvalid, "source must be a path like /old-page"));
  for (std::string_view prefix : kReservedSources) {
    // The slash test keeps whole segments apart: "/api/x" is refused, "/apiary" is allowed.
    // Equality is tested first, so the indexed character lies beyond the prefix.
    if (r.Source == prefix || (r.Source.starts_with(prefix) && r.Source[prefix.size()] == '/'))
      return Fail(codedErr(kRedirectSourceReserved, "source " + std::string(prefix) + " is reserved",
                           {{"path", jsonText(prefix)}}));
  }

  r.Target = std::string(TrimSpace(r.Target));
  if (!validTarget(r.Target))
    return Fail(codedErr(kRedirectTargetInvalid, "target must be a path (/new-page) or an http(s) URL"));

  if (r.Status == 0) r.Status = 301;
  if (r.Status != 301 && r.Status != 302) return Fail(codedErr(kRedirectStatusInvalid, "status must be 301 or 302"));

  // A non-empty Rest means the page took only the front of the path, so a source below a catch-all
  // page is still allowed.
  if (auto found = store::ResolvePath(st, r.RootID, r.Source, true);
      found && found->Rest.empty() && store::NormalizePath(found->Found.Path) == r.Source)
    return Fail(codedErr(kRedirectSourceIsPage,
                         "source belongs to an existing page \xE2\x80\x93 redirects only apply to URLs without a page"));

  // Follows the chain the new redirect would start. With /b to /c and /c to /a stored, a new /a to
  // /b visits /b, then /c, then meets its own source /a and is refused. An absolute URL or a path
  // without a redirect ends the walk.
  std::string next = r.Target;
  for (int hop = 0; hop < kMaxLoopHops && next.starts_with('/'); ++hop) {
    const std::string path = store::NormalizePath(next);
    if (path == r.Source) return Fail(codedErr(kRedirectLoop, "this redirect would create a loop"));
    auto held = lookup(path);
    // On an update the lookup can still return the old row of this redirect, whose target is about
    // to be replaced. Changing row 5 from /a to /b into /c to /a finds row 5 at /a and must stop
    // there. A new redirect has ID 0 and skips this test.
    if (!held || (r.ID != 0 && held->ID == r.ID)) break;
    next = held->Target;
  }
  return Ok();
}

RedirectLookup redirectLookup(store::Store& st, int64_t rootID) {
  return [&st, rootID](std::string_view source) -> std::optional<store::Redirect> {
    auto r = store::FindRedirect(st, rootID, source);
    if (!r) return std::nullopt;
    return std::move(*r);
  };
}

// Only a page without a parent counts as a website; the id of a subpage is refused.
Result<store::Page> rootParam(store::Store& st, const http::Request& r) {
  auto id = parseInt64(r.Query("root_id"));
  if (!id) return Fail(Error::Of(kRootIDRequired));
  auto page = store::GetPage(st, *id);
  if (!page) return Fail(page.error());
  if (page->ParentID) return Fail(Error::Of(kNotRoot));
  return std::move(*page);
}

// A duplicate source is reduced to the plain store error, whatever was wrapped around it.
Error redirectErr(const Error& e) { return e.Is(store::ErrRedirectExists) ? store::ErrRedirectExists : e; }

bool RedirectsAPI::tryRedirect(http::ResponseWriter& w, const http::Request& r, const store::Page& site) {
  const std::string path = store::NormalizePath(r.Path());
  if (path.empty()) return false;
  auto red = store::FindRedirect(st_, site.ID, path);
  // A redirect to the very address asked for would answer itself for ever
  // (a row whose source and target differ only in case, its page gone).
  if (red && red->Target == r.Path()) return false;
  // A stored redirect comes first; only without one is the address tried as another spelling of a
  // page's address.
  if (!red) return otherCase(st_, w, r, site.ID, path);
  (void)store::HitRedirect(st_, red->ID);
  // A permanent redirect may be cached for an hour, so changing or deleting it can take that long
  // to reach a visitor, and cached repeats are not counted as hits. A temporary one is asked for
  // every time.
  w.Header().Set("Cache-Control", red->Status == 301 ? "public, max-age=3600" : "no-store");
  http::Redirect(w, r, targetWithQuery(red->Target, r.RawQuery()), static_cast<int>(red->Status));
  return true;
}

void RedirectsAPI::logNotFound(const http::Request& r, const store::Page& site) {
  // Other methods, HEAD and POST among them, leave no entry.
  if (r.Method() != "GET") return;
  const std::string path = store::NormalizePath(r.Path());
  if (path.empty()) return;
  (void)store::LogNotFound(st_, site.ID, path, r.Header().Get("Referer"));
}

Result<void> RedirectsAPI::checkAndWrite(const Context& ctx, store::Redirect& r,
                                         const std::function<Result<void>(store::Store&)>& write) {
  // The loop check reads the very redirects the write changes: both run in
  // one transaction, so that two writes that close a loop together cannot
  // both pass it.
  return st_.WithTx(ctx.WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    // Both the check and the write must use `tx`; going through st_ here would put them outside
    // the transaction.
    KR_TRY(checkRedirect(tx, r, redirectLookup(tx, r.RootID)));
    return write(tx);
  });
}

// Only a target on this website can be missing; external URLs are not checked. A failure other
// than not-found does not mark it missing, and neither does a target that is itself the source of
// a redirect.
bool RedirectsAPI::targetMissing(const store::Redirect& r) {
  if (!r.Target.starts_with('/')) return false;
  const std::string_view target = r.Target;
  auto found = store::ResolvePath(st_, r.RootID, target.substr(0, target.find('?')), true);
  if (found || !found.error().Is(store::ErrNotFound)) return false;
  return !store::FindRedirect(st_, r.RootID, store::NormalizePath(r.Target));
}

Result<http::Reply> RedirectsAPI::listRedirects(http::Request& r) {
  auto site = rootParam(st_, r);
  if (!site) return Fail(site.error());
  auto list = store::ListRedirects(st_, site->ID);
  if (!list) return Fail(list.error());
  JSONWriter jw;
  jw.BeginArray();
  for (const store::Redirect& red : *list) {
    jw.BeginObject();
    // Writes the members into the object already open, so that target_missing stands beside them.
    store::Redirect::Fields().encodeMembers(jw, red);
    jw.Key("target_missing").Bool(targetMissing(red));
    jw.EndObject();
  }
  jw.EndArray();
  return http::Reply::JSON(200, jw);
}

Result<http::Reply> RedirectsAPI::createRedirect(http::Request& r) {
  store::Redirect red;
  red.Status = 0;  // absent means the default
  KR_TRY(api::decodeBody(r, red));
  // Reset after decoding, so a body cannot choose the id, mark the redirect as automatic or bring
  // its own hit count.
  red.ID = 0;
  red.Auto = false;
  red.Hits = 0;
  red.LastHitAt = 0;
  auto ok = checkAndWrite(r.Ctx(), red, [&](store::Store& tx) { return store::CreateRedirect(tx, red); });
  if (!ok) return Fail(redirectErr(ok.error()));
  return http::Reply::Value(201, red);
}

Result<http::Reply> RedirectsAPI::updateRedirect(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto stored = store::GetRedirect(st_, *id);
  if (!stored) return Fail(stored.error());
  // The body is decoded over a copy of the stored row, so keys it leaves out keep their stored
  // values.
  store::Redirect red = *stored;
  KR_TRY(api::decodeBody(r, red));
  // Set after decoding: the route decides which row is written, and a redirect cannot move to
  // another website.
  red.ID = *id;
  red.RootID = stored->RootID;
  auto ok = checkAndWrite(r.Ctx(), red, [&](store::Store& tx) { return store::UpdateRedirect(tx, red); });
  if (!ok) return Fail(redirectErr(ok.error()));
  // Read again so that the answer shows the row as the store now holds it.
  auto back = store::GetRedirect(st_, *id);
  if (!back) return Fail(back.error());
  return http::Reply::Value(200, *back);
}

Result<http::Reply> RedirectsAPI::deleteRedirect(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  KR_TRY(store::DeleteRedirect(st_, *id));
  return http::Reply::NoContent();
}

Result<http::Reply> RedirectsAPI::listNotFound(http::Request& r) {
  auto site = rootParam(st_, r);
  if (!site) return Fail(site.error());
  auto list = store::ListNotFound(st_, site->ID);
  if (!list) return Fail(list.error());
  return http::Reply::Value(200, *list);
}

namespace {
struct IgnoredBody {
  // A body without the key therefore clears the ignored mark.
  bool Ignored = false;
  static const FieldTable<IgnoredBody>& Fields() {
    static const FieldTable<IgnoredBody> t{{"ignored", &IgnoredBody::Ignored}};
    return t;
  }
};
}  // namespace

Result<http::Reply> RedirectsAPI::ignoreNotFound(http::Request& r) {
  auto site = rootParam(st_, r);
  if (!site) return Fail(site.error());
  IgnoredBody body;
  KR_TRY(api::decodeBody(r, body));
  KR_TRY(store::SetNotFoundIgnored(st_, site->ID, r.Query("path"), body.Ignored));
  return http::Reply::NoContent();
}

Result<http::Reply> RedirectsAPI::clearNotFound(http::Request& r) {
  auto site = rootParam(st_, r);
  if (!site) return Fail(site.error());
  KR_TRY(store::DeleteNotFound(st_, site->ID, r.Query("path")));
  return http::Reply::NoContent();
}

}  // namespace kr::content
