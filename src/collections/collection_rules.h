// The rules of collection definitions, free of HTTP: the check and
// normalisation every definition passes before it is stored, and who may
// read a collection without logging in.
//
// validateCollection reads through the store it is given: call it with the
// transaction-bound store of the write it guards, so that the slug, link,
// detail-page and singleton checks hold when the write commits. Any thread.
// Refusals are coded errors of the catalogue (collections/errors.h); store
// failures come back unchanged.
#pragma once

#include <string_view>

#include "apierr/error.h"
#include "store/records_library.h"
#include "store/store_fwd.h"

namespace kr::collections {

// ^[a-z][a-z0-9_-]*$: the slug rule of collections and data sources.
bool validSlug(std::string_view slug);

// 400 collection.nameSlugRequired, shared with data sources.
Error nameSlugRequired();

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

// What a caller may read of a collection.
struct ReadRight {
  bool Allowed = false;        // false: answered as a missing collection
  bool PublishedOnly = false;  // anonymous callers see published entries only
  bool AnyOrigin = false;      // Access-Control-Allow-Origin: * for every caller
};
ReadRight readRight(const store::Collection& c, bool authenticated);

}  // namespace kr::collections
