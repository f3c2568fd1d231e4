// The activity log: entries built around logged writes, account entries,
// the listing and export routes, and the retention pass.
#include "content/activity.h"
#include "api/author.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

#include "access/request.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "api/apply.h"
#include "api/client_info.h"
#include "collections/collection_ref.h"
#include "api/csv_download.h"
#include "api/status_recorder.h"
#include "api/errors.h"
#include "store/accounts.h"
#include "store/activity.h"
#include "store/assets.h"
#include "store/blocks.h"
#include "store/collections.h"
#include "store/connections.h"
#include "store/files.h"
#include "store/flownodes.h"
#include "store/languages.h"
#include "store/pages.h"
#include "store/pens.h"
#include "store/redirects.h"
#include "store/snippets.h"
#include "store/sources.h"
#include "store/trash.h"
#include "store/workflows.h"
#include "util/context.h"
#include "util/fields.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"

namespace kr::content {

// Keeps a record of who changed what, and serves it as a list and as a CSV file. For a logged
// write, activityStart runs before the handler and builds the entry from the route pattern and the
// body; activityFinish runs after it, fills the gaps from the captured answer and the store, and
// writes the row. Account entries skip that pair and are written through add. A row that cannot be
// written is only reported to the log and does not fail the request. The list and the export share
// one filter, and activityNightly removes old rows.
std::unique_ptr<ActivityLog> ActivityLog::New(api::FamilyContext& c) {
  return std::make_unique<ActivityLog>(c.Store, c.Options.Proxies);
}

std::span<const api::Route<ActivityLog>> ActivityLog::Routes() {
  using R = api::Route<ActivityLog>;
  // The two handlers differ in form: the list returns a reply, while the export writes to the
  // response itself.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/activity", api::Access::Read, "listActivity", &ActivityLog::listActivity),
      R::guarded("GET", "/api/v1/activity/export", api::Access::Read, "exportActivity", &ActivityLog::exportActivity),
  };
  return table;
}

namespace {

// 4 MiB. A larger JSON body still gets its entry, but without details.
constexpr int64_t kMaxCapturedBody = 4 << 20;
// Above 40 names the list is left out altogether, not cut short.
constexpr size_t kMaxFieldNames = 40;
// Counted in local calendar days by activityNightly.
constexpr int kRetentionDays = 180;
// Also the end mark of the export loop: a page with fewer rows than this is the last one.
constexpr int64_t kExportPage = 500;

// Routes that write nothing worth recording (tests, previews, lookups),
// as route patterns below /api/v1.
constexpr std::string_view kQuietRoutes[] = {
    "/files/usage",           "/pages/{id}/template-data", "/files/{id}/signed-url", "/pens/{uuid}/preview",
    "/flow-nodes/test",       "/sources/test",             "/korvanedb/{name}/test", "/storage/check",
    "/korvaneforms/test",     "/system/mail/test",         "/import/scan",           "/webhooks/{id}/test",
    "/markdown",              "/connections/select",       "/pages/{id}/preview",    "/sso/test",
    "/pages/{id}/sitemap-preview", "/users/{id}/identities/{iid}",
};

// The object kind of a route's first path segment; others are their own kind.
constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
    {"pages", "page"},          {"sites", "site"},
    {"assets", "asset"},        {"files", "file"},
    {"folders", "folder"},      {"flow-nodes", "flow_node"},
    {"global-blocks", "global_block"}, {"snippets", "snippet"},
    {"pens", "pen"},            {"redirects", "redirect"},
    {"notfound", "notfound"},   {"sources", "source"},
    {"workflows", "workflow"},  {"webhooks", "webhook"},
    {"tokens", "token"},        {"users", "user"},
    {"connections", "connection"}, {"storage", "storage"},
    {"system", "system"},       {"security", "security"},
    {"geo", "geo"},             {"korvanedb", "korvanedb"},
    {"korvaneforms", "korvaneforms"}, {"search", "search"},
    {"stats", "stats"},         {"cache", "cache"},
    {"cleanup", "cleanup"},     {"bundle", "bundle"},
    {"batch", "batch"},         {"import", "import"},
    {"revisions", "revision"},  {"collections", "collection"},
    {"preview-links", "preview_link"},
};

