// Collections (a schema of fields) and their entries.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_library.h"
#include "store/store.h"

namespace kr::store {

// ---- Collections ----
// Every collection with its entry count, ordered by name (byte order).
Result<std::vector<Collection>> ListCollections(Store& st);
Result<Collection> GetCollection(Store& st, int64_t id);
// The collection whose slug is exactly `slug`.
Result<Collection> GetCollectionBySlug(Store& st, std::string_view slug);
// Trims Folder; writes ID and both times back. A taken slug fails with the
// unique-constraint error.
Result<void> CreateCollection(Store& st, Collection& c);
// Trims Folder and sets UpdatedAt; every column but id and created_at.
Result<void> UpdateCollection(Store& st, Collection& c);
// Deletes the collection with its entries.
Result<void> DeleteCollection(Store& st, int64_t id);

// ---- Entries ----
// The collection's entries by sort, then id; only published ones when asked.
Result<std::vector<Item>> ListItems(Store& st, int64_t collectionID, bool publishedOnly);
// The ids of the entries ListItems gives, in its order: a listing read a
// chunk at a time (EachItemByID) from them.
Result<std::vector<int64_t>> ListItemIDs(Store& st, int64_t collectionID, bool publishedOnly);
// The entry with both ids.
Result<Item> GetItem(Store& st, int64_t collectionID, int64_t id);
// Appends the entry after the collection's largest sort (keeps the given
// Sort when the collection is empty); writes ID and both times back.
Result<void> CreateItem(Store& st, Item& it);
// ApplyImport with inserts only.
Result<void> CreateItems(Store& st, int64_t collectionID, std::vector<Item>& items);
// One all-or-nothing unit: updates (data, published), then inserts at the
// end, then with `replace` removes every entry not written here, then the
// delete ids (missing ones are skipped). An update of no entry fails the
// whole call with ErrNotFound.
Result<void> ApplyImport(Store& st, int64_t collectionID, std::vector<Item>& inserts, std::vector<Item>& updates,
                         const std::vector<int64_t>& deleteIDs, bool replace);
// Sets data, published, publish_at, unpublish_at and UpdatedAt.
Result<void> UpdateItem(Store& st, Item& it);
// Sets sort of each listed entry of the collection to its position; ids of
// no entry are skipped; unlisted entries keep their sort.
Result<void> ReorderItems(Store& st, int64_t collectionID, const std::vector<int64_t>& ids);
Result<void> DeleteItem(Store& st, int64_t collectionID, int64_t id);

// ---- Entry queries ----
// The number of entries ListItems gives, counted by the database.
Result<int64_t> CountItems(Store& st, int64_t collectionID, bool publishedOnly);

// One filter of the template data grammar on an entry: the data field
// `Field` tested with `Op` ("" for equality, or ne, gt, lt, gte, lte)
// against the text `Value`. The names id, _created and _updated are the
// entry's columns, as in templates.
struct ItemFilter {
  std::string Field;
  std::string Op;
  std::string Value;
};

// The entries of a collection by the data grammar: filters, then a sort on
// one field (numbers numerically, anything else by its text form, ties in
// store order; `Desc` reverses all but the ties).
struct ItemQuery {
  int64_t CollectionID = 0;
  bool PublishedOnly = false;
  std::vector<ItemFilter> Filters;
  std::string SortField;  // empty: store order
  bool Desc = false;
};

// Streams the query's entries to `each` until it answers false, all from
// one read transaction. The database narrows by the filters to a superset
// of the entries they keep (callers test each entry again: the text forms
// of numbers, lists and maps are theirs). The entries come in store order,
// or in the sort's order when the database can give exactly that order
// (every narrowed entry holds a text, a boolean or nothing in the field, or
// every one a number below 2^53): `sorted` says which, set before the first
// call of `each`. `each` must not call the store.
Result<void> ScanItems(Store& st, const ItemQuery& q, bool& sorted, const std::function<bool(Item&)>& each);

// The id, creation time and the text the data field `field` holds (nothing
// when it holds no text, or `field` is empty) of each entry, in store order:
// an ordering by one field without reading whole entries. Fails for a
// field name other than letters, digits, '_' and '-' (schema field names
// are such).
using ItemTextFn = std::function<void(int64_t id, int64_t createdAt, std::optional<std::string_view> text)>;
Result<void> EachItemText(Store& st, int64_t collectionID, bool publishedOnly, std::string_view field,
                          const ItemTextFn& fn);
// The published entries of the collection, in store order, among which are
// all whose data field `field` holds `text` once the characters of `trim`
// are cut from both its ends (a detail page's entry by its address): from
// the field's index, those whose key starts with `text` or with a `trim`
// character and any number, when the index has no list or map; else every
// entry. Callers test each entry; `each` answers false to stop and must not
// call the store.
Result<void> EachItemTrimmedTo(Store& st, int64_t collectionID, std::string_view field, std::string_view text,
                               std::string_view trim, const std::function<bool(Item&)>& each);
// What a list of entry addresses needs of one published entry: its id,
// update time and translation group, and the data field it is addressed by.
// The views last only for the call that gets them.
struct ItemKey {
  int64_t ID = 0;
  int64_t UpdatedAt = 0;
  std::string_view TranslationGroup;
  // The field's text when it is known to hold one; otherwise, when it may
  // hold another value (a number, a list...), Data, the entry's whole data
  // for the caller to read. Both empty: no value under the field, or data
  // that is not a JSON object.
  std::optional<std::string_view> Text;
  std::string_view Data;
};
// The collection's published entries in ListItems' order, each handed to
// `fn` while the listing is read, until it answers false: the field's
// texts come from its index when it has one, else the database takes them
// out of the data, so no entry is copied or decoded here. A field name a
// path cannot spell plainly gives every entry's Data. `fn` must not call
// the store.
Result<void> EachItemKey(Store& st, int64_t collectionID, std::string_view field,
                         const std::function<bool(const ItemKey&)>& fn);
// The entries of `ids` in that order (ids of no entry skipped), read a chunk
// at a time, until `each` answers false. `each` must not call the store.
Result<void> EachItemByID(Store& st, const std::vector<int64_t>& ids, const std::function<bool(Item&)>& each);

}  // namespace kr::store
