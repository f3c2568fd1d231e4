// Private pieces of the renderer shared by its files; never included from
// another module.
#pragma once

#include <boost/json/value.hpp>
#include <array>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "render/marks.h"
#include "render/reads.h"
#include "render/renderer.h"
#include "tmpl/value.h"
#include "util/strings.h"

namespace re2 {
class RE2;
}

namespace kr::render {

// Render bookkeeping that outlives one template text of the render.
struct RequestState {
  bool trackSnippets = false;
  std::vector<std::string> usedSnippets;
  std::set<std::string, std::less<>> usedSeen;
  bool formsScript = false;
  int64_t detailItemID = 0;
  // Reference targets listed once per render: collection id -> item id ->
  // item map, shared by every reference into that collection.
  std::map<int64_t, std::map<int64_t, tmpl::Value>> refs;
  // Block list identity -> source key, preview only; `held` keeps the
  // registered lists alive so that no identity is reused meanwhile.
  std::map<const void*, std::string> blockSources;
  std::vector<tmpl::Value> held;
  // The website root and its favicon, read once per render so that the
  // templates and head tags of one render see one state.
  int64_t rootID = 0;
  bool rootRead = false;
  std::shared_ptr<const store::Page> root;  // null when it cannot be read
  std::optional<std::optional<store::File>> favicon;
  // Preview field marks of the whole page render and the blocks whose
  // snippets are running (marks.h).
  std::vector<FieldMark> fieldMarks;
  std::vector<FieldBlock> fieldStack;
  // What the render read (reads.h), for the page cache.
  std::set<std::string, std::less<>> reads;
};

struct RequestPrivate {
  static RequestState& of(Request& r) { return *r.p_; }
  static const RequestState& of(const Request& r) { return *r.p_; }
};

// Notes that the render read what `tag` names (reads.h); nothing for a
// render without a request.
void noteRead(Request& req, std::string_view tag);
void noteRead(Request* req, std::string_view tag);

// The request page's website root (its outline: no HTML, head or blocks) and
// favicon file, read once per request; nothing when they cannot be read.
const store::Page* siteRoot(const Renderer& r, Request& req);
const std::optional<store::File>& siteFavicon(const Renderer& r, Request& req);

// The template context of one template text of the render.
tmpl::Map buildContext(const Renderer& r, Request& req);

// The page's language for its lang attribute.
std::string pageLang(const Renderer& r, const store::Page& p);
// The shape of a page in templates.
tmpl::Map pageMap(const store::Page& p);
tmpl::Map pageMap(store::Page&& p);  // takes the page's texts
// The shape of a file in templates, URLs through urlFor.
tmpl::Map fileMap(const store::File& f, const URLFunc& urlFor);
// Picture markup with an extra attribute text (leading blank, or empty).
std::string imageTag(const store::File& f, std::string_view sizes, std::string_view cls, const URLFunc& urlFor,
                     std::string_view extra);

// The embed of a form or booking page of the form service, or its problem.
tmpl::Value embedForms(const Renderer& r, Request& req, std::string_view key, std::string_view attr,
                       std::string_view kind);
// The preview problem box around the message; empty and logged outside previews.
tmpl::Value problem(const Request& req, std::string_view area, std::string_view msg);

// JSON to template values; numbers become floats as decoded JSON numbers do.
tmpl::Value fromJSON(const boost::json::value& j);
// The JSON text of a template value, marked safe.
Result<tmpl::Value> jsonFilterImpl(const tmpl::Value& in);

// ---- collection data ----
using KV = std::map<std::string, std::string>;
// Evaluates the SEO title and description into a copy of the page.
Result<void> prepareMeta(const Renderer& r, Request& req);
// Child pages as page maps, hidden ones only when asked.
Result<tmpl::Value> childPages(const Renderer& r, int64_t parent, bool publishedOnly, bool hidden);
// data() with or without a render request.
// item()'s search: the first entry whose field holds the value.
struct ItemLookup {
  std::string Field, Value;
};
// With a lookup, the answer may hold only the entries up to the first that
// the lookup finds, as long as that entry is the one the whole list gives.
Result<tmpl::Value> data(const Renderer& r, const Context& ctx, Request* req, std::string_view name,
                         const KV& params, bool publishedOnly, const ItemLookup* lookup = nullptr);
// Filtering, stable sorting and paging of entries.
tmpl::List queryItems(const std::vector<store::Item>& items, const KV& params);
bool matchFilter(const tmpl::Map& item, std::string_view key, std::string_view value);
// A filter key's field and operator ("" for equality).
std::pair<std::string_view, std::string_view> splitFilterKey(std::string_view key);
bool valueEquals(const tmpl::Value& v, std::string_view text);
// -1, 0 or 1: numbers numerically (NaN equal to all), anything else by text form.
int compare(const tmpl::Value& a, const tmpl::Value& b);
// The text form filters and sorting see: nil is "<nil>", lists "[a b]",
// maps "map[k:v]".
std::string textForm(const tmpl::Value& v);
// Sorts stably with a comparison that need not be a strict weak order.
void stableSort(tmpl::List& l, const std::function<bool(const tmpl::Value&, const tmpl::Value&)>& before);
Result<void> resolveRefs(const Renderer& r, Request* req, const store::Collection& c, tmpl::List& items,
                         bool publishedOnly);
void registerItemBlocks(Request* req, const store::Collection& c, tmpl::List& items);
// The entries of a referenced collection by id, through the request's
// reference cache.
Result<const std::map<int64_t, tmpl::Value>*> referenceTargets(const Renderer& r, Request& req, int64_t collection,
                                                               bool publishedOnly);
// The entry id a reference value names; nothing for values no id can have.
std::optional<int64_t> referenceKey(const tmpl::Value& v);
// The template function item(collection, field, value, pairs...).
Result<tmpl::Value> templateItem(const Renderer& r, Request& req, std::span<const tmpl::Value> args,
                                 bool publishedOnly);
// Adds the entry maps to the hits of a search result map.
void searchHitItems(const Renderer& r, Request& req, tmpl::Value& result, bool publishedOnly);

// ---- translations ----
void noteDetailItem(Request& req, const tmpl::Value& item, std::string_view value);
Result<tmpl::Value> templateTranslations(const Renderer& r, Request& req, std::span<const tmpl::Value> args);
// The hreflang link lines of the page head; empty when the text already has some.
// The rendered document as written: its HTML, then its Head.
using DocText = std::array<std::string_view, 2>;
// A pattern whose ASCII letters match in either case, as if the text were
// lower-cased: read as Latin-1, so that no other character folds to them.
std::unique_ptr<re2::RE2> FoldedRE2(std::string_view pattern);
// Whether the pattern matches in either part of the text.
bool AnyMatch(const DocText& text, const re2::RE2& re);
std::string hreflangTags(const Renderer& r, Request& req, const DocText& text);

// ---- markdown ----
void registerMarkdownFilter();

// Decodes every HTML character reference (named or numeric) of a text.
std::string unescapeHTML(std::string_view s);

}  // namespace kr::render
