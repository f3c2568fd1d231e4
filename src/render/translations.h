// Translations: the language versions of a page or an entry (members of one
// translation group), their hreflang alternates with the x-default entry,
// and the public path and title of an entry.
//
// Thread-safety: every function may run on any thread; memo maps live for
// one call. Only a failed read of the translation group is an error; other
// failed reads leave the affected fields empty.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "render/renderer.h"
#include "store/records_content.h"
#include "store/records_library.h"
#include "util/fields_fwd.h"

namespace kr::render {

// One member of a translation group.
struct Translation {
  int64_t ID = 0;
  std::string Lang;  // a page's effective language (kDefaultLang when empty); an entry's collection language
  std::string Title;
  std::string Path;   // site-relative; empty for an entry without a detail page
  int64_t SiteID = 0;  // the website of Path; 0 without a path
  std::string URL;    // "https://" + first domain + path, or the path alone; empty without a path
  bool Published = false;
  bool Current = false;
  std::string Collection;  // entries only; omitted when empty
  static const FieldTable<Translation>& Fields();
};

struct Alternate {
  std::string Lang;  // a language code or "x-default"
  std::string Href;
};

// The page's group members (or the page alone), sorted stably by language.
Result<std::vector<Translation>> PageTranslations(const Renderer& r, const store::Page& page);
// The entry's group members (or the entry alone), sorted stably by language.
Result<std::vector<Translation>> ItemTranslations(const Renderer& r, const store::Item& item);
// The entry's public path below its collection's detail page and that page's
// website; {"", 0} when it has none.
std::pair<std::string, int64_t> ItemPath(const Renderer& r, const store::Collection* c, const store::Item& item);
// The first non-blank of "title", "titel", "name", then of the collection's
// text fields, else "#<id>".
std::string ItemTitle(const store::Collection* c, const store::Item& item);
// The hreflang alternates of published members with a path, x-default last;
// empty when fewer than two are reachable.
std::vector<Alternate> Alternates(const Renderer& r, const std::vector<Translation>& ts, int64_t siteID,
                                  std::string_view base);

}  // namespace kr::render
