// The tools of the system's MCP server: each is a thin layer over one or two
// in-process REST calls under the caller's own token.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "docs/docs.h"
#include "mcp/errors.h"
#include "mcp/mcp_api.h"
#include "mcp/result.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::mcp {

namespace {

// Limits the manual text in two units: ManualPart stops collecting once it has more than this many
// bytes, and Cut then applies the same number to code points.
constexpr size_t kManualMax = 40000;

// The table is a function-local static, built on the first call and shared afterwards, and C++
// makes that initialization thread-safe. Each row ties a JSON key to the member it fills;
// kOptional marks arguments a client may leave out, so those members need a usable default. The
// input structs below follow the same pattern.
struct SiteIn {
  std::string Site;
  static const InputTable<SiteIn>& Input() {
    static const InputTable<SiteIn> t{
        {"site", &SiteIn::Site, "website: ID, domain or title; may be empty if there is only one", kOptional}};
    return t;
  }
};
// The website is optional because page() consults it for a path alone; with a page ID it has no
// effect.
struct PageIn {
  std::string Site, Page;
  static const InputTable<PageIn>& Input() {
    static const InputTable<PageIn> t{
        {"site", &PageIn::Site, "website (ID, domain or title) – only needed for a path when there are several websites",
         kOptional},
        {"page", &PageIn::Page, "page ID or path such as /blog/news"},
    };
    return t;
  }
};
// MaxChars left at 0 lets Cut apply its default of 50,000. The query values are strings because
// they become query parameters of the render call.
struct RenderIn {
  std::string Site, Page;
  std::map<std::string, std::string> Query;
  int64_t MaxChars = 0;
  static const InputTable<RenderIn>& Input() {
    static const InputTable<RenderIn> t{
        {"site", &RenderIn::Site, "website for a path", kOptional},
        {"page", &RenderIn::Page, "page ID or path"},
        {"query", &RenderIn::Query, "query parameters for route.query", kOptional},
        {"max_chars", &RenderIn::MaxChars, "cut the HTML after so many characters (default 50000)", kOptional},
    };
    return t;
  }
};
// Ref goes to named(), so a positive number counts as an ID and other text as an exact name. The
// tools for one snippet and one asset share this input.
struct NamedIn {
  std::string Ref;
  static const InputTable<NamedIn>& Input() {
    static const InputTable<NamedIn> t{{"ref", &NamedIn::Ref, "ID or name"}};
    return t;
  }
};
// NoDrafts is phrased negatively so that its default of false includes drafts. A Limit of 0 turns
// into 50 in limitOf, and an Offset of 0 is not sent.
struct ItemsIn {
  std::string Collection;
  std::map<std::string, std::string> Filters;
  std::string Sort;
  int64_t Limit = 0, Offset = 0;
  bool NoDrafts = false;
  static const InputTable<ItemsIn>& Input() {
    static const InputTable<ItemsIn> t{
        {"collection", &ItemsIn::Collection, "collection slug"},
        {"filters", &ItemsIn::Filters,
         "filters as in data(): field=value (equal), field__gt/__gte/__lt/__lte/__ne", kOptional},
        {"sort", &ItemsIn::Sort, "field to sort by, -field = descending; also id, _created, _updated", kOptional},
        {"limit", &ItemsIn::Limit, "at most this many (default 50, max 500)", kOptional},
        {"offset", &ItemsIn::Offset, "skip this many", kOptional},
        {"no_drafts", &ItemsIn::NoDrafts, "only published entries (default: including drafts)", kOptional},
    };
    return t;
  }
};
// Collection goes into the URL path as given; telling a slug from an ID is left to the REST
// endpoint.
struct ItemIn {
  std::string Collection;
  int64_t ID = 0;
  static const InputTable<ItemIn>& Input() {
    static const InputTable<ItemIn> t{{"collection", &ItemIn::Collection, "collection slug or ID"},
                                      {"id", &ItemIn::ID, "entry ID"}};
    return t;
  }
};
// Folder is text rather than a number because it takes an ID or the word root. When it is empty,
// the tool asks for the files of all folders.
struct FilesIn {
  std::string Query, Type, Folder;
  int64_t Limit = 0;
  static const InputTable<FilesIn>& Input() {
    static const InputTable<FilesIn> t{
        {"query", &FilesIn::Query, "search in name and alt text", kOptional},
        {"type", &FilesIn::Type, "MIME main class: image, video, application …", kOptional},
        {"folder", &FilesIn::Folder, "folder ID or root; empty = all folders", kOptional},
        {"limit", &FilesIn::Limit, "at most this many (default 50, max 500)", kOptional},
    };
    return t;
  }
};
// The table accepts any text as Kind; list_revisions compares it with the four permitted words
// before it calls the API.
struct RevisionsIn {
  std::string Kind;
  int64_t ID = 0;
  static const InputTable<RevisionsIn>& Input() {
    static const InputTable<RevisionsIn> t{{"kind", &RevisionsIn::Kind, "page, snippet, asset or globalblock"},
                                           {"id", &RevisionsIn::ID, "ID of the object"}};
    return t;
  }
};
// Shared by get_revision and restore_revision, which both put the ID into the path of the
// revision.
struct RevisionIn {
  int64_t ID = 0;
  static const InputTable<RevisionIn>& Input() {
    static const InputTable<RevisionIn> t{{"id", &RevisionIn::ID, "revision ID from list_revisions"}};
    return t;
  }
};
// The days are passed on as text without a check here. An empty one is left out of the query,
// which leaves the default period to the REST endpoint.
struct StatsIn {
  std::string Site, From, To;
  static const InputTable<StatsIn>& Input() {
    static const InputTable<StatsIn> t{
        {"site", &StatsIn::Site, "website", kOptional},
        {"from", &StatsIn::From, "first day YYYY-MM-DD (default 30 days ago)", kOptional},
        {"to", &StatsIn::To, "last day YYYY-MM-DD (default today)", kOptional},
    };
    return t;
  }
};
// The tool applies the defaults: an empty Lang becomes "en", and a Doc other than "api" (in any
// letter case) selects the manual.
struct ManualIn {
  std::string Doc, Section, Lang;
  static const InputTable<ManualIn>& Input() {
    static const InputTable<ManualIn> t{
        {"doc", &ManualIn::Doc, "manual (default) or api", kOptional},
        {"section", &ManualIn::Section, "part of a heading, e.g. Templates or Collections; empty = list of headings",
         kOptional},
        {"lang", &ManualIn::Lang,
         "en (default), de, fr, it or es; a section not found is also looked up in the German original", kOptional},
    };
    return t;
  }
};

// Shortens the registrations by filling in name and description and leaving the other two fields
// empty. preview_page sets Annotate on the result afterwards.
Tool tool(std::string name, std::string description) { return Tool{std::move(name), "", std::move(description), std::nullopt}; }

// The digits serve both as a part of a URL path and as a JSON number in Members, and need neither
// escaping nor quotes in either place.
std::string id(int64_t n) { return std::to_string(n); }

// Without the escaping a slash in the argument would add a path segment, and a question mark would
// start the query.
std::string segment(std::string_view s) {
  std::string out;
  AppendPathSegmentEscaped(out, s);
  return out;
}

// The objects of a list answer with only the named keys they have, keys in
// alphabetical order, values unchanged; `extra` adds computed members.
template <class Extra>
Result<std::string> trimmed(const std::string& list, std::vector<std::string_view> keys, Extra extra,
                            const std::function<bool(JSONView)>& keep = {}) {
  // Anything but an array is refused with a plain error, which the callers convert with ErrorFrom.
  auto doc = JSONDoc::Parse(list);
  if (!doc || doc->Root().kind() != JSONView::Kind::Array) return Fail(Error::Plain("list answer expected"));
  std::sort(keys.begin(), keys.end());
  JSONWriter w;
  w.BeginArray();
  const JSONView items = doc->Root();
  for (size_t i = 0; i < items.Size(); ++i) {
    const JSONView o = items.Item(i);
    // An empty keep means that all entries stay. It has to be tested first, because calling an
    // empty std::function throws.
    if (keep && !keep(o)) continue;
    std::vector<std::pair<std::string, std::string>> members;
    // A key the object lacks is left out rather than written as null. Text() carries the value
    // over as JSON, so strings keep their quotes and escapes.
    for (std::string_view k : keys)
      if (auto v = o.Find(k)) members.emplace_back(std::string(k), v->Text());
    extra(o, members);
    // The extra members were appended at the end, so the order is restored here: "block" added
    // after "updated_at" moves to the front.
    std::sort(members.begin(), members.end());
    w.BeginObject();
    // Raw writes the value without quoting it, so whatever extra adds must already be valid JSON
    // text.
    for (const auto& [k, v] : members) w.Key(k).Raw(v);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// For lists that need no computed members.
struct NoExtra {
  void operator()(JSONView, std::vector<std::pair<std::string, std::string>>&) const {}
};

// 0 and -3 give 50, 20 stays 20, 9000 gives 500. The minimum is taken in 64 bits before the cast,
// so a huge number is capped instead of being truncated to an int.
int limitOf(int64_t given) { return given > 0 ? static_cast<int>(std::min<int64_t>(given, 500)) : 50; }

// Blocks is optional so that an absent tree differs from an empty one: the first sends no member,
// the second sends "blocks":[]. Fields stays raw JSON and is merged below the explicit arguments,
// which win over the same key.
struct CreatePageIn {
  std::string Site, Parent, Title, Slug, HTML;
  int64_t LayoutID = 0;
  std::optional<std::vector<Object>> Blocks;
  Object Fields;
  static const InputTable<CreatePageIn>& Input() {
    static const InputTable<CreatePageIn> t{
        {"site", &CreatePageIn::Site, "website for a parent path", kOptional},
        {"parent", &CreatePageIn::Parent, "parent page: ID or path (/ = start page of the website)"},
        {"title", &CreatePageIn::Title, "title of the page"},
        {"slug", &CreatePageIn::Slug, "URL segment: a-z, 0-9, ., _, -"},
        {"html", &CreatePageIn::HTML, "page content as a template", kOptional},
        {"layout_id", &CreatePageIn::LayoutID, "start from a page layout (list_page_layouts) instead of html", kOptional},
        {"blocks", &CreatePageIn::Blocks, "block tree", kOptional},
        {"fields", &CreatePageIn::Fields,
         "further page fields: head, description, meta_title, lang, html_attrs, body_attrs, assets, catch_all, "
         "hide_in_nav, noindex, nofollow, sitemap_exclude, no_cache, og_image_file_id",
         kOptional},
    };
    return t;
  }
};
// A BaseUpdatedAt of 0 means the client gave none, and no conflict base is added to the request.
// The exclusions named in the text for changes are enforced through kPageForbidden, so the two
// belong together when either is changed.
struct UpdatePageIn {
  std::string Site, Page;
  int64_t BaseUpdatedAt = 0;
  Object Changes;
  static const InputTable<UpdatePageIn>& Input() {
    static const InputTable<UpdatePageIn> t{
        {"site", &UpdatePageIn::Site, "website for a path", kOptional},
        {"page", &UpdatePageIn::Page, "page ID or path"},
        {"base_updated_at", &UpdatePageIn::BaseUpdatedAt,
         "updated_at from get_page – the update fails with common.conflict if someone saved in the meantime", kOptional},
        {"changes", &UpdatePageIn::Changes,
         "fields to change (merge): title, slug, html, head, description, meta_title, blocks (whole tree), assets "
         "(whole list), lang, html_attrs, body_attrs, catch_all, hide_in_nav, noindex, nofollow, sitemap_exclude, "
         "no_cache, og_image_file_id, robots_txt … – never published, publish_at, unpublish_at, parent_id, sort, "
         "domains, default_site"},
    };
    return t;
  }
};
// The optional strings keep "not given" apart from "given but empty": an empty html is sent and
// previews an empty content, while a missing one is not sent at all.
struct PreviewIn {
  std::string Site, Page;
  std::optional<std::string> HTML, Head, Title;
  std::optional<std::vector<Object>> Blocks;
  std::optional<std::map<std::string, std::string>> Query;
  std::optional<std::vector<std::string>> Rest;
  int64_t MaxChars = 0;
  static const InputTable<PreviewIn>& Input() {
    static const InputTable<PreviewIn> t{
        {"site", &PreviewIn::Site, "website for a path", kOptional},
        {"page", &PreviewIn::Page, "page ID or path"},
        {"html", &PreviewIn::HTML, "unsaved html (default: saved)", kOptional},
        {"head", &PreviewIn::Head, "unsaved head", kOptional},
        {"title", &PreviewIn::Title, "unsaved title", kOptional},
        {"blocks", &PreviewIn::Blocks, "unsaved block tree", kOptional},
        {"query", &PreviewIn::Query, "simulated query parameters", kOptional},
        {"rest", &PreviewIn::Rest, "simulated sub-path of a catch-all page", kOptional},
        {"max_chars", &PreviewIn::MaxChars, "cut after so many characters (default 50000)", kOptional},
    };
    return t;
  }
};
// Name and Content replace the same keys in Fields when the request body is put together.
struct SnippetCreateIn {
  std::string Name, Content;
  Object Fields;
  static const InputTable<SnippetCreateIn>& Input() {
    static const InputTable<SnippetCreateIn> t{
        {"name", &SnippetCreateIn::Name, "unique name, may contain / for folders (e.g. cards/teaser)"},
        {"content", &SnippetCreateIn::Content, "template"},
        {"fields", &SnippetCreateIn::Fields, "description, folder, schema (building block), page_layout, assets", kOptional},
    };
    return t;
  }
};
// Shared by the update tools for snippets, assets and global blocks, which differ in the list they
// search and the path they write to.
struct UpdateIn {
  std::string Ref;
  int64_t BaseUpdatedAt = 0;
  Object Changes;
  static const InputTable<UpdateIn>& Input() {
    static const InputTable<UpdateIn> t{
        {"ref", &UpdateIn::Ref, "ID or name"},
        {"base_updated_at", &UpdateIn::BaseUpdatedAt, "updated_at from the get tool – conflict instead of overwriting",
         kOptional},
        {"changes", &UpdateIn::Changes, "fields to change (merge)"},
    };
    return t;
  }
};
// Kind is passed on unchecked, so refusing a value other than css or js is up to the REST
// endpoint.
struct AssetCreateIn {
  std::string Name, Kind, Content, Folder;
  static const InputTable<AssetCreateIn>& Input() {
    static const InputTable<AssetCreateIn> t{
        {"name", &AssetCreateIn::Name, "name of the asset"},
        {"kind", &AssetCreateIn::Kind, "css or js (cannot be changed later)"},
        {"content", &AssetCreateIn::Content, "file content"},
        {"folder", &AssetCreateIn::Folder, "folder", kOptional},
    };
    return t;
  }
};
// Description and Folder are sent even when they are empty; Blocks is sent when the client gave
// it.
struct GlobalCreateIn {
  std::string Name, Description, Folder;
  std::optional<std::vector<Object>> Blocks;
  static const InputTable<GlobalCreateIn>& Input() {
    static const InputTable<GlobalCreateIn> t{
        {"name", &GlobalCreateIn::Name, "name of the global block"},
        {"description", &GlobalCreateIn::Description, "description", kOptional},
        {"folder", &GlobalCreateIn::Folder, "folder", kOptional},
        {"blocks", &GlobalCreateIn::Blocks, "block tree", kOptional},
    };
    return t;
  }
};
// Data is nested under a key of its own in the request body, so the names in it are read as field
// names and cannot collide with members such as "published".
struct CreateItemIn {
  std::string Collection;
  Object Data;
  static const InputTable<CreateItemIn>& Input() {
    static const InputTable<CreateItemIn> t{{"collection", &CreateItemIn::Collection, "collection slug or ID"},
                                            {"data", &CreateItemIn::Data, "field values by field name"}};
    return t;
  }
};
// Sends the field values under "data" as for a new entry, with BaseUpdatedAt beside them when it
// is positive.
struct UpdateItemIn {
  std::string Collection;
  int64_t ID = 0, BaseUpdatedAt = 0;
  Object Data;
  static const InputTable<UpdateItemIn>& Input() {
    static const InputTable<UpdateItemIn> t{
        {"collection", &UpdateItemIn::Collection, "collection slug or ID"},
        {"id", &UpdateItemIn::ID, "entry ID"},
        {"base_updated_at", &UpdateItemIn::BaseUpdatedAt, "updated_at from get_item – conflict instead of overwriting",
         kOptional},
        {"data", &UpdateItemIn::Data, "fields to change (only these, the rest stays)"},
    };
    return t;
  }
};

// Checked by create_page and update_page alike. It covers publishing, the place in the tree and
// the website settings, plus the ID, which the request path determines. create_page sets parent_id
// and published itself, after this check.
constexpr std::string_view kPageForbidden[] = {"published", "publish_at", "unpublish_at", "parent_id",
                                               "sort",      "domains",    "default_site", "id"};
// A new snippet gets no ID from the client.
constexpr std::string_view kSnippetForbidden[] = {"id"};
// For update(): the ID is fixed by the request path, and the kind of an object stays what it was
// at creation.
constexpr std::string_view kUpdateForbidden[] = {"id", "kind"};

using Members = std::vector<std::pair<std::string, std::string>>;

// The members of `base` (an object's JSON text, "" for none) without the
// keys of `over`, then `over`: explicit members replace the same keys.
std::string withMembers(std::string_view base, const Members& over) {
  JSONWriter w;
  w.BeginObject();
  if (!base.empty()) {
    // A base that does not parse or is no object contributes nothing. Callers pass "", "{}" or the
    // output of Clean, which has already refused such text.
    if (auto doc = JSONDoc::Parse(base); doc && doc->Root().kind() == JSONView::Kind::Object) {
      const JSONView o = doc->Root();
      for (size_t i = 0; i < o.Size(); ++i) {
        const std::string_view k = o.KeyAt(i);
        // Skipping the key here avoids writing it twice. Base {"title":"A","lang":"en"} with
        // "title" set to "B" in over gives {"lang":"en","title":"B"}.
        if (std::any_of(over.begin(), over.end(), [&](const auto& m) { return m.first == k; })) continue;
        w.Key(k).Raw(o.ValueAt(i).Text());
      }
    }
  }
  // The values of over are JSON text already: strings must have gone through str(), numbers
  // through id().
  for (const auto& [k, v] : over) w.Key(k).Raw(v);
  w.EndObject();
  return w.Take();
}

// Quotes and escapes a string as JSON text. Members hold raw JSON, so plain text put there without
// this step would break the request body.
std::string str(std::string_view s) {
  JSONWriter w;
  w.String(s);
  return w.Take();
}

// Joins the JSON texts of the objects into one array; an empty list gives "[]".
std::string objects(const std::vector<Object>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i].JSON;
  return out + "]";
}

// The plain text of an HTML error page: tags dropped, each ">" a blank,
// white space runs joined to one blank.
std::string htmlText(std::string_view html) {
  std::string raw;
  bool inTag = false;
  for (char c : html) {
    if (c == '<') inTag = true;
    else if (c == '>') {
      inTag = false;
      // The blank keeps the words of neighboring elements apart; without it "<b>a</b><i>b</i>"
      // would become "ab".
      raw += ' ';
    } else if (!inTag) raw += c;
  }
  std::string out;
  for (std::string_view rest = raw; !rest.empty();) {
    size_t i = 0;
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    rest.remove_prefix(i);
    size_t j = 0;
    while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
    // Only white space was left. Going on would append a blank to the end of the result.
    if (j == 0) break;
    if (!out.empty()) out += ' ';
    out.append(rest.substr(0, j));
    rest.remove_prefix(j);
  }
  return out;
}

}  // namespace

// The part of a Markdown text under the headings that contain `section`.
std::pair<std::string, bool> ManualPart(std::string_view markdown, std::string_view section) {
  // Works on a copy, because the line views below point into it; text must not change once the
  // lines are split. Headings are located first, then each matching heading is copied with
  // everything beneath it.
  std::string text(markdown);
  // Drops the carriage return of each Windows line end, so that lines end in a plain newline in
  // the result.
  for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.erase(p, 1);
  std::vector<std::string_view> lines;
  // A text that ends in a newline yields one last empty line, and an empty text yields a single
  // empty line, so lines has at least one element.
  for (std::string_view rest = text;;) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Holds the heading depth per line, 0 for a line that is no heading: "## Blocks" gets 2.
  std::vector<int> level(lines.size(), 0);
  bool fence = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    // The fence lines toggle the state and keep level 0, as do the lines between them. A "#
    // comment" in a shell sample is therefore not taken for a heading.
    if (l.size() >= 3 && l.starts_with("```")) {
      fence = !fence;
      continue;
    }
    if (fence) continue;
    size_t n = 0;
    while (n < l.size() && l[n] == '#') ++n;
    // The blank after the marks is required, so "#main" and a line of nothing but "#" do not
    // count.
    if (n > 0 && n < l.size() && l[n] == ' ') level[i] = static_cast<int>(n);
  }
  const std::string want = LowerASCII(TrimSpace(section));
  std::string out;
  // Without a section the caller gets the headings of levels 1 to 3 with their marks, which show
  // the nesting. This counts as found even if the text has no headings.
  if (want.empty()) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (level[i] >= 1 && level[i] <= 3) out.append(lines[i]).append("\n");
    return {out, true};
  }
  bool found = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A part of the heading is enough, in any letter case: "templ" finds "## Page Templates".
    if (level[i] == 0 || LowerASCII(lines[i]).find(want) == std::string::npos) continue;
    found = true;
    // The section ends before the next heading of the same or a higher rank. A level 2 heading at
    // index 10, followed by a level 3 at 14 and a level 2 at 20, gives end = 20, so the subsection
    // is included.
    size_t end = i + 1;
    while (end < lines.size() && !(level[end] > 0 && level[end] <= level[i])) ++end;
    for (size_t k = i; k < end; ++k) {
      out.append(lines[k]);
      if (k + 1 < end) out += '\n';
    }
    out += "\n\n";
    // The size is tested after a whole section was added, so the text may run past the limit; Cut
    // below deals with a long one.
    if (out.size() > kManualMax) break;
    // The loop increment then continues at end. Subheadings inside the copied part are skipped, so
    // a match among them is not put out a second time.
    i = end - 1;
  }
  // The hint is returned as text with false, which lets read_manual try another language before it
  // shows the hint.
  if (!found) return {"No heading contains " + Quote(want) + ". Call read_manual without section for the list of headings.", false};
  return {Cut(out, static_cast<int64_t>(kManualMax)), true};
}