// Body keys that never reach the log: secrets, and keys that say nothing
// about what changed.
constexpr std::string_view kHiddenKeys[] = {"base_updated_at", "id",       "data",   "idempotency_key",
                                            "on_behalf_of",    "ops",      "password", "secret",
                                            "secret_key",      "token",    "current", "new"};

// Takes the route pattern below /api/v1 with its placeholders, not the requested path. The table
// is matched as a whole, so "/sources/test" silences that route and not "/sources"; the auth and
// flows routes are silenced by prefix.
bool quiet(std::string_view path) {
  if (path.starts_with("/auth/") || path.starts_with("/flows/")) return true;
  return std::find(std::begin(kQuietRoutes), std::end(kQuietRoutes), path) != std::end(kQuietRoutes);
}

// "/pages/{id}/preview" gives "pages", "{id}" and "preview". Slashes at both ends are dropped,
// while an empty part in the middle is kept. The results are views, valid only as long as the text
// behind path.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  while (!path.empty()) {
    size_t k = path.find('/');
    // Without a further slash k is npos, and substr then takes all that is left.
    out.push_back(path.substr(0, k));
    if (k == std::string_view::npos) break;
    path.remove_prefix(k + 1);
  }
  return out;
}

// Strict: the whole text must be a number that fits. "12" gives 12, while "", "12a" and an
// overflowing number give 0, which callers use as "no ID".
int64_t toID(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && end == s.data() + s.size() ? v : 0;
}

// Turns a failed look-up into an empty name, so that a missing object costs the entry its title
// and nothing more.
template <class T>
std::string nameOf(const Result<T>& r) {
  return r ? r->Name : "";
}

// The title of a collection entry: its first text field of a title-like
// name, else its first text field; "#id" when there is none or no value.
std::string itemTitle(store::Store& st, int64_t id, std::string_view objectID) {
  // A missing item gives "" and not "#id", which lets activityFinish fall back to the title found
  // in the answer.
  auto item = store::GetItemByID(st, id);
  if (!item) return "";
  const std::string fallback = "#" + std::string(objectID);
  auto coll = store::GetCollection(st, item->CollectionID);
  if (!coll) return fallback;
  const store::Field* pick = nullptr;
  // The outer loop runs over the names, so their order ranks them: a field called "name" wins over
  // "title" wherever it stands in the collection.
  for (std::string_view want : {"name", "titel", "title", "label", "bezeichnung"}) {
    for (const store::Field& f : coll->Fields)
      if (f.Type == "text" && f.Name == want) pick = &f;
    if (pick) break;
  }
  if (!pick)
    for (const store::Field& f : coll->Fields)
      if (f.Type == "text") {
        pick = &f;
        break;
      }
  if (!pick) return fallback;
  auto doc = JSONDoc::Parse(item->Data);
  if (!doc) return fallback;
  auto v = doc->Root().Find(pick->Name);
  if (!v || v->IsNull()) return fallback;
  // A value that is not a string is shown in its text form.
  std::string text = v->kind() == JSONView::Kind::String ? std::string(v->AsString()) : v->Text();
  text = std::string(TrimSpace(text));
  return text.empty() ? fallback : text;
}

// The fixed layout matters to exportActivity, which cuts the date out of the first 10 characters.
std::string localStamp(int64_t unix) { return api::formatLocal(unix, "%Y-%m-%d %H:%M:%S"); }

// Holds only what list and export have in common; paging is set by each of them.
store::ActivityFilter filterOf(const http::Request& r) {
  store::ActivityFilter f;
  f.Author = r.Query("author");
  f.Kind = r.Query("kind");
  f.Action = r.Query("action");
  f.Query = std::string(TrimSpace(r.Query("q")));
  return f;
}

}  // namespace

