// Page languages and the translation groups of pages and collection entries.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_content.h"
#include "store/records_library.h"
#include "store/store.h"

namespace kr::store {

// The nearest page, itself included, that sets its own language; the topmost
// page reached when none does.
Result<int64_t> LangRoot(Store& st, int64_t id);
// The group's pages by id, completed, without html, head, blocks and links.
Result<std::vector<Page>> PageGroupMembers(Store& st, std::string_view group);
// The group's collection entries by id, whole.
Result<std::vector<Item>> ItemGroupMembers(Store& st, std::string_view group);
// The collection entry with that id, whatever its collection.
Result<Item> GetItemByID(Store& st, int64_t id);
Result<std::vector<std::string>> CollectionGroups(Store& st, int64_t collectionID);
// Sets the group of each page (entry), then dissolves groups left with one
// member; all or nothing. ErrNotFound for an unknown id.
Result<void> SetPageGroups(Store& st, std::string_view group, const std::vector<int64_t>& ids);
Result<void> SetItemGroups(Store& st, std::string_view group, const std::vector<int64_t>& ids);
Result<void> PruneTranslationGroups(Store& st);
// The effective language that two members of one translation group would
// share if the page got `lang` and/or `parentID`; empty when none.
Result<std::string> PageLangConflict(Store& st, int64_t id, const std::optional<std::string>& lang,
                                     std::optional<int64_t> parentID);

// A language tag in its canonical form, and whether the text was one.
struct LangTag {
  std::string tag;
  bool valid;
};
LangTag NormalizeLang(std::string_view s);
// The language of an HTML attribute text such as `lang="de-AT" dir="ltr"`.
std::string LangFromAttrs(std::string_view attrs);

}  // namespace kr::store