// Registers the reading tools on the kit, so kit_ must be set. The callbacks capture this and run
// later, once per call. Errors from get, site, page and named are tool errors already and are
// handed on as they are, while those from parsing and trimmed first go through ErrorFrom.
void McpAPI::readTools() {
  Handler& k = *kit_;
  k.AddRead<NoInput>(tool("list_sites", "List the websites (root pages): ID, title, domains, language, published."),
                     [this](const Context& ctx, const CallRequest& rq, const NoInput&) -> Result<ToolResult> {
                       // The same request that site() makes, so the websites listed here are those
                       // a site argument can name.
                       auto list = get(ctx, rq, "/pages", {{"roots", "1"}});
                       if (!list) return Fail(list.error());
                       auto out = trimmed(*list, {"id", "title", "domains", "default_site", "lang", "published", "updated_at"}, NoExtra{});
                       if (!out) return Fail(ErrorFrom(out.error()));
                       return JSON(*out);
                     });
  k.AddRead<SiteIn>(
      tool("list_pages", "The page tree of a website as a flat list (parent_id, path, title, published, language, hidden "
                         "in menus, catch-all), without content."),
      [this](const Context& ctx, const CallRequest& rq, const SiteIn& in) -> Result<ToolResult> {
        // Resolving the website comes first, so an ambiguous or unknown one fails before the full
        // page list is fetched.
        auto root = site(ctx, rq, in.Site);
        if (!root) return Fail(root.error());
        auto list = get(ctx, rq, "/pages");
        if (!list) return Fail(list.error());
        auto out = trimmed(*list,
                           {"id", "parent_id", "path", "title", "published", "effective_lang", "translation_group",
                            "hide_in_nav", "catch_all", "noindex", "updated_at"},
                           NoExtra{}, [r = *root](JSONView p) {
                             // The filter sees the full object, so root_id can be tested although
                             // it is not among the keys put out. A page without it is dropped.
                             auto rid = p.Find("root_id");
                             return rid && Num(*rid) == r;
                           });
        if (!out) return Fail(ErrorFrom(out.error()));
        return JSON(*out);
      });
  k.AddRead<PageIn>(tool("get_page", "One page completely: html (template), head, title, meta_title, description, "
                                     "blocks, assets, settings and updated_at (needed as base_updated_at for update_page)."),
                    [this](const Context& ctx, const CallRequest& rq, const PageIn& in) -> Result<ToolResult> {
                      // With an ID this tool makes one REST call. With a path it makes three: the
                      // websites, the page list and the page itself.
                      auto p = page(ctx, rq, in.Site, in.Page);
                      if (!p) return Fail(p.error());
                      return passGet(ctx, rq, "/pages/" + id(*p));
                    });
  k.AddRead<RenderIn>(
      tool("render_page", "Render the saved page as visitors see it (complete HTML document) – to check the output of "
                          "templates and blocks. Template errors come back as error."),
      [this](const Context& ctx, const CallRequest& rq, const RenderIn& in) -> Result<ToolResult> {
        auto p = page(ctx, rq, in.Site, in.Page);
        if (!p) return Fail(p.error());
        // The client's parameters become the query of the render request unchanged.
        auto body = get(ctx, rq, "/pages/" + id(*p) + "/render", Query(in.Query.begin(), in.Query.end()));
        if (!body) return Fail(body.error());
        auto doc = JSONDoc::Parse(*body);
        if (!doc) return Fail(ErrorFrom(doc.error()));
        auto html = doc->Root().Find("html");
        auto path = doc->Root().Find("path");
        // The kind is tested before AsString is called. An answer without html gives an empty
        // document here rather than an error.
        const std::string h = html && html->kind() == JSONView::Kind::String ? std::string(html->AsString()) : "";
        const std::string pa = path && path->kind() == JSONView::Kind::String ? std::string(path->AsString()) : "";
        // The result is plain text, not JSON. Cut covers the HTML alone, so the path line does not
        // count toward max_chars.
        return ToolResult{"path: " + pa + "\n\n" + Cut(h, in.MaxChars), false};
      });
  k.AddRead<NoInput>(
      tool("list_snippets", "List the snippets (reusable template parts): ID, name, description, folder, whether it is "
                            "a building block (schema) or page layout."),
      [this](const Context& ctx, const CallRequest& rq, const NoInput&) -> Result<ToolResult> {
        auto list = get(ctx, rq, "/snippets");
        if (!list) return Fail(list.error());
        auto out = trimmed(*list, {"id", "name", "description", "folder", "updated_at"},
                           [](JSONView o, std::vector<std::pair<std::string, std::string>>& m) {
                             // A key that is missing and one that is null both count as absent, so
                             // a snippet with "schema": null is not reported as a block.
                             auto present = [&](std::string_view key) {
                               auto v = o.Find(key);
                               return v && !v->IsNull();
                             };
                             // Without quotes these are JSON booleans. Two flags take the place of
                             // the full schema and layout, which get_snippet delivers.
                             m.emplace_back("block", present("schema") ? "true" : "false");
                             m.emplace_back("layout", present("page_layout") ? "true" : "false");
                           });
        if (!out) return Fail(ErrorFrom(out.error()));
        return JSON(*out);
      });
  k.AddRead<NamedIn>(
      tool("get_snippet", "One snippet completely: content (template), schema of a building block, page layout, assets, "
                          "updated_at."),
      [this](const Context& ctx, const CallRequest& rq, const NamedIn& in) -> Result<ToolResult> {
        // The last argument is used for the error text, here "snippet not found".
        auto n = named(ctx, rq, "/snippets", in.Ref, "snippet");
        if (!n) return Fail(n.error());
        return passGet(ctx, rq, "/snippets/" + id(*n));
      });
  k.AddRead<NoInput>(
      tool("list_assets", "List the CSS/JS assets: ID, name, kind, folder, pages and snippets they are attached to."),
      [this](const Context& ctx, const CallRequest& rq, const NoInput&) -> Result<ToolResult> {
        auto list = get(ctx, rq, "/assets");
        if (!list) return Fail(list.error());
        // The content is left out of the list; get_asset reads it for a single asset.
        auto out = trimmed(*list, {"id", "name", "kind", "folder", "page_ids", "snippet_ids", "updated_at"}, NoExtra{});
        if (!out) return Fail(ErrorFrom(out.error()));
        return JSON(*out);
      });
  k.AddRead<NamedIn>(tool("get_asset", "One CSS/JS asset with its content and updated_at."),
                     [this](const Context& ctx, const CallRequest& rq, const NamedIn& in) -> Result<ToolResult> {
                       // Looks in the asset list, so the name of a snippet does not match here.
                       auto n = named(ctx, rq, "/assets", in.Ref, "asset");
                       if (!n) return Fail(n.error());
                       return passGet(ctx, rq, "/assets/" + id(*n));
                     });
  // Builds the callback for tools that take no arguments and hand one REST answer through. The
  // path is captured by value because the callback is called long after pass, a local of this
  // method, is gone.
  auto pass = [this](std::string path) {
    return [this, path](const Context& ctx, const CallRequest& rq, const NoInput&) { return passGet(ctx, rq, path); };
  };
  k.AddRead<NoInput>(tool("list_block_types", "The building blocks available for block trees (type, label, parameters "
                                              "with types and defaults, slots)."),
                     pass("/blocks/types"));
  k.AddRead<NoInput>(tool("list_page_layouts", "Page layouts that new pages can start from (layout_id for create_page)."),
                     pass("/page-layouts"));
  k.AddRead<NoInput>(tool("list_global_blocks", "Global blocks (reusable block trees, changes apply everywhere they are "
                                                "used) with their blocks."),
                     pass("/global-blocks"));
  k.AddRead<NoInput>(tool("list_collections", "List the collections: ID, slug, name, fields with types, language, "
                                              "singleton, live data, detail page, number of entries."),
                     pass("/collections"));
  k.AddRead<ItemsIn>(
      tool("search_items", "Entries of a collection exactly as data() sees them in templates (flat: fields plus id, "
                           "_created, _updated), with filters, sorting and paging; drafts included unless no_drafts."),
      [this](const Context& ctx, const CallRequest& rq, const ItemsIn& in) -> Result<ToolResult> {
        Query q;
        for (const auto& [key, v] : in.Filters) {
          // These names are parameters of the endpoint itself, and the tool sets most of them from
          // its own arguments. Without the skip a filter "drafts" could bring drafts back although
          // no_drafts was set. A form with an operator, such as limit__gt, still passes.
          if (key == "drafts" || key == "token" || key == "limit" || key == "offset" || key == "sort") continue;
          q[key] = v;
        }
        if (!in.NoDrafts) q["drafts"] = "1";
        if (!in.Sort.empty()) q["sort"] = in.Sort;
        // The limit is sent even if the client gave none, so the answer is bounded: 0 becomes 50
        // and 2000 becomes 500.
        q["limit"] = std::to_string(limitOf(in.Limit));
        // Zero and negative offsets are left out, which starts at the first entry.
        if (in.Offset > 0) q["offset"] = std::to_string(in.Offset);
        return passGet(ctx, rq, "/data/" + segment(TrimSpace(in.Collection)), q);
      });
  k.AddRead<ItemIn>(
      tool("get_item", "One collection entry with data, published, sort, translation group and updated_at (for "
                       "update_item)."),
      [this](const Context& ctx, const CallRequest& rq, const ItemIn& in) -> Result<ToolResult> {
        // Both parts go into the path without a lookup, so an unknown collection or entry comes
        // back as the error of this one request.
        return passGet(ctx, rq, "/collections/" + segment(in.Collection) + "/items/" + id(in.ID));
      });
  k.AddRead<FilesIn>(
      tool("list_files", "Files of the file manager (newest first): ID, name, type, size, dimensions, alt text, folder, "
                         "private, URL. In templates image(id) and file(id) use the ID."),
      [this](const Context& ctx, const CallRequest& rq, const FilesIn& in) -> Result<ToolResult> {
        Query q;
        // Exactly one of the two parameters is sent: the named folder, or all=1 for files from
        // everywhere.
        if (!in.Folder.empty()) q["folder"] = in.Folder;
        else q["all"] = "1";
        if (!in.Query.empty()) q["q"] = in.Query;
        if (!in.Type.empty()) q["type"] = in.Type;
        auto list = get(ctx, rq, "/files", q);
        if (!list) return Fail(list.error());
        auto doc = JSONDoc::Parse(*list);
        if (!doc || doc->Root().kind() != JSONView::Kind::Array) return Fail(ErrorFrom(Error::Plain("list expected")));
        const JSONView files = doc->Root();
        // The request carries no limit, so the list is shortened here.
        const size_t n = std::min<size_t>(files.Size(), static_cast<size_t>(limitOf(in.Limit)));
        std::string out = "{\"files\":[";
        for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + files.Item(i).Text();
        // total counts the files before shortening. With 120 matches and no limit the client gets
        // 50 files and a total of 120, and can tell that more exist.
        out += "],\"total\":" + std::to_string(files.Size()) + "}";
        return JSON(out);
      });
  k.AddRead<RevisionsIn>(
      tool("list_revisions", "Version history of a page, snippet, asset or global block: revision ID, author, time "
                             "(newest first)."),
      [this](const Context& ctx, const CallRequest& rq, const RevisionsIn& in) -> Result<ToolResult> {
        // The words are compared exactly, in lower case. A wrong one gets an error that names the
        // valid kinds, without a REST call.
        if (in.Kind != "page" && in.Kind != "snippet" && in.Kind != "asset" && in.Kind != "globalblock")
          return Fail(ToolError(kKindInvalid, "kind must be page, snippet, asset or globalblock"));
        return passGet(ctx, rq, "/revisions", {{"kind", in.Kind}, {"id", id(in.ID)}});
      });
  k.AddRead<RevisionIn>(tool("get_revision", "One saved version with its complete content (to compare or restore)."),
                        [this](const Context& ctx, const CallRequest& rq, const RevisionIn& in) -> Result<ToolResult> {
                          // Hands the revision through without looking at its kind; the limit to
                          // four kinds applies to list_revisions and restore_revision.
                          return passGet(ctx, rq, "/revisions/" + id(in.ID));
                        });
  k.AddRead<StatsIn>(
      tool("get_stats", "Visitor statistics of a website for a period (daily values only): visitors, page views, pages, "
                        "referrers, devices, browsers, countries, downloads."),
      [this](const Context& ctx, const CallRequest& rq, const StatsIn& in) -> Result<ToolResult> {
        auto root = site(ctx, rq, in.Site);
        if (!root) return Fail(root.error());
        // The statistics are requested by the ID of the root page, whichever form of reference the
        // client used.
        Query q{{"root_id", id(*root)}};
        if (!in.From.empty()) q["from"] = in.From;
        if (!in.To.empty()) q["to"] = in.To;
        return passGet(ctx, rq, "/stats", q);
      });
  k.AddRead<SiteIn>(
      tool("list_not_found", "The 404 log of a website (paths, hits, last seen, referrer) and its redirects – to find "
                             "broken links."),
      [this](const Context& ctx, const CallRequest& rq, const SiteIn& in) -> Result<ToolResult> {
        auto root = site(ctx, rq, in.Site);
        if (!root) return Fail(root.error());
        // Two REST calls feed one answer. If either fails the tool fails as a whole, so a partial
        // result is not mistaken for a complete one.
        auto nf = get(ctx, rq, "/notfound", {{"root_id", id(*root)}});
        if (!nf) return Fail(nf.error());
        auto rd = get(ctx, rq, "/redirects", {{"root_id", id(*root)}});
        if (!rd) return Fail(rd.error());
        // Both bodies are spliced in as JSON text. An empty one has to become null, since
        // "not_found": without a value would not parse.
        auto out = RawJSON("{\"not_found\":" + (nf->empty() ? std::string("null") : *nf) +
                           ",\"redirects\":" + (rd->empty() ? std::string("null") : *rd) + "}");
        if (!out) return Fail(ErrorFrom(out.error()));
        return out;
      });
  k.AddRead<ManualIn>(
      tool("read_manual", "Read the KorvaneCMS manual or API reference (Markdown): without section the list of "
                          "headings, with section the matching part – e.g. template functions, filters, blocks, "
                          "collections."),
      [](const Context&, const CallRequest&, const ManualIn& in) -> Result<ToolResult> {
        // Reads the built-in documents rather than the REST API, so the callback needs neither
        // this nor the caller.
        const std::string_view manual = EqualFoldASCII(in.Doc, "api") ? "API" : "HANDBUCH";
        const std::string lang = in.Lang.empty() ? "en" : in.Lang;
        auto src = docs::Source(manual, lang);
        if (!src) return Fail(ToolError(kNotFound, "manual not found"));
        auto [text, found] = ManualPart(src->Markdown, in.Section);
        // Tries German when the section is missing in the chosen language, for example because the
        // client used a German heading. An empty section counts as found and does not get here.
        if (!found && lang != "de") {
          if (auto de = docs::Source(manual, "de")) {
            auto [deText, deFound] = ManualPart(de->Markdown, in.Section);
            // When the German text has no match either, text keeps the hint from the first search,
            // and the client receives it as an ordinary result.
            if (deFound) text = std::move(deText);
          }
        }
        return ToolResult{std::move(text), false};
      });
}

