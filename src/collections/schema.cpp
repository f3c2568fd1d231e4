// The schema document and its entity-tag comparison.
#include "collections/schema.h"

#include <algorithm>
#include <set>
#include <vector>

#include "blocks/blocks_api.h"
#include "blocks/layouts.h"
#include "store/collections.h"
#include "store/pages.h"
#include "util/crypto.h"
#include "util/fields.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::collections {

namespace {

// The store's language of a page without one of its own.
constexpr std::string_view kDefaultLang = "de";

// The output is part of the hashed text, so renaming, adding or reordering keys changes the schema
// version even when the data is the same.
void writeCollection(JSONWriter& j, const store::Collection& c) {
  j.BeginObject();
  j.Key("id").Int(c.ID);
  j.Key("slug").String(c.Slug);
  j.Key("name").String(c.Name);
  j.Key("lang").String(c.Lang);
  j.Key("singleton").Bool(c.Singleton);
  j.Key("public_api").Bool(c.PublicAPI);
  j.Key("live").Bool(c.Live);
  j.Key("detail_page_id").Int(c.DetailPageID);
  j.Key("detail_field").String(c.DetailField);
  j.Key("fields");
  fields::encodeValue(j, c.Fields);
  j.EndObject();
}

void writeSite(JSONWriter& j, const store::Page& p, std::string_view lang) {
  j.BeginObject();
  j.Key("id").Int(p.ID);
  j.Key("title").String(p.Title);
  j.Key("lang").String(lang);
  j.Key("domains").BeginArray();
  // Domains holds one domain per line; blank lines are dropped and the rest trimmed, so
  // "a.example\n\n b.example" gives two entries. The last line may lack its newline, which ends
  // the loop.
  std::string_view rest = p.Domains;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    if (!line.empty()) j.String(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  j.EndArray();
  j.Key("default").Bool(p.DefaultSite);
  j.EndObject();
}

}  // namespace

// Gathers all parts first and writes afterwards, so a store failure returns before any output. The
// set makes the language list sorted and free of duplicates.
Result<SchemaDoc> schemaSnapshot(store::Store& st) {
  std::set<std::string, std::less<>> langs;

  auto colls = store::ListCollections(st);
  if (!colls) return Fail(colls.error());
  // The version is a hash of the bytes written, so the order must not depend on how the store
  // lists its rows. Block types and sites are sorted for the same reason.
  std::sort(colls->begin(), colls->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (const auto& c : *colls)
    if (!c.Lang.empty()) langs.insert(c.Lang);

  auto types = blocks::blockTypes(st);
  if (!types) return Fail(types.error());
  std::stable_sort(types->begin(), types->end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });

  auto layouts = blocks::pageLayouts(st);
  if (!layouts) return Fail(layouts.error());

  auto pages = store::ListPages(st);
  if (!pages) return Fail(pages.error());
  std::vector<const store::Page*> sites;
  for (const auto& p : *pages) {
    // Languages come from all pages, but only pages without a parent become sites. The pointers
    // kept in `sites` refer into `pages`, which must not be changed until writing is done.
    if (!p.EffectiveLang.empty()) langs.insert(p.EffectiveLang);
    if (!p.ParentID) sites.push_back(&p);
  }
  std::sort(sites.begin(), sites.end(), [](const auto* a, const auto* b) { return a->ID < b->ID; });

  // Written once with an empty version, which is hashed and then put in.
  JSONWriter j;
  j.BeginObject();
  j.Key("version").String("");
  j.Key("collections").BeginArray();
  for (const auto& c : *colls) writeCollection(j, c);
  j.EndArray();
  j.Key("block_types");
  fields::encodeValue(j, *types);
  j.Key("languages").BeginArray();
  for (const auto& l : langs) j.String(l);
  j.EndArray();
  j.Key("sites").BeginArray();
  for (const auto* p : sites) {
    std::string_view lang = p->EffectiveLang.empty() ? kDefaultLang : std::string_view(p->EffectiveLang);
    writeSite(j, *p, lang);
  }
  j.EndArray();
  j.Key("page_layouts");
  fields::encodeValue(j, *layouts);
  j.EndObject();
  std::string unversioned = j.Take();

  // Must equal the start of the written document, so "version" has to stay the first key. The text
  // after it begins with the closing quote of the empty version, and the splice puts the hash in
  // front of that quote.
  constexpr std::string_view kHead = "{\"version\":\"";
  SchemaDoc doc;
  // Eight bytes of the digest become 16 hex characters.
  doc.Version = HexLower(Sha256(unversioned).substr(0, 8));
  doc.JSON = std::string(kHead) + doc.Version + unversioned.substr(kHead.size());
  return doc;
}

// Weak and strong tags compare alike, and quotes are optional: the header "abc", W/"def" matches
// version def. A star matches any version, an empty header none.
bool etagMatch(std::string_view ifNoneMatch, std::string_view version) {
  while (!ifNoneMatch.empty()) {
    size_t comma = ifNoneMatch.find(',');
    std::string_view tag = TrimSpace(ifNoneMatch.substr(0, comma));
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*") return true;
    while (tag.starts_with('"')) tag.remove_prefix(1);
    while (tag.ends_with('"')) tag.remove_suffix(1);
    // Empty list items are skipped, so a stray comma cannot match an empty version.
    if (!tag.empty() && tag == version) return true;
    if (comma == std::string_view::npos) break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace kr::collections
