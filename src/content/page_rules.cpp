// Page write rules, language checks, the domain check and the old-path map.
#include "content/page_rules.h"
#include "content/errors.h"
#include "api/errors.h"

#include <algorithm>
#include <array>
#include <vector>

#include "api/apply.h"
#include "api/languages.h"
#include "store/files.h"
#include "store/languages.h"
#include "store/pages.h"
#include "store/redirects.h"
#include "store/sites.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/format.h"
#include "util/strings.h"

namespace kr::content {

namespace {

// Checks and normalises what a page write wants to store, and turns changed paths into redirects.
// validatePage covers the page's own fields and runs parseSitemapSource on the way, while the
// language, domain and image checks look up other records through the store they are given. The
// redirect half works in two steps around a write: subtreePaths records the paths before it, and
// autoRedirect compares them with the paths after it.
constexpr std::array<std::string_view, 8> kReservedSlugs = {
    "cms-admin", "api", "media", "_assets", "sitemap.xml", "healthz", "favicon.ico", "robots.txt"};
// Compared exactly with a rule's op, so "EQ" is refused. Only korvanedb sources are held to this
// list; the rules of a workflow source pass unchecked.
constexpr std::array<std::string_view, 11> kKDBOperators = {"eq", "neq", "gt",   "gte",   "lt",         "lte",
                                                           "like", "in", "not_in", "is_null", "is_not_null"};

// Accepts "a-b" and "v1.2" but not "-a", ".x", "a/b" or an empty text. Upper case fails as well,
// so validatePage lowers the slug first.
bool slugValid(std::string_view s) {
  auto ok = [](char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return !first && (c == '.' || c == '_' || c == '-');
  };
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (!ok(s[i], i == 0)) return false;
  return true;
}

Error sitemapErr(const ErrorCode& row, std::string msg, Params params = {}) {
  return Error::Of(row, std::move(msg), std::move(params));
}

// The text of a member as the workflow engine prints values: a text as it
// is, a missing member as "", anything else as compact JSON.
std::string valueString(std::optional<JSONView> v) {
  // JSON null counts as missing here. A rule without an op therefore gets an empty Op, which a
  // korvanedb source refuses later.
  if (!v || v->IsNull()) return "";
  if (v->kind() == JSONView::Kind::String) return std::string(v->AsString());
  if (v->kind() == JSONView::Kind::Bool) return v->AsBool() ? "true" : "false";
  return v->Text();
}

// A text member; a member of another kind makes the source undecodable.
Result<std::string> textMember(JSONView obj, std::string_view key) {
  // The first member whose name matches, ignoring ASCII case, decides; later duplicates are not
  // looked at. Null and absent both give an empty text.
  for (size_t i = 0; i < obj.Size(); ++i) {
    if (!EqualFoldASCII(obj.KeyAt(i), key)) continue;
    JSONView v = obj.ValueAt(i);
    if (v.IsNull()) return std::string();
    if (v.kind() != JSONView::Kind::String)
      return Fail(Error::Plain(Format("cannot decode {} into field {} of type string", JSONView::KindName(v.kind()), key)));
    return std::string(v.AsString());
  }
  return std::string();
}

}  // namespace

// The slug is lowered before the search, so "API" is as reserved as "api". Entries of
// kReservedSlugs must be lower case themselves, or they would never match.
bool ReservedSlug(std::string_view slug) {
  std::string lower = LowerASCII(slug);
  return std::find(kReservedSlugs.begin(), kReservedSlugs.end(), lower) != kReservedSlugs.end();
}

Result<void> pageLangErr(store::Store& st, int64_t id, const std::optional<std::string>& lang,
                         std::optional<int64_t> parent) {
  auto clash = store::PageLangConflict(st, id, lang, parent);
  if (!clash) return Fail(clash.error());
  // An empty clash text is the good outcome; a non-empty one goes to api::langTaken to build the
  // error.
  if (clash->empty()) return Ok();
  return Fail(api::langTaken(*clash));
}

Result<std::optional<SitemapSource>> parseSitemapSource(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  // These are comparisons of text, so "{ }" with a space goes on to the parser and ends as no
  // source through the empty type below.
  if (text.empty() || text == "null" || text == "{}") return std::optional<SitemapSource>();
  auto invalid = [](const Error& e) {
    return Fail(sitemapErr(kSitemapSourceInvalid, "sitemap_source: " + e.Message(),
                           {{"error", ParamText(e.Message())}}));
  };
  auto doc = JSONDoc::Parse(text);
  if (!doc) return invalid(doc.error());
  JSONView src = doc->Root();
  if (src.kind() != JSONView::Kind::Object)
    return invalid(Error::Plain(Format("cannot decode {} into a sitemap source", JSONView::KindName(src.kind()))));
  SitemapSource out;
  for (size_t i = 0; i < src.Size(); ++i) {
    // Unlike the text members, the last "rules" wins: each match clears what an earlier one
    // filled, and a null leaves the list empty.
    if (!EqualFoldASCII(src.KeyAt(i), "rules")) continue;
    JSONView rules = src.ValueAt(i);
    out.Rules.clear();
    if (rules.IsNull()) continue;
    if (rules.kind() != JSONView::Kind::Array) return invalid(Error::Plain("cannot decode rules: not an array"));
    for (size_t k = 0; k < rules.Size(); ++k) {
      JSONView rule = rules.Item(k);
      if (rule.kind() != JSONView::Kind::Object)
        return invalid(Error::Plain(Format("cannot decode rules[{}]: not an object", k)));
      out.Rules.push_back({valueString(rule.Find("col")), valueString(rule.Find("op")), valueString(rule.Find("val"))});
    }
  }
  const std::pair<const char*, std::string SitemapSource::*> texts[] = {
      {"type", &SitemapSource::Type},   {"path", &SitemapSource::Path},   {"connection", &SitemapSource::Connection},
      {"table", &SitemapSource::Table}, {"view", &SitemapSource::View},   {"match", &SitemapSource::Match},
      {"column", &SitemapSource::Column}, {"lastmod", &SitemapSource::LastMod}};
  for (const auto& [name, field] : texts) {
    auto v = textMember(src, name);
    if (!v) return invalid(v.error());
    out.*field = std::move(*v);
  }
  // Tested after all members are decoded: {"path": 5} is an error although it names no type, while
  // {"path": "x"} is simply no source.
  if (out.Type.empty()) return std::optional<SitemapSource>();
  // Only a blank column gets the default; " id " stays as given, spaces included.
  if (TrimSpace(out.Column).empty()) out.Column = "slug";
  if (out.Type == "workflow") {
    if (TrimSpace(out.Path).empty())
      return Fail(sitemapErr(kSitemapSourcePathMissing, "sitemap_source: specify the path of the workflow"));
    return std::optional<SitemapSource>(std::move(out));
  }
  if (out.Type == "korvanedb") {
    if (TrimSpace(out.Connection).empty() || TrimSpace(out.Table).empty())
      return Fail(sitemapErr(kSitemapSourceKDBIncomplete, "sitemap_source: specify connection and table"));
    for (const SitemapRule& rule : out.Rules) {
      if (std::find(kKDBOperators.begin(), kKDBOperators.end(), rule.Op) == kKDBOperators.end())
        return Fail(sitemapErr(kSitemapSourceOperator, "sitemap_source: unknown comparison " + Quote(rule.Op),
                               {{"operator", ParamText(rule.Op)}}));
    }
    return std::optional<SitemapSource>(std::move(out));
  }
  return Fail(sitemapErr(kSitemapSourceType, "sitemap_source: unknown source " + Quote(out.Type),
                         {{"type", ParamText(out.Type)}}));
}

// Changes p in place even when it ends in an error, so a caller must not store p after a failure.
// A root returns before the slug checks: its slug is trimmed and lowered, nothing more.
Result<void> validatePage(store::Page& p, const store::Page* parent) {
  p.Title = std::string(TrimSpace(p.Title));
  p.Slug = LowerASCII(TrimSpace(p.Slug));
  if (p.Title.empty()) return Fail(Error::Of(kTitleRequired));
  // Only the verdict is used. p.SitemapSource keeps its raw text, so the default column is not
  // written back.
  KR_TRY(parseSitemapSource(p.SitemapSource));
  auto lang = api::cleanLang(p.Lang);
  if (!lang) return Fail(lang.error());
  p.Lang = std::move(*lang);
  if (parent == nullptr) return Ok();
  if (!slugValid(p.Slug))
    return Fail(Error::Of(kSlugInvalid));
  // Counts only where the parent is itself a root: "media" is refused there but passes one level
  // deeper.
  if (!parent->ParentID && ReservedSlug(p.Slug))
    return Fail(Error::Of(kSlugReserved, "slug '" + p.Slug + "' is reserved", {{"slug", ParamText(p.Slug)}}));
  return Ok();
}

Result<void> domainsFreeErr(store::Store& st, std::string_view domains, int64_t ownID) {
  std::string norm = store::NormalizeDomains(domains);
  // Walks the newline-separated list. For "a\nbc" the first round takes "a" and sets start to 2;
  // the second finds no newline, uses end 4, takes "bc" and sets start to 5, which ends the loop.
  for (size_t start = 0; start < norm.size();) {
    size_t end = norm.find('\n', start);
    if (end == std::string::npos) end = norm.size();
    std::string_view d = std::string_view(norm).substr(start, end - start);
    start = end + 1;
    if (d.empty()) continue;
    auto owner = store::DomainOwner(st, d, ownID);
    if (!owner) {
      // Not found means the domain is free. Any other lookup failure stops the check, so it cannot
      // pass for a free domain.
      if (owner.error().Is(store::ErrNotFound)) continue;
      return Fail(owner.error());
    }
    return Fail(Error::Of(kDomainTaken,
                            "domain " + Quote(d) + " is already used by website " + Quote(owner->Title),
                            {{"domain", ParamText(d)}, {"site", ParamText(owner->Title)}}));
  }
  return Ok();
}

bool imageFile(store::Store& st, int64_t fileID) {
  // A failed lookup gives false just like a missing file, so callers answer both as not an image.
  auto f = store::GetFile(st, fileID);
  return f && f->Mime.starts_with("image/");
}

Result<OldPaths> subtreePaths(store::Store& st, int64_t id) {
  auto pages = store::ListPages(st);
  if (!pages) return Fail(pages.error());
  // Holds pointers into *pages, so that list must stay alive and unchanged until the walk is over.
  std::map<int64_t, std::vector<const store::Page*>> children;
  const store::Page* start = nullptr;
  for (const store::Page& p : *pages) {
    if (p.ParentID) children[*p.ParentID].push_back(&p);
    if (p.ID == id) start = &p;
  }
  OldPaths out;
  std::vector<const store::Page*> todo;
  if (start) todo.push_back(start);
  while (!todo.empty()) {
    const store::Page* p = todo.back();
    todo.pop_back();
    // An unpublished page is left out, but its children are still visited. An id that matches no
    // page leaves the result empty.
    if (p->Published && p->ParentID) out[p->ID] = p->Path;
    for (const store::Page* c : children[p->ID]) todo.push_back(c);
  }
  return out;
}

void autoRedirect(store::Store& st, int64_t id, int64_t rootBefore, const std::optional<OldPaths>& old) {
  if (!old || old->empty()) return;
  auto page = store::GetPage(st, id);
  if (!page || page->RootID != rootBefore) return;
  auto now = subtreePaths(st, id);
  if (!now) return;
  std::map<std::string, std::string> pairs;
  for (const auto& [pid, before] : *old) {
    auto it = now->find(pid);
    // With 7 at "/a" and 8 at "/a/b" before, and "/c" and "/c/b" now, the pairs are "/a" to "/c"
    // and "/a/b" to "/c/b". A page the same write unpublished is absent from now and gets no pair.
    if (it != now->end() && it->second != before) pairs[before] = it->second;
  }
  // The result of the transaction that stores the pairs is dropped, so the caller is not told of a
  // failure there.
  if (pairs.empty()) return;
  (void)st.WithTx(Context::Background(), [&](store::Store& sp) { return store::PageMoved(sp, rootBefore, pairs); });
}

}  // namespace kr::content