Result<ToolResult> McpAPI::update(const Context& ctx, const CallRequest& rq, const std::string& path,
                                  int64_t baseUpdatedAt, const Object& changes) const {
  // Runs before anything is sent, so a forbidden key refuses the whole update instead of being
  // dropped from it.
  auto clean = Clean(changes.JSON, kUpdateForbidden);
  if (!clean) return Fail(clean.error());
  Members over;
  // The argument replaces a base_updated_at inside changes. When it is 0 or less nothing is added,
  // and one that the client put into changes goes through as it stands.
  if (baseUpdatedAt > 0) over.emplace_back("base_updated_at", id(baseUpdatedAt));
  return send(ctx, rq, "PUT", path, withMembers(*clean, over));
}

// Registers the changing tools and the preview, and needs kit_ as readTools does. The usual path
// is to resolve the reference, refuse forbidden keys with Clean, build the body with withMembers
// and pass it to send, whose answer becomes the result.
void McpAPI::writeTools() {
  Handler& k = *kit_;
  k.AddWrite<CreatePageIn>(
      tool("create_page", "Create a page below a parent as an unpublished draft (a person publishes it in the admin). "
                          "Returns the page."),
      [this](const Context& ctx, const CallRequest& rq, const CreatePageIn& in) -> Result<ToolResult> {
        // The parent may be an ID or a path, and "/" finds the page with that path in the chosen
        // website.
        auto parent = page(ctx, rq, in.Site, in.Parent);
        if (!parent) return Fail(parent.error());
        // An empty object lets withMembers work the same way when no further fields were given.
        std::string fields = "{}";
        if (in.Fields.Present()) {
          auto c = Clean(in.Fields.JSON, kPageForbidden);
          if (!c) return Fail(c.error());
          fields = *c;
        }
        // These members override fields of the same name. published is sent as false explicitly,
        // so the draft state does not depend on a default of the endpoint.
        Members over{{"parent_id", id(*parent)}, {"title", str(in.Title)}, {"slug", str(in.Slug)}, {"published", "false"}};
        // An empty html is not sent, so a page that starts from a layout does not carry an empty
        // content along with its layout_id.
        if (!in.HTML.empty()) over.emplace_back("html", str(in.HTML));
        if (in.LayoutID > 0) over.emplace_back("layout_id", id(in.LayoutID));
        if (in.Blocks) over.emplace_back("blocks", objects(*in.Blocks));
        return send(ctx, rq, "POST", "/pages", withMembers(fields, over));
      });
  k.AddWrite<UpdatePageIn>(
      tool("update_page", "Change a page (merge). On a published page the change is live immediately; the previous "
                          "state stays in the version history. Returns the page."),
      [this](const Context& ctx, const CallRequest& rq, const UpdatePageIn& in) -> Result<ToolResult> {
        // Resolves the page before the changes are checked, so with both wrong the client hears
        // about the page first.
        auto p = page(ctx, rq, in.Site, in.Page);
        if (!p) return Fail(p.error());
        // Does the same steps as update(), but with the longer list of fields that are closed for
        // pages.
        auto c = Clean(in.Changes.JSON, kPageForbidden);
        if (!c) return Fail(c.error());
        Members over;
        if (in.BaseUpdatedAt > 0) over.emplace_back("base_updated_at", id(in.BaseUpdatedAt));
        return send(ctx, rq, "PUT", "/pages/" + id(*p), withMembers(*c, over));
      });
  // Saves nothing, so it needs no write check; a reader still never sees it.
  Tool preview = tool("preview_page",
                      "Render a page with unsaved html, head, title or blocks (nothing is saved) – check a change "
                      "before update_page. Drafts and unpublished entries are visible. Template errors are returned "
                      "as an error page.");
  // The annotation is empty until emplace creates it; setting the hint before that would access an
  // optional without a value.
  preview.Annotate.emplace();
  preview.Annotate->ReadOnlyHint = true;
  k.Write().AddTool<PreviewIn>(
      std::move(preview), [this](const Context& ctx, const CallRequest& rq, const PreviewIn& in) -> Result<ToolResult> {
        auto p = page(ctx, rq, in.Site, in.Page);
        if (!p) return Fail(p.error());
        // Holds just what the client supplied. With nothing supplied withMembers produces "{}",
        // and the preview shows the saved page.
        Members body;
        if (in.HTML) body.emplace_back("html", str(*in.HTML));
        if (in.Head) body.emplace_back("head", str(*in.Head));
        if (in.Title) body.emplace_back("title", str(*in.Title));
        if (in.Blocks) body.emplace_back("blocks", objects(*in.Blocks));
        if (in.Query) {
          JSONWriter q;
          q.BeginObject();
          // The parameters are written as strings, so a page=2 reaches the preview as "2", not as
          // a number.
          for (const auto& [key, v] : *in.Query) q.Key(key).String(v);
          q.EndObject();
          body.emplace_back("query", q.Take());
        }
        if (in.Rest) {
          JSONWriter r;
          r.BeginArray();
          // The order of the segments is kept, as they stand for the parts of one path.
          for (const auto& seg : *in.Rest) r.String(seg);
          r.EndArray();
          body.emplace_back("rest", r.Take());
        }
        // Uses Raw instead of send because a rendered page is HTML, not JSON, and because the
        // status and body of a failed answer are needed below.
        auto res = api_.Raw(ctx, rq.Who, "POST", "/pages/" + id(*p) + "/preview", {}, withMembers("", body));
        if (!res) return Fail(ErrorFrom(res.error()));
        if (!res->Failed) return ToolResult{Cut(res->Body, in.MaxChars), false};
        // Status 422 brings the template error as an HTML page. It is reduced to text and cut to
        // 4,000 characters, so the client gets the message without the markup.
        if (res->Status == 422) return Fail(ToolError(kTemplateError, Cut(htmlText(res->Body), 4000)));
        // Other failures carry a regular REST error and are converted like those of the remaining
        // tools.
        return Fail(ErrorFrom(res->Failed->ToError()));
      });
  k.AddWrite<SnippetCreateIn>(
      tool("create_snippet", "Create a snippet (template part, building block with fields.schema, or page layout with "
                             "fields.page_layout). Snippets take effect wherever they are included."),
      [this](const Context& ctx, const CallRequest& rq, const SnippetCreateIn& in) -> Result<ToolResult> {
        std::string fields = "{}";
        if (in.Fields.Present()) {
          // The fields may add description, schema or layout, but no ID.
          auto c = Clean(in.Fields.JSON, kSnippetForbidden);
          if (!c) return Fail(c.error());
          fields = *c;
        }
        // name and content come last and win, so a "name" inside fields has no effect.
        return send(ctx, rq, "POST", "/snippets", withMembers(fields, {{"name", str(in.Name)}, {"content", str(in.Content)}}));
      });
  k.AddWrite<UpdateIn>(
      tool("update_snippet", "Change a snippet (merge: name, content, description, folder, schema, page_layout, assets). "
                             "Live immediately on every page that uses it; version history keeps the previous state. "
                             "Returns the snippet with warnings about slots."),
      [this](const Context& ctx, const CallRequest& rq, const UpdateIn& in) -> Result<ToolResult> {
        // A name costs one extra request for the list; a positive ID goes straight to the update.
        auto n = named(ctx, rq, "/snippets", in.Ref, "snippet");
        if (!n) return Fail(n.error());
        return update(ctx, rq, "/snippets/" + id(*n), in.BaseUpdatedAt, in.Changes);
      });
  k.AddWrite<AssetCreateIn>(
      tool("create_asset", "Create a CSS or JS asset. Attach it to a page with update_page (changes.assets) or to a "
                           "snippet (changes.assets)."),
      [this](const Context& ctx, const CallRequest& rq, const AssetCreateIn& in) -> Result<ToolResult> {
        Members body{{"name", str(in.Name)}, {"kind", str(in.Kind)}, {"content", str(in.Content)}};
        // An empty folder is left out of the request instead of being sent as "".
        if (!in.Folder.empty()) body.emplace_back("folder", str(in.Folder));
        return send(ctx, rq, "POST", "/assets", withMembers("", body));
      });
  k.AddWrite<UpdateIn>(
      tool("update_asset", "Change a CSS/JS asset (merge: name, content, folder). Live immediately; version history "
                           "keeps the previous state."),
      [this](const Context& ctx, const CallRequest& rq, const UpdateIn& in) -> Result<ToolResult> {
        // The kind cannot be switched on this way: update() refuses it together with the ID.
        auto n = named(ctx, rq, "/assets", in.Ref, "asset");
        if (!n) return Fail(n.error());
        return update(ctx, rq, "/assets/" + id(*n), in.BaseUpdatedAt, in.Changes);
      });
  k.AddWrite<GlobalCreateIn>(
      tool("create_global_block", "Create a global block (reusable block tree)."),
      [this](const Context& ctx, const CallRequest& rq, const GlobalCreateIn& in) -> Result<ToolResult> {
        // There is no fields argument here, so the body is built from these members alone and
        // needs no check with Clean.
        Members body{{"name", str(in.Name)}, {"description", str(in.Description)}, {"folder", str(in.Folder)}};
        if (in.Blocks) body.emplace_back("blocks", objects(*in.Blocks));
        return send(ctx, rq, "POST", "/global-blocks", withMembers("", body));
      });
  k.AddWrite<UpdateIn>(
      tool("update_global_block", "Change a global block (merge: name, description, folder, blocks). Applies everywhere "
                                  "it is used; version history keeps the previous state."),
      [this](const Context& ctx, const CallRequest& rq, const UpdateIn& in) -> Result<ToolResult> {
        auto n = named(ctx, rq, "/global-blocks", in.Ref, "global block");
        if (!n) return Fail(n.error());
        // A block tree inside the changes may contain keys named id or kind, because update()
        // checks the top level alone.
        return update(ctx, rq, "/global-blocks/" + id(*n), in.BaseUpdatedAt, in.Changes);
      });
  k.AddWrite<CreateItemIn>(
      tool("create_item", "Create a collection entry as an unpublished draft (a person publishes it in the admin). "
                          "Returns the entry."),
      [this](const Context& ctx, const CallRequest& rq, const CreateItemIn& in) -> Result<ToolResult> {
        // The field values sit one level down, so a "published" among them is a field value and
        // does not touch the state beside it, which is fixed to false.
        return send(ctx, rq, "POST", "/collections/" + segment(in.Collection) + "/items",
                    withMembers("", {{"data", in.Data.JSON}, {"published", "false"}}));
      });
  k.AddWrite<UpdateItemIn>(
      tool("update_item", "Change fields of a collection entry (only the given fields). On a published entry the change "
                          "is live immediately. The published state cannot be changed via MCP."),
      [this](const Context& ctx, const CallRequest& rq, const UpdateItemIn& in) -> Result<ToolResult> {
        // The body has no published member, so the request does not ask for a change of that
        // state, and nothing has to be filtered from the data.
        Members body{{"data", in.Data.JSON}};
        if (in.BaseUpdatedAt > 0) body.emplace_back("base_updated_at", id(in.BaseUpdatedAt));
        return send(ctx, rq, "PUT", "/collections/" + segment(in.Collection) + "/items/" + id(in.ID),
                    withMembers("", body));
      });
  k.AddWrite<RevisionIn>(
      tool("restore_revision", "Restore a saved version of a page, snippet, asset or global block (undo). Slug, "
                               "domains and published state stay as they are; the current state is saved in the "
                               "history first."),
      [this](const Context& ctx, const CallRequest& rq, const RevisionIn& in) -> Result<ToolResult> {
        // The revision is read first because its ID alone does not tell what it belongs to, and
        // the kind decides whether it may be restored here.
        auto rev = get(ctx, rq, "/revisions/" + id(in.ID));
        if (!rev) return Fail(rev.error());
        auto doc = JSONDoc::Parse(*rev);
        std::string kind;
        // If the answer does not parse, or has no kind in text form, kind stays empty and the
        // check below refuses the restore.
        if (doc) {
          if (auto k = doc->Root().Find("kind"); k && k->kind() == JSONView::Kind::String) kind = std::string(k->AsString());
        }
        // The same four kinds that list_revisions accepts; a new kind has to be added in both
        // places.
        if (kind != "page" && kind != "snippet" && kind != "asset" && kind != "globalblock")
          return Fail(
              ToolError(kFieldNotAllowed, "only pages, snippets, assets and global blocks can be restored via MCP"));
        // The restore request has no body, while send() takes one, so the API is called directly
        // and the answer handled here.
        auto res = api_.Do(ctx, rq.Who, "POST", "/revisions/" + id(in.ID) + "/restore", {}, std::nullopt);
        if (!res) return Fail(ErrorFrom(res.error()));
        // An empty answer is a success without content and becomes an empty object, as in send().
        if (res->empty()) return ToolResult{"{}", false};
        auto out = RawJSON(*res);
        if (!out) return Fail(ErrorFrom(out.error()));
        return out;
      });
}

}  // namespace kr::mcp
