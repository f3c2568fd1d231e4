// Snippets (named template parts) and their CSS/JS links.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_content.h"
#include "store/records_library.h"
#include "store/records_material.h"
#include "store/store.h"

namespace kr::store {

// Every snippet with schema, layout and links (an empty list when it has
// none), ordered by name.
Result<std::vector<Snippet>> ListSnippets(Store& st);
// The snippet with its links (an empty list when it has none); a failure
// while reading the links fails the whole read.
Result<Snippet> GetSnippet(Store& st, int64_t id);
// The snippet named exactly `name`; Assets stays absent.
Result<Snippet> GetSnippetByName(Store& st, std::string_view name);
// The texts of the snippets with these exact names in one read: fn gets each
// one's name and content, in no particular order, as views that last for the
// call. Names without a snippet are passed over, a repeated name is read
// once. fn runs while the store's connection is held and must not call the
// store.
using SnippetTextFn = std::function<void(std::string_view name, std::string_view content)>;
Result<void> SnippetTextsByName(Store& st, const std::vector<std::string>& names, const SnippetTextFn& fn);
// Trims Folder; an empty folder is taken from a name such as "cards/teaser"
// (the part before the first "/", unless the name begins with it). Writes ID
// and both times back. A taken name fails with the unique-constraint error.
Result<void> CreateSnippet(Store& st, Snippet& s);
// Trims Folder, sets UpdatedAt; the links are not touched.
Result<void> UpdateSnippet(Store& st, Snippet& s);
// Deletes the snippet with its links.
Result<void> DeleteSnippet(Store& st, int64_t id);
// Replaces the snippet's links in list order, atomically. Unknown asset ids
// are skipped; a repeated id keeps its first position.
Result<void> SetSnippetAssets(Store& st, int64_t snippetID, const std::vector<SnippetAsset>& links);
// The CSS/JS files, with content, of the snippets named (in the order a page
// used them): each snippet's files in loading order, every asset once at its
// first place. Unknown names and assets deleted meanwhile are passed over.
Result<std::vector<Asset>> SnippetsAssets(Store& st, const std::vector<std::string>& names);

}  // namespace kr::store