// Logs which fields a body carried, not their values, apart from the published flag.
// {"title":"A","password":"x","published":true} becomes
// {"fields":["published","title"],"published":true}. A text that is not JSON, or a body that
// yields nothing, gives an empty string.
std::string bodyFields(std::string_view body) {
  auto doc = JSONDoc::Parse(body);
  if (!doc) return "";
  JSONView root = doc->Root();
  JSONWriter jw;
  if (root.kind() == JSONView::Kind::Array) {
    // A top-level array has no field names, so its length is recorded: three entries give
    // {"count":3}.
    jw.BeginObject().Key("count").Int(static_cast<int64_t>(root.Size())).EndObject();
    return jw.Take();
  }
  if (root.kind() != JSONView::Kind::Object) return "";
  // A set sorts the names and keeps a key once that occurs both at the top and inside data.
  std::set<std::string> names;
  for (size_t i = 0; i < root.Size(); ++i) {
    std::string_view k = root.KeyAt(i);
    if (std::find(std::begin(kHiddenKeys), std::end(kHiddenKeys), k) == std::end(kHiddenKeys)) names.emplace(k);
  }
  // The key "data" itself is hidden; the names inside it tell more and stand in its place.
  if (auto data = root.Find("data"); data && data->kind() == JSONView::Kind::Object)
    for (size_t i = 0; i < data->Size(); ++i) names.emplace(data->KeyAt(i));
  bool any = false;
  jw.BeginObject();
  if (!names.empty() && names.size() <= kMaxFieldNames) {
    jw.Key("fields").BeginArray();
    for (const std::string& n : names) jw.String(n);
    jw.EndArray();
    any = true;
  }
  if (auto p = root.Find("published"); p && p->kind() == JSONView::Kind::Bool) {
    jw.Key("published").Bool(p->AsBool());
    any = true;
  }
  // A batch is described by its number of operations, since "ops" is hidden as a field name.
  if (auto ops = root.Find("ops"); ops && ops->kind() == JSONView::Kind::Array) {
    jw.Key("count").Int(static_cast<int64_t>(ops->Size()));
    any = true;
  }
  jw.EndObject();
  // Nothing found gives "" and not an empty object.
  return any ? jw.Take() : "";
}

// Returns the title and the ID of the site the object belongs to, 0 where the kind has none.
// Failed look-ups and unlisted kinds give an empty title, which activityFinish may replace with
// one from the answer.
std::pair<std::string, int64_t> activityTitle(store::Store& st, std::string_view kind, std::string_view objectID) {
  if (objectID.empty()) return {"", 0};
  // Becomes 0 for IDs that are not numbers; pens and collections are therefore looked up by the
  // original text below.
  const int64_t id = toID(objectID);
  if (kind == "page" || kind == "site") {
    // The outline holds the title and the completed path; the whole page
    // would read its asset links and hash its HTML for nothing.
    auto p = store::GetPageOutline(st, id);
    if (!p) return {"", 0};
    return {p->Title + " (" + p->Path + ")", p->RootID};
  }
  if (kind == "redirect") {
    auto r = store::GetRedirect(st, id);
    if (!r) return {"", 0};
    // The escaped bytes are a right arrow in UTF-8.
    return {r->Source + " \xE2\x86\x92 " + r->Target, r->RootID};
  }
  if (kind == "item") return {itemTitle(st, id, objectID), 0};
  if (kind == "pen") {
    auto p = store::GetPen(st, objectID);
    return {p ? p->Title : "", 0};
  }
  if (kind == "user") {
    // Users, like tokens further down, are found by walking the full list and comparing IDs.
    auto users = store::ListUsers(st);
    if (users)
      for (const store::User& u : *users)
        if (u.ID == id) return {u.Username, 0};
    return {"", 0};
  }
  if (kind == "token") {
    auto tokens = store::ListAPITokens(st);
    if (tokens)
      for (const store::APIToken& t : *tokens)
        if (t.ID == id) return {t.Name, 0};
    return {"", 0};
  }
  if (kind == "file") return {nameOf(store::GetFile(st, id)), 0};
  if (kind == "asset") return {nameOf(store::GetAsset(st, id)), 0};
  if (kind == "snippet") return {nameOf(store::GetSnippet(st, id)), 0};
  if (kind == "workflow") return {nameOf(store::GetWorkflow(st, id)), 0};
  if (kind == "flow_node") return {nameOf(store::GetFlowNode(st, id)), 0};
  if (kind == "connection") return {nameOf(store::GetConnection(st, id)), 0};
  if (kind == "global_block") return {nameOf(store::GetGlobalBlock(st, id)), 0};
  if (kind == "source") return {nameOf(store::GetRemoteSource(st, id)), 0};
  if (kind == "collection") return {nameOf(collections::collectionRef(st, objectID)), 0};
  if (kind == "trash") {
    auto t = store::GetTrash(st, id);
    return {t ? t->Title : "", 0};
  }
  return {"", 0};
}

