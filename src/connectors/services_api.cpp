// The connector routes: the database-service connections with their test
// and table views, and the forms-service connection with its lists.
#include "connectors/services_api.h"

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "api/errors.h"
#include "api/reply_helpers.h"
#include "connectors/errors.h"
#include "connectors/forms.h"
#include "connectors/kdb.h"
#include "connectors/kdb_flow.h"
#include "flowhost/workflows_api.h"
#include "http/client.h"
#include "http/http.h"
#include "safenet/safenet.h"
#include "util/ip.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "util/url.h"
#include "workflows/values.h"

namespace kr::connectors {

namespace json = boost::json;

// Answers the administration routes for two outside services and manages their connection
// settings. A handler reads and checks its input, asks the matching connector and turns the result
// into JSON; failed calls to a service become 404 or 502 on the way. The two PUT handlers
// normalise the address, check it and apply the token rule before they store anything, then answer
// through the matching GET handler. Connection replies carry a has_token flag in place of the
// token. Both connectors share one HTTP client and one clock, which the constructor sets up before
// it makes them.
struct ServicesAPI::Parts {
  // Declared before the connectors: members are destroyed in reverse order, and both connectors
  // were made with this client.
  std::unique_ptr<http::Client> client;
  std::unique_ptr<KDBClient> kdb;
  std::unique_ptr<FormsClient> forms;
  // Handed out by address in New, so it must stay in place while the workflow host may use it. Its
  // callbacks hold a plain pointer to kdb above.
  flowhost::RunExtension ext;
};

namespace {

// An input field of a PUT body: absent, null or a text.
struct TextField {
  bool present = false;
  std::optional<std::string> text;  // none for null
};

// Reads one optional text field. A missing key and an explicit null both leave text unset, while
// "" sets it to an empty text; the token rules below depend on that difference. A number, boolean,
// array or object is an error that names the key.
Result<TextField> textField(JSONView o, std::string_view key) {
  TextField f;
  auto v = o.Find(key);
  if (!v) return f;
  f.present = true;
  if (v->IsNull()) return f;
  if (v->kind() != JSONView::Kind::String) return Fail(Error::Plain(std::string(key) + ": expected a string"));
  f.text = std::string(v->AsString());
  return f;
}

// A body of the wrong shape, answered as invalid JSON.
Error wrongShape(std::string text) { return api::invalidJSON(Error::Plain(std::move(text))); }

// Blanks go first, since a trailing blank would hide the slashes behind it: "host/db// " becomes
// "host/db". A text of slashes alone becomes empty.
std::string trimURL(std::string_view s) {
  s = TrimSpace(s);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// Expects the output of trimURL, because "/api/v1/" with its last slash would not match. An
// address pasted with or without the suffix ends up in one form, which lets it compare equal to
// the stored one. The 7 is the length of "/api/v1".
void dropAPISuffix(std::string& url) {
  if (url.ends_with("/api/v1")) url.resize(url.size() - 7);
}

// The scheme is held in lower case, so plain comparisons with "http" work. An IPv6 host keeps its
// square brackets; loopbackHost takes them off.
struct URLParts {
  std::string scheme, host;
  bool userinfo = false, query = false, fragment = false;
};

// Splits an address into owned copies, as the parsed view points into the argument. None is
// returned for a text that does not parse, for one without a scheme such as "host/db", for a
// scheme other than http and https, and for an empty host.
std::optional<URLParts> urlParts(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  URLParts p{LowerASCII(u->scheme()), std::string(u->encoded_host()), u->has_userinfo(), u->has_query(),
             u->has_fragment()};
  if ((p.scheme != "http" && p.scheme != "https") || p.host.empty() || !u->has_authority()) return std::nullopt;
  return p;
}

// localhost, 127.0.0.0/8 and ::1: the only hosts plain http may carry a
// token or an embed script to.
bool loopbackHost(std::string_view host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  // "[::1]" becomes "::1", the form ParseIP is given.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  auto ip = ParseIP(host);
  return ip && ip->IsLoopback();
}

// A failed call to a service is answered as the service's failure (502,
// with its own text); what the service does not have is 404.
Error kdbFailure(const Error& e) { return Error::Kinded(e, kdbNotFound(e) ? Kind::NotFound : Kind::Upstream); }

// Only a connection that is not set up counts as not found here; every other failure is put down
// to the service.
Error formsFailure(const Error& e) {
  return Error::Kinded(e, e.Is(kFormsNoConnection) ? Kind::NotFound : Kind::Upstream);
}

// The first "fresh" parameter decides and later ones are ignored: "fresh=0&fresh=1" gives false,
// as does any value but "1".
bool freshParam(const http::Request& r) {
  for (const auto& [k, v] : r.QueryValues()) {
    if (k == "fresh") return v == "1";
  }
  return false;
}

// The token is reduced to whether there is one, so a client cannot send it back; putKDBConns
// therefore treats a missing token as "keep the stored one".
http::Reply connsReply(const std::vector<KDBConn>& conns) {
  JSONWriter j;
  j.BeginArray();
  for (const auto& c : conns) {
    j.BeginObject().Key("name").String(c.Name).Key("url").String(c.URL).Key("has_token").Bool(!c.Token.empty());
    j.EndObject();
  }
  j.EndArray();
  return http::Reply::JSON(200, j);
}

http::Reply formsReply(const std::vector<FormInfo>& list) {
  JSONWriter j;
  j.BeginArray();
  for (const auto& f : list) {
    j.BeginObject().Key("key").String(f.Key).Key("name").String(f.Name).Key("version").Int(f.Version).EndObject();
  }
  j.EndArray();
  return http::Reply::JSON(200, j);
}

// Writes null for an absent value and for one that cannot be serialised. A caller has already
// written the key, so something must follow it for the JSON to stay well formed.
void writeValue(JSONWriter& j, const json::value* v) { j.Raw(v ? workflows::CompactJSON(*v).value_or("null") : "null"); }

// The name travels twice: inside the message and as a parameter of its own next to the error code.
Error badRequest(const ErrorCode& row, std::string msg, std::string_view name) {
  return Error::Of(row, std::move(msg), {{"name", ParamText(name)}});
}

}  // namespace

std::span<const api::Route<ServicesAPI>> ServicesAPI::Routes() {
  using R = api::Route<ServicesAPI>;
  using S = ServicesAPI;
  // Static, because the returned span points into it after the call. Only the two lists of forms
  // and bookings are open to Read access; the other routes, GETs included, ask for Write.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/korvanedb", api::Access::Write, "listKDBConns", &S::listKDBConns),
      R::guarded("PUT", "/api/v1/korvanedb", api::Access::Write, "putKDBConns", &S::putKDBConns),
      R::guarded("POST", "/api/v1/korvanedb/{name}/test", api::Access::Write, "testKDBConn", &S::testKDBConn),
      R::guarded("GET", "/api/v1/korvanedb/{name}/tables", api::Access::Write, "getKDBTables", &S::getKDBTables),
      R::guarded("GET", "/api/v1/korvanedb/{name}/tables/{table...}", api::Access::Write, "getKDBTable",
                 &S::getKDBTable),
      R::guarded("GET", "/api/v1/korvaneforms", api::Access::Write, "getFormsConn", &S::getFormsConn),
      R::guarded("PUT", "/api/v1/korvaneforms", api::Access::Write, "putFormsConn", &S::putFormsConn),
      R::guarded("POST", "/api/v1/korvaneforms/test", api::Access::Write, "testFormsConn", &S::testFormsConn),
      R::guarded("GET", "/api/v1/korvaneforms/forms", api::Access::Read, "listPublishedForms",
                 &S::listPublishedForms),
      R::guarded("GET", "/api/v1/korvaneforms/bookings", api::Access::Read, "listEmbeddableBookings",
                 &S::listEmbeddableBookings),
  };
  return table;
}

std::unique_ptr<ServicesAPI> ServicesAPI::New(api::FamilyContext& c) {
  // The constructor is private, which rules out std::make_unique.
  auto s = std::unique_ptr<ServicesAPI>(new ServicesAPI(c));
  // The workflow host is made after this family and takes these up.
  c.Objects.Provide<flowhost::RunExtension>(&s->p_->ext);
  return s;
}

ServicesAPI::ServicesAPI(api::FamilyContext& c) : p_(std::make_unique<Parts>()) {
  // Both connectors use this one transport, so its settings, up to 10 redirects among them, hold
  // for calls to either service.
  http::ClientOptions o = safenet::Transport();
  o.FollowRedirects = true;
  o.MaxRedirects = 10;
  p_->client = std::make_unique<http::Client>(std::move(o));
  // Reads now_ at each call instead of copying it, so a clock put in later reaches both
  // connectors. It captures this, which ties the connectors to the life of this object.
  SteadyClock now = [this] { return now_(); };
  KDBClient::Options ko;
  ko.Now = now;
  p_->kdb = std::make_unique<KDBClient>(KDBClient::Deps{c.Store, c.Secrets, *p_->client}, std::move(ko));
  FormsClient::Options fo;
  fo.Now = now;
  p_->forms = std::make_unique<FormsClient>(FormsClient::Deps{c.Store, c.Secrets, *p_->client}, std::move(fo));
  // The callbacks run later, when the host registers node types or sets up a run. They capture the
  // bare pointer, so this family has to outlive their use.
  KDBClient* kdb = p_->kdb.get();
  p_->ext.Register = [kdb](workflows::Engine& e) { registerKDBNode(e, *kdb); };
  p_->ext.SetupVM = [kdb](workflows::Run& r) { setupKDB(r, *kdb); };
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Parts
// type.
ServicesAPI::~ServicesAPI() = default;

KDBClient& ServicesAPI::kdb() { return *p_->kdb; }
FormsClient& ServicesAPI::forms() { return *p_->forms; }

std::function<std::string()> ServicesAPI::FormsURLHook(std::function<ServicesAPI*()> services) {
  return [services = std::move(services)] {
    ServicesAPI* s = services();
    return s ? s->forms().formsURL() : std::string();
  };
}

// ---- Database service ----

Result<http::Reply> ServicesAPI::listKDBConns(http::Request&) {
  auto conns = kdb().kdbConns();
  if (!conns) return Fail(conns.error());
  return connsReply(*conns);
}

// Replaces the whole list: a stored connection the body leaves out is not in the list that gets
// saved. All entries are checked before the single store call, so one bad entry leaves the stored
// list as it was.
Result<http::Reply> ServicesAPI::putKDBConns(http::Request& r) {
  static const RE2 nameRe(R"(^[A-Za-z0-9][A-Za-z0-9 ._-]{0,63}$)");
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  const JSONView root = body->Root();
  // A null body is accepted and means an empty list.
  if (!root.IsNull() && root.kind() != JSONView::Kind::Array)
    return Fail(wrongShape("expected an array of connections"));
  // Read before the loop, since entries without a token take theirs from here.
  auto stored = kdb().kdbConns();
  if (!stored) return Fail(stored.error());

  std::vector<KDBConn> next;
  std::vector<std::string> seen;
  const size_t count = root.IsNull() ? 0 : root.Size();
  for (size_t i = 0; i < count; ++i) {
    const JSONView o = root.Item(i);
    if (o.kind() != JSONView::Kind::Object) return Fail(wrongShape("expected an object for each connection"));
    auto name = textField(o, "name");
    // Each step runs only if the one before succeeded and otherwise passes its error on, so the
    // one check of token below covers all four fields.
    auto oldName = name ? textField(o, "old_name") : name;
    auto url = oldName ? textField(o, "url") : oldName;
    auto token = url ? textField(o, "token") : url;
    if (!token) return Fail(api::invalidJSON(token.error()));

    KDBConn c;
    c.Name = std::string(TrimSpace(name->text.value_or("")));
    c.URL = trimURL(url->text.value_or(""));
    // Tested after trimming. One letter or digit plus up to 63 further characters gives the limit
    // of 64; a missing name is empty and fails here too.
    if (!RE2::FullMatch(c.Name, nameRe)) {
      return Fail(
          badRequest(kDBNameInvalid, "name " + Quote(c.Name) + ": letters, digits, spaces, . _ - (max. 64)", c.Name));
    }
    // "Main" and "main" count as the same name, which matches the case-blind token look-up further
    // down.
    std::string folded = LowerUTF8(c.Name);
    if (std::find(seen.begin(), seen.end(), folded) != seen.end()) {
      return Fail(badRequest(kDBNameDuplicate, "duplicate name " + Quote(c.Name), c.Name));
    }
    seen.push_back(std::move(folded));
    auto parts = urlParts(c.URL);
    // Credentials in the address would end up in logs and error texts.
    if (!parts || parts->userinfo) {
      return Fail(badRequest(kDBURLInvalid, c.Name + ": the address must start with http:// or https://", c.Name));
    }
    // Has to come before the token look-up, which compares this address with the stored one.
    dropAPISuffix(c.URL);
    // A given text wins, and an empty one removes the token. Null or a missing key falls through
    // to the stored token.
    if (token->text) {
      c.Token = std::string(TrimSpace(*token->text));
    } else {
      // A renamed connection is found by its old name: with old_name "Main" and name "Live" the
      // token of "Main" is looked up. Without old_name the entry's own name is used.
      const std::string& by = oldName->text.value_or("").empty() ? name->text.value_or("") : *oldName->text;
      const std::string want = LowerUTF8(TrimSpace(by));
      for (const auto& s : *stored) {
        if (LowerUTF8(s.Name) != want) continue;
        // The stored token is kept only for an unchanged address. Otherwise a changed address
        // would get a secret that was entered for another host. The first entry with the name ends
        // the search either way.
        if (s.URL == c.URL) c.Token = s.Token;
        break;
      }
    }
    // Runs after the token is settled, so it covers a kept token as well as a new one. An entry
    // without a token may use plain http to any host.
    if (!c.Token.empty() && parts->scheme == "http" && !loopbackHost(parts->host)) {
      return Fail(badRequest(kDBTokenNeedsHTTPS,
                             c.Name + ": a token is sent only over https:// (plain http:// only to "
                                      "this machine)",
                             c.Name));
    }
    next.push_back(std::move(c));
  }
  if (auto saved = kdb().storeKDBConns(next); !saved) return Fail(saved.error());
  // Reached only after a successful save, so a refused or failed request leaves the connector's
  // state alone.
  kdb().state().reset();
  return listKDBConns(r);
}

Result<http::Reply> ServicesAPI::testKDBConn(http::Request& r) {
  auto c = kdb().kdbConn(r.PathValue("name"));
  if (!c) return Fail(Error::Kinded(c.error(), Kind::NotFound));
  // The version is extra information: if that request fails or answers in another shape, it stays
  // empty. Whether the test passes depends on the table request alone.
  std::string version;
  if (auto v = kdb().kdbDo(r.Ctx(), *c, "GET", "/version", {}, std::nullopt); v && *v && (*v)->is_object()) {
    version = workflows::ValueString((*v)->get_object().if_contains("version"));
  }
  // True is what "fresh=1" sets in getKDBTables, so a test does not settle for the ordinary list
  // request.
  auto tables = kdb().kdbTables(r.Ctx(), *c, true);
  if (!tables) return Fail(kdbFailure(tables.error()));
  JSONWriter j;
  j.BeginObject().Key("ok").Bool(true).Key("version").String(version);
  j.Key("tables").Int(static_cast<int64_t>((*tables)->size())).EndObject();
  return http::Reply::JSON(200, j);
}

Result<http::Reply> ServicesAPI::getKDBTables(http::Request& r) {
  auto c = kdb().kdbConn(r.PathValue("name"));
  if (!c) return Fail(Error::Kinded(c.error(), Kind::NotFound));
  auto tables = kdb().kdbTables(r.Ctx(), *c, freshParam(r));
  if (!tables) return Fail(kdbFailure(tables.error()));
  json::array out;
  for (const auto& t : **tables) out.push_back(tableJSON(t));
  const json::value list(std::move(out));
  JSONWriter j;
  writeValue(j, &list);
  return http::Reply::JSON(200, j);
}

// Three steps that build on each other: connection by name, table from the rest of the path, then
// its columns. A failure in one of them ends the request, whereas the views added at the end may
// be missing.
Result<http::Reply> ServicesAPI::getKDBTable(http::Request& r) {
  auto c = kdb().kdbConn(r.PathValue("name"));
  if (!c) return Fail(Error::Kinded(c.error(), Kind::NotFound));
  auto t = kdb().kdbResolveTable(r.Ctx(), *c, r.PathValue("table"));
  if (!t) return Fail(kdbFailure(t.error()));
  auto info = kdb().kdbTableInfo(r.Ctx(), *c, *t);
  if (!info) return Fail(kdbFailure(info.error()));

  JSONWriter j;
  j.BeginObject().Key("table");
  const json::value table(tableJSON(*t));
  writeValue(j, &table);
  j.Key("columns").BeginArray();
  if (const auto* cols = (*info)->get_object().if_contains("columns"); cols != nullptr && cols->is_array()) {
    for (const auto& col : cols->get_array()) {
      // Entries of an unexpected shape are skipped, not reported.
      if (!col.is_object()) continue;
      const auto& o = col.get_object();
      // The effective name is preferred, and the plain name steps in when that is absent or empty.
      std::string name = workflows::ValueString(o.if_contains("effective_name"));
      if (name.empty()) name = workflows::ValueString(o.if_contains("name"));
      // True only for a real JSON true; a missing key, null or the text "true" gives false.
      auto flag = [&](std::string_view k) {
        const auto* v = o.if_contains(k);
        return v != nullptr && v->is_bool() && v->get_bool();
      };
      j.BeginObject().Key("name").String(name);
      j.Key("ui_type");
      writeValue(j, o.if_contains("ui_type"));
      j.Key("field_kind");
      writeValue(j, o.if_contains("field_kind"));
      j.Key("primary_key").Bool(flag("is_primary_key")).Key("nullable").Bool(flag("is_nullable")).EndObject();
    }
  }
  j.EndArray().Key("views").BeginArray();
  std::string viewsPath = "/tables/";
  // Escaped so that an ID with a slash in it remains one path segment.
  AppendPathSegmentEscaped(viewsPath, t->ID);
  // A failing views request leaves the table readable.
  if (auto v = kdb().kdbDo(r.Ctx(), *c, "GET", viewsPath + "/views", {}, std::nullopt); v && *v) {
    // An answer of another shape is treated like one without views, and the array stays empty.
    const json::value* views = (*v)->is_object() ? (*v)->get_object().if_contains("views") : nullptr;
    if (views != nullptr && views->is_array()) {
      for (const auto& view : views->get_array()) {
        if (!view.is_object()) continue;
        const auto& o = view.get_object();
        const auto* def = o.if_contains("is_default");
        j.BeginObject().Key("id");
        writeValue(j, o.if_contains("id"));
        j.Key("name");
        writeValue(j, o.if_contains("name"));
        j.Key("type");
        writeValue(j, o.if_contains("view_type"));
        j.Key("default").Bool(def != nullptr && def->is_bool() && def->get_bool()).EndObject();
      }
    }
  }
  j.EndArray().EndObject();
  return http::Reply::JSON(200, j);
}

// ---- Forms service ----

Result<http::Reply> ServicesAPI::getFormsConn(http::Request&) {
  auto c = forms().formsConn();
  if (!c) return Fail(c.error());
  JSONWriter j;
  j.BeginObject().Key("url").String(c->URL).Key("has_token").Bool(!c->Token.empty()).EndObject();
  return http::Reply::JSON(200, j);
}

Result<http::Reply> ServicesAPI::putFormsConn(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  const JSONView root = body->Root();
  // Unlike the database list, null is refused here: clearing the connection takes an object with
  // an empty or missing url.
  if (root.kind() != JSONView::Kind::Object) return Fail(wrongShape("expected an object"));
  auto url = textField(root, "url");
  auto token = url ? textField(root, "token") : url;
  if (!token) return Fail(api::invalidJSON(token.error()));
  auto current = forms().formsConn();
  if (!current) return Fail(current.error());

  // Starts empty and is filled only when there is an address. Saving an empty url therefore drops
  // the token too, even one sent in the same body.
  FormsConn next;
  next.URL = trimURL(url->text.value_or(""));
  dropAPISuffix(next.URL);
  if (!next.URL.empty()) {
    auto parts = urlParts(next.URL);
    // Query and fragment are refused because paths are appended to this base address; text added
    // behind a "?" or "#" would no longer be part of the path.
    if (!parts || parts->userinfo || parts->query || parts->fragment) {
      return Fail(Error::Of(kFormsURLInvalid));
    }
    // Every public page that embeds a form loads its script from here.
    if (parts->scheme == "http" && !loopbackHost(parts->host)) {
      return Fail(Error::Of(kFormsHTTPSRequired));
    }
    // A sent text replaces the token and "" clears it. Null or no key keeps the old one, but only
    // while the normalised address is unchanged.
    if (token->text) {
      next.Token = std::string(TrimSpace(*token->text));
    } else if (current->URL == next.URL) {
      next.Token = current->Token;
    }
  }
  if (auto saved = forms().storeFormsConn(next); !saved) return Fail(saved.error());
  return getFormsConn(r);
}

Result<http::Reply> ServicesAPI::testFormsConn(http::Request& r) {
  // Asks with the fresh flag set, then reports the number of forms as proof that address and token
  // work.
  auto list = forms().publishedForms(r.Ctx(), true);
  if (!list) return Fail(formsFailure(list.error()));
  JSONWriter j;
  j.BeginObject().Key("ok").Bool(true).Key("forms").Int(static_cast<int64_t>(list->size())).EndObject();
  return http::Reply::JSON(200, j);
}

Result<http::Reply> ServicesAPI::listPublishedForms(http::Request& r) {
  auto list = forms().publishedForms(r.Ctx(), freshParam(r));
  if (!list) return Fail(formsFailure(list.error()));
  return formsReply(*list);
}

// Bookings come in the same form as published forms, so both lists share formsReply and its key,
// name and version fields.
Result<http::Reply> ServicesAPI::listEmbeddableBookings(http::Request& r) {
  auto list = forms().embeddableBookings(r.Ctx(), freshParam(r));
  if (!list) return Fail(formsFailure(list.error()));
  return formsReply(*list);
}

}  // namespace kr::connectors
