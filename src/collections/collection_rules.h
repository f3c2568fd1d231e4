// The rules of collection definitions, free of HTTP: the check and
// normalisation every definition passes before it is stored, the check of a
// language change against the translation groups of its entries, and who
// may read a collection without logging in.
//
// validateCollection and CollectionLangErr read through the store they are
// given: call them with the transaction-bound store of the write they guard,
// so that the slug, link, detail-page, singleton and language checks hold
// when the write commits. Any thread.
// Refusals are coded errors of the catalogue (collections/errors.h); store
// failures come back unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "store/records_library.h"
#include "store/store_fwd.h"

namespace kr::collections {

// ^[a-z][a-z0-9_-]*$: the slug rule of collections and data sources.
bool ValidSlug(std::string_view slug);

// 400 collection.nameSlugRequired, shared with data sources.
Error NameSlugRequired();

// Trims and checks `c` in place: name and slug, the slug not used by a data
// source (409), every field (name, type, linked collection, colour
// options, label), the language, the detail page and field, the feed, and
// for an existing singleton (`existing`) at most one stored entry (409
// collection.singletonTooMany with `count`).
Result<void> validateCollection(store::Store& st, store::Collection& c, bool existing);

// The feed part of validateCollection, pure: trims the feed settings, clamps
// the limit to 0..100 and, for an enabled feed, checks the detail page and
// the fields of each role: collection.feedNeedsDetailPage or
// collection.feedFieldInvalid (params: role, field).
Result<void> cleanFeed(store::Collection& c);

// The language of a collection by id, read once per id through the store it
// was made with; "" when it cannot be read. For the checks that walk a
// translation group's entries; one check, one thread.
class CollectionLangs {
 public:
  explicit CollectionLangs(store::Store& st) : st_(st) {}
  const std::string& of(int64_t id);

 private:
  store::Store& st_;
  std::map<int64_t, std::string> memo_;
};

// The check a collection's language change must pass: refused (409) when
// its entries are linked and the language is removed
// (translation.collectionLinked, params count = the number of groups), or
// when an entry of another collection in one of those groups already has
// the new language (translation.langTaken). Store failures unchanged.
Result<void> CollectionLangErr(store::Store& st, const store::Collection& c, std::string_view newLang);

// What a caller may read of a collection.
struct ReadRight {
  bool Allowed = false;        // false: answered as a missing collection
  bool PublishedOnly = false;  // anonymous callers see published entries only
  bool AnyOrigin = false;      // Access-Control-Allow-Origin: * for every caller
};
ReadRight ReadRightOf(const store::Collection& c, bool authenticated);

}  // namespace kr::collections