// Must run before the handler: it reads the body ahead of it and looks up objects that are about
// to be deleted. No entry is returned for reading methods, for routes outside /api/v1/ and for
// quiet ones.
std::optional<store::Activity> ActivityLog::activityStart(http::Request& r, std::string_view pattern) {
  const std::string& m = r.Method();
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return std::nullopt;
  if (!pattern.starts_with("/api/v1/")) return std::nullopt;
  // Cuts the 7 characters of "/api/v1" and leaves the slash, so "/api/v1/pages/{id}" becomes
  // "/pages/{id}", the form the route table uses.
  const std::string_view path = pattern.substr(7);
  if (quiet(path)) return std::nullopt;
  const auto segs = segments(path);
  if (segs.empty()) return std::nullopt;

  store::Activity a;
  // The segment is the default kind; the table then replaces it where a singular form is listed,
  // such as "pages" by "page".
  a.Kind = std::string(segs[0]);
  for (const auto& [seg, kind] : kKinds)
    if (seg == segs[0]) a.Kind = std::string(kind);
  // The first filled parameter names the object. On a create route none is filled, and
  // activityFinish takes the ID from the answer.
  for (std::string_view key : {"id", "uuid", "name"}) {
    if (!r.PathValue(key).empty()) {
      a.ObjectID = std::string(r.PathValue(key));
      break;
    }
  }
  // Routes ending in "items" or "item" act on entries, so their last segment must not be taken for
  // an action name below.
  const bool itemsRoute = segs[0] == "collections" && (segs.back() == "items" || segs.back() == "item");
  if (segs[0] == "collections") {
    const std::string ref(r.PathValue("ref"));
    if (segs.size() > 2 && (segs[2] == "items" || segs[2] == "item")) {
      a.Kind = "item";
      // The reference as the route gave it; the row names the collection by
      // its slug, looked up with the row's write (activityFinish).
      a.Collection = ref;
    } else if (a.ObjectID.empty()) {
      // Without an entry behind it the reference is the object itself: the collection.
      a.ObjectID = ref;
    }
  }
  // Only this exact pattern; other routes below "system" keep that kind.
  if (path == "/system/mail") a.Kind = "mail";

  // A pattern ending in a placeholder, or with one segment, is a plain create, update or delete:
  // POST on "/pages" gives "created", PUT on "/pages/{id}" gives "updated".
  if (segs.back().starts_with('{') || segs.size() == 1 || itemsRoute) {
    a.Action = m == "POST" ? "created" : m == "DELETE" ? "deleted" : "updated";
  } else {
    // Other routes are named after their last segment: a write to "/pages/{id}/publish" gives
    // "publish", and a DELETE there "publish_deleted".
    a.Action = std::string(segs.back());
    if (m == "DELETE") a.Action += "_deleted";
  }

  // The size must be known beforehand. A negative length or one above the limit leaves the body
  // unread for the handler.
  const int64_t length = r.ContentLength();
  if (r.Header().Get("Content-Type").find("json") != std::string_view::npos && length >= 0 &&
      length <= kMaxCapturedBody) {
    // The handler reads the same bytes again; after a failed read it gets
    // an empty body, which it refuses.
    auto body = r.ReadAll(kMaxCapturedBody);
    if (body) {
      // Has to come before the next line, which moves the text into the new body.
      a.Details = bodyFields(*body);
      r.SetBody(http::BodyOf(std::move(*body)));
    } else {
      r.SetBody(http::BodyOf(std::string()));
    }
  }
  // Once the handler has run the object is gone, so its title and site are taken now;
  // activityFinish leaves them alone for this action.
  if (a.Action == "deleted") std::tie(a.Title, a.SiteID) = activityTitle(st_, a.Kind, a.ObjectID);
  return a;
}

