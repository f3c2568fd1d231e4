// The remote admin proxy and the choice of the connection it goes to.
#include "sync/remote_api.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "access/errors.h"
#include "api/errors.h"
#include "api/reply_helpers.h"
#include "api/principal.h"
#include "apierr/text.h"
#include "delivery/admin_app.h"
#include "delivery/asset_delivery.h"
#include "http/json_answer.h"
#include "safenet/safenet.h"
#include "store/connections.h"
#include "sync/errors.h"
#include "util/fields.h"
#include "util/json_reader.h"
#include "util/strings.h"

namespace kr::sync {

namespace {

constexpr std::string_view kRemoteCookie = "kr_remote";
constexpr size_t kHealthBodyMax = 64 << 10;

// Below /api/v1/ these always stay on this instance: sign-in, the local
// accounts and tokens, the connections and the transfers.
constexpr std::string_view kLocalPrefixes[] = {"/api/v1/auth/",       "/api/v1/users",       "/api/v1/tokens",
                                               "/api/v1/connections", "/api/v1/bundle/push", "/api/v1/bundle/pull"};

struct selectBody {
  int64_t ID = 0;
  static const FieldTable<selectBody>& Fields() {
    static const FieldTable<selectBody> t{{"id", &selectBody::ID}};
    return t;
  }
};

bool remoteEligible(std::string_view path) {
  if (path.starts_with("/media/") || path.starts_with("/_assets/")) return true;
  if (!path.starts_with("/api/v1/")) return false;
  for (std::string_view p : kLocalPrefixes)
    if (path.starts_with(p)) return false;
  return true;
}

// "/cms-admin/pen/" and a non-empty rest without a further "/".
bool penPagePath(std::string_view path) {
  constexpr std::string_view prefix = "/cms-admin/pen/";
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

// The eligibility test reads the decoded path and the peer gets the escaped
// one, which it may clean: a path whose segments differ between the two
// (empty or dot segments, encoded dots and slashes, backslashes) could pass
// as forwardable and reach one of the peer's always-local routes with the
// connection's token. A trailing slash changes no prefix decision.
bool uncleanPath(const http::Request& r) {
  std::string_view raw = r.RawPath();
  if (FindFoldASCII(raw, "%2e") != std::string_view::npos || FindFoldASCII(raw, "%2f") != std::string_view::npos)
    return true;
  if (raw.find('\\') != std::string_view::npos || r.Path().find('\\') != std::string::npos) return true;
  size_t start = 1;
  while (start <= raw.size()) {
    size_t end = raw.find('/', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view seg = raw.substr(start, end - start);
    if (seg == "." || seg == ".." || (seg.empty() && end < raw.size())) return true;
    start = end + 1;
  }
  return false;
}

// The path with empty and dot segments resolved and backslashes read as
// slashes, as a lenient reader would see it.
std::string resolvedPath(std::string_view path) {
  std::vector<std::string_view> segs;
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view v = p;
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find('/', start);
    if (end == std::string_view::npos) end = v.size();
    std::string_view seg = v.substr(start, end - start);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view s : segs) out += "/" + std::string(s);
  if (out.empty() || v.ends_with('/')) out += "/";
  return out;
}

std::optional<int64_t> positiveID(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

bool isRead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The first value of each request header that travels to the peer.
constexpr std::string_view kForwardedHeaders[] = {"Content-Type", "Accept", "If-None-Match", "If-Modified-Since"};
// The answer headers copied back.
constexpr std::string_view kAnswerHeaders[] = {"Content-Type", "Content-Disposition", "Content-Length",
                                               "Last-Modified", "ETag"};

}  // namespace

RemoteAPI::RemoteAPI(api::FamilyContext& c, Options o)
    : store_(c.Store),
      headless_(c.Headless),
      authenticate_(c.Authenticate),
      secureCookies_(c.Options.SecureCookies),
      build_(c.BuildID),
      version_(c.Options.Version.empty() ? "dev" : c.Options.Version) {
  configure(o);
  hooks_.Selected = [this](const http::Request& r) -> std::string {
    auto c = activeRemote(r);
    return c ? ToJSON(*c) : std::string();
  };
  c.Objects.Provide<accounts::RemoteHooks>(&hooks_);
}

void RemoteAPI::configure(Options o) {
  o_ = o;
  http::ClientOptions co = safenet::Transport();
  co.ResponseHeaderTimeout = o_.HeaderTimeout;
  client_ = std::make_unique<http::Client>(std::move(co));
}

std::unique_ptr<RemoteAPI> RemoteAPI::New(api::FamilyContext& c) { return std::make_unique<RemoteAPI>(c, Options{}); }

void RemoteAPI::Link(api::FamilyContext& c) { admin_ = c.Objects.Find<delivery::AdminApp>(); }

std::span<const api::Route<RemoteAPI>> RemoteAPI::Routes() {
  using R = api::Route<RemoteAPI>;
  static constexpr R table[] = {
      R::guarded("POST", "/api/v1/connections/select", api::Access::Session, "selectConnection",
                 &RemoteAPI::selectConnection),
  };
  return table;
}

// ---- The selection ----

Result<http::Reply> RemoteAPI::selectConnection(http::Request& r) {
  selectBody b;
  if (auto d = api::decodeBody(r, b); !d) return Fail(d.error());
  if (b.ID != 0) {
    if (auto c = store::GetConnection(store_, b.ID); !c) return Fail(c.error());
  }
  http::Reply out = http::Reply::NoContent();
  out.Headers.emplace_back("Set-Cookie", remoteCookie(b.ID));
  return out;
}

// A session cookie (no expiry); id 0 clears it.
std::string RemoteAPI::remoteCookie(int64_t id) const {
  std::string c = std::string(kRemoteCookie) + "=" + (id == 0 ? std::string() : std::to_string(id)) + "; Path=/";
  if (id == 0) c += "; Max-Age=0";
  c += "; HttpOnly";
  if (secureCookies_) c += "; Secure";
  c += "; SameSite=Lax";
  return c;
}

std::optional<store::Connection> RemoteAPI::activeRemote(const http::Request& r) {
  if (headless_ && headless_()) return std::nullopt;
  auto value = r.Cookie(kRemoteCookie);
  if (!value) return std::nullopt;
  auto id = positiveID(*value);
  if (!id) return std::nullopt;
  // The caller as the rate limit or the guard already found it.
  std::optional<api::Principal> caller;
  if (const api::AuthResult* cached = api::CachedAuth(r.Ctx()); cached != nullptr) {
    caller = cached->Caller;
  } else if (const api::Principal* p = api::PrincipalIn(r.Ctx()); p != nullptr) {
    caller = *p;
  } else if (authenticate_) {
    caller = authenticate_(r);
  }
  if (!caller || !caller->User) return std::nullopt;
  auto c = store::GetConnection(store_, *id);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// ---- The proxy ----

bool RemoteAPI::serveRemote(http::ResponseWriter& w, http::Request& r) {
  const bool pen = penPagePath(r.Path());
  // Unclean paths that are, or read leniently would be, forwardable are
  // refused; others (a public page with "//") stay local as usual.
  const bool ambiguous =
      !pen && uncleanPath(r) && (remoteEligible(r.Path()) || remoteEligible(resolvedPath(r.Path())));
  if (!pen && !ambiguous && !remoteEligible(r.Path())) return false;
  if (!r.Cookie(kRemoteCookie)) return false;
  auto conn = activeRemote(r);
  if (!conn) return false;
  if (ambiguous) {
    api::storeErr(w, Error::Of(kRemotePathInvalid));
    return true;
  }
  if (pen) {
    servePenPage(w, r);
    return true;
  }
  forward(w, r, *conn);
  return true;
}

// The admin app's start page: the app shows the peer's pen itself.
void RemoteAPI::servePenPage(http::ResponseWriter& w, http::Request& r) {
  if (admin_ == nullptr) return http::TextError(w, "the admin app is not available", 404);
  const std::string path = r.Path(), raw = r.RawPath();
  r.SetPath("/", "/");
  admin_->adminHandler(w, r);
  r.SetPath(path, raw);
}

void RemoteAPI::forward(http::ResponseWriter& w, http::Request& r, const store::Connection& c) {
  const bool api = r.Path().starts_with("/api/");
  const bool media = r.Path().starts_with("/media/");
  if (api) {
    w.Header().Set("X-KR-Build", build_);
    if (!isRead(r.Method()) && r.Header().Get("X-KR-CSRF").empty()) {
      api::storeErr(w, access::ErrCSRFMissing);
      return;
    }
  }

  http::ClientRequest q;
  q.Method = r.Method();
  q.URL = c.URL + r.RawPath();
  if (!r.RawQuery().empty()) q.URL += "?" + r.RawQuery();
  q.Headers.Set("Authorization", "Bearer " + c.Token);
  for (std::string_view name : kForwardedHeaders) {
    if (std::string_view v = r.Header().Get(name); !v.empty()) q.Headers.Set(name, v);
  }
  // Bytes pass as the peer sends them, so that its Content-Length holds.
  q.Headers.Set("Accept-Encoding", "identity");
  if (r.Method() != "HEAD" && (!isRead(r.Method()) || r.ContentLength() != 0)) {
    q.BodyReader = &r.Body();
    q.BodyLength = r.ContentLength();
  }

  int unknownRoute = 0;  // the peer's status for a route it lacks
  bool started = false;
  q.OnResponse = [&](int status, const http::Headers& h) {
    if (api && (status == 404 || status == 405) && h.Get("Content-Type").find("json") == std::string_view::npos) {
      unknownRoute = status;
      return false;  // the peer's page for a route it lacks is dropped
    }
    http::Headers& out = w.Header();
    for (std::string_view name : kAnswerHeaders) {
      if (std::string_view v = h.Get(name); !v.empty()) out.Set(name, v);
    }
    if (media) {
      out.Del("Content-Disposition");
      delivery::hardenMedia(out, r.Path());
    } else {
      out.Set("X-Content-Type-Options", "nosniff");
      out.Set("Content-Security-Policy", "sandbox allow-scripts allow-forms allow-popups; frame-ancestors 'none'");
    }
    out.Set("Cache-Control", "no-store");
    w.WriteHeader(status);
    started = true;
    return true;
  };
  q.OnBody = [&](std::string_view part) { return w.Write(part); };

  auto resp = client_->Do(r.Ctx(), q);
  if (unknownRoute != 0) return api::storeErr(w, remoteUnknownRoute(r.Ctx(), c, unknownRoute));
  if (!resp) {
    // After the first byte only a broken answer tells the browser.
    if (started) return w.Abort();
    const std::string& text = resp.error().Message();
    api::storeErr(w, Error::Of(kRemoteUnreachable, c.Name + " not reachable: " + text,
                               {{"name", ParamText(c.Name)}, {"error", ParamText(text)}}));
    return;
  }
  if (!started) w.WriteHeader(resp->Status);
}

Error RemoteAPI::remoteUnknownRoute(const Context& ctx, const store::Connection& c, int peerStatus) {
  http::ClientRequest q;
  q.URL = c.URL + "/healthz";
  q.Headers.Set("Authorization", "Bearer " + c.Token);
  bool answered = false;
  std::string body;
  q.OnResponse = [&](int, const http::Headers&) { return answered = true; };
  q.OnBody = [&](std::string_view part) {
    body.append(part.substr(0, kHealthBodyMax - body.size()));
    return body.size() < kHealthBodyMax;
  };
  (void)client_->Do(ctx.WithTimeout(o_.HealthTimeout), q);

  std::string server = "unknown";
  if (answered) {
    server = "dev";
    if (auto doc = JSONDoc::Parse(body); doc && doc->Root().kind() == JSONView::Kind::Object) {
      if (auto v = doc->Root().Find("version"); v && v->kind() == JSONView::Kind::String && !v->AsString().empty())
        server = std::string(v->AsString());
    }
  }
  Params p;
  for (auto [key, value] : {std::pair<const char*, const std::string*>{"name", &c.Name}, {"server", &server},
                            {"app", &version_}})
    AppendJSONString(p[key], *value);
  Error outdated = Error::Of(kRemoteOutdated,
                             c.Name + " does not know this function yet (server: " + server + ", this app: " + version_ +
                                 ") – update the server to the same version",
                             std::move(p));
  // The peer's own status goes on: a route it lacks for this method is a 405.
  return peerStatus == 405 ? Error::Kinded(outdated, Kind::MethodNotAllowed) : outdated;
}

}  // namespace kr::sync