void ActivityLog::activityFinish(store::Activity& a, const http::Request& r, const api::StatusRecorder& rec) {
  // Finds an "id" of the outermost object as long as no inner object opens before it:
  // {"ok":true,"id":12} gives "12", while {"page":{"id":5}} gives no match.
  static const re2::RE2 kIDRe(R"re(^\s*\{[^{]*?"id"\s*:\s*"?([\w-]+)"?)re");
  // Takes the first title, name or username in the answer and stops after 200 characters. An
  // escape such as \" counts as one step, so its backslash is never left alone at the cut.
  static const re2::RE2 kTitleRe(R"re("(?:title|name|username)"\s*:\s*"((?:[^"\\]|\\.){0,200})")re");
  a.At = now_();
  a.Author = api::authorOf(r);
  // An entry always gets an author, if only a question mark.
  if (a.Author.empty()) a.Author = "?";
  const std::string& answer = rec.captured();
  // Only a POST without an ID in its path is taken to have created the object that its answer
  // describes.
  if (a.ObjectID.empty() && r.Method() == "POST") {
    std::string id;
    if (re2::RE2::PartialMatch(answer, kIDRe, &id)) a.ObjectID = id;
  }
  std::string answerTitle;
  if (std::string raw; re2::RE2::PartialMatch(answer, kTitleRe, &raw)) {
    if (auto doc = JSONDoc::Parse("\"" + raw + "\""); doc && doc->Root().kind() == JSONView::Kind::String)
      answerTitle = std::string(doc->Root().AsString());
  }
  // The look-ups and the row in one write unit: one turn at the connection
  // where each look-up took one of its own, and a commit that may be shared
  // with the writes queued beside it. A failed look-up leaves its field as
  // it falls back; only a failed write of the row loses the row.
  auto written = st_.WithTx(Context::Background(), [&](store::Store& tx) -> Result<void> {
    // If the collection cannot be found, the reference from the route stays in the row.
    if (a.Kind == "item")
      if (auto coll = collections::collectionRef(tx, a.Collection)) a.Collection = coll->Slug;
    if (a.Action != "deleted") std::tie(a.Title, a.SiteID) = activityTitle(tx, a.Kind, a.ObjectID);
    // The stored title comes first, and the answer helps out only when that is empty.
    if (a.Title.empty()) a.Title = answerTitle;
    return store::AddActivity(tx, a);
  });
  if (!written) log::Printf("activity: {}", written.error());
}

// Looked up after construction. The pointer may stay null, and logins are then recorded without a
// country.
void ActivityLog::Link(api::FamilyContext& c) { countries_ = c.Objects.Find<api::Countries>(); }

// The account is both author and title, as it is the one acting and the one acted on. Details are
// stored as given, without the filtering of bodyFields.
void ActivityLog::logLoginDetails(const http::Request& r, std::string_view action, std::string_view user,
                                  std::string_view details) {
  store::Activity a;
  a.At = now_();
  a.Kind = "account";
  a.Author = std::string(user);
  a.Title = std::string(user);
  a.Action = std::string(action);
  a.Details = std::string(details);
  a.IP = api::shortIP(access::ClientIPOf(r, proxies_));
  if (countries_) a.Country = countries_->countryOf(r);
  // A value in brackets is not a country, so the column is left empty.
  if (a.Country.starts_with('(')) a.Country.clear();
  const api::UserAgent ua = api::parseUA(r.Header().Get("User-Agent"));
  if (!ua.Browser.empty() || !ua.System.empty()) {
    std::string agent = ua.Browser + " \xC2\xB7 " + ua.System;
    // Trim blanks and middle dots, so that one missing part leaves no separator.
    auto edge = [](std::string_view s) { return s.starts_with(' ') || s.starts_with("\xC2\xB7"); };
    // With no browser, " · Linux" loses a blank, the dot and a blank and becomes "Linux". The dot
    // is two bytes long in UTF-8, hence the step of 2.
    std::string_view v = agent;
    while (edge(v)) v.remove_prefix(v.starts_with(' ') ? 1 : 2);
    while (v.ends_with(' ') || v.ends_with("\xC2\xB7")) v.remove_suffix(v.ends_with(' ') ? 1 : 2);
    a.Agent = std::string(v);
  }
  add(a);
}

// Works on its own copy and sets the time itself; a time the caller filled in is overwritten.
void ActivityLog::logActivity(store::Activity a) {
  a.At = now_();
  add(a);
}

void ActivityLog::add(store::Activity& a) {
  if (auto ok = store::AddActivity(st_, a); !ok) log::Printf("activity: {}", ok.error());
}

// The cutoff is the same local time of day, 180 days back.
Result<void> ActivityLog::activityNightly(int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  localtime_r(&t, &local);
  // The day may become negative, for example 10 - 180 = -170; mktime carries that over into
  // earlier months and years.
  local.tm_mday -= kRetentionDays;
  // Lets mktime find out whether summer time applied on the target day. With the flag of today the
  // cutoff could be an hour off.
  local.tm_isdst = -1;
  auto pruned = store::PruneActivity(st_, static_cast<int64_t>(std::mktime(&local)));
  if (!pruned) return Fail(pruned.error());
  return Ok();
}

Result<http::Reply> ActivityLog::listActivity(http::Request& r) {
  store::ActivityFilter f = filterOf(r);
  // A missing or malformed number reaches the store as 0, for the limit as well.
  f.Before = toID(r.Query("before"));
  f.Limit = toID(r.Query("limit"));
  auto entries = store::ListActivity(st_, f);
  if (!entries) return Fail(entries.error());
  JSONWriter jw;
  jw.BeginObject().Key("entries");
  fields::encodeValue(jw, *entries);
  // Sent only on request, as they take a further query. They are read without the filter, so the
  // choices do not shrink with the current selection.
  if (r.Query("facets") == "1") {
    auto facets = store::ActivityFacets(st_);
    if (!facets) return Fail(facets.error());
    jw.Key("authors");
    fields::encodeValue(jw, facets->first);
    jw.Key("kinds");
    fields::encodeValue(jw, facets->second);
  }
  jw.EndObject();
  return http::Reply::JSON(200, jw);
}

// Collects every matching row before the first byte is written. A failing page can then still be
// answered as an error, not as a file that breaks off.
void ActivityLog::exportActivity(http::ResponseWriter& w, http::Request& r) {
  store::ActivityFilter f = filterOf(r);
  f.Limit = kExportPage;
  std::vector<store::Activity> all;
  for (;;) {
    auto page = store::ListActivity(st_, f);
    if (!page) return api::storeErr(w, page.error());
    all.insert(all.end(), page->begin(), page->end());
    // 1200 rows come as 500, 500 and 200; exactly 1000 take a third, empty page to end the loop.
    if (static_cast<int64_t>(page->size()) < kExportPage) break;
    // The next page continues before the last row received. The page is full at this point, so
    // back() has an element.
    f.Before = page->back().ID;
  }
  const std::string day = localStamp(now_()).substr(0, 10);
  CsvWriter csv = api::csvDownload(w, "aktivitaet-" + day + ".csv");
  csv.Write({"Zeit", "Wer", "Aktion", "Art", "Objekt", "Titel", "Collection", "Anzahl", "Details", "IP", "Land",
             "Browser"});
  // Text columns go through csvSafe; time and count are formed here and need no such step. A
  // stored count of 0 is shown as 1, because a row stands for at least one event.
  for (const store::Activity& a : all)
    csv.Write({localStamp(a.At), csvSafe(a.Author), csvSafe(a.Action), csvSafe(a.Kind), csvSafe(a.ObjectID),
               csvSafe(a.Title), csvSafe(a.Collection), std::to_string(std::max<int64_t>(a.Count, 1)),
               csvSafe(a.Details), csvSafe(a.IP), csvSafe(a.Country), csvSafe(a.Agent)});
  csv.Flush();
}

}  // namespace kr::content
