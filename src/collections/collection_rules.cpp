// The collection definition rules.
#include "collections/collection_rules.h"
#include "collections/errors.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "api/errors.h"
#include "api/languages.h"
#include "blocks/field_values.h"
#include "store/collections.h"
#include "store/errors.h"
#include "store/languages.h"
#include "store/pages.h"
#include "store/sources.h"
#include "util/strings.h"

namespace kr::collections {

namespace {

// Plain ASCII ranges, so the result doesn't depend on the locale and the bytes of a multi-byte
// UTF-8 character never match.
bool lower(char ch) { return ch >= 'a' && ch <= 'z'; }
bool digit(char ch) { return ch >= '0' && ch <= '9'; }
bool letter(char ch) { return lower(ch) || (ch >= 'A' && ch <= 'Z'); }

// ^[a-zA-Z_][a-zA-Z0-9_]*$ and not exactly "id".
bool validFieldName(std::string_view n) {
  if (n.empty() || n == "id" || !(letter(n[0]) || n[0] == '_')) return false;
  for (char ch : n)
    if (!letter(ch) && !digit(ch) && ch != '_') return false;
  return true;
}

// Whether `found` is a row (true), no row (false), or a failure to hand on.
Result<bool> exists(const Error* err) {
  // The outer result tells whether the lookup worked, the inner bool what it found. Callers must
  // test both, or a store failure would read as a missing row.
  if (err == nullptr) return true;
  if (err->Is(store::ErrNotFound)) return false;
  return Fail(*err);
}
template <class T>
Result<bool> exists(const Result<T>& found) {
  return exists(found ? nullptr : &found.error());
}

// Checks one field and normalises it in place. `seen` carries the names of the fields before it,
// so the caller passes the same set for the whole definition; a name is added as soon as it
// passes, before the type is checked.
Result<void> validateField(store::Store& st, store::Field& f, std::set<std::string, std::less<>>& seen) {
  if (!validFieldName(f.Name) || seen.contains(f.Name))
    return Fail(Error::Of(kFieldNameInvalid, "invalid or duplicate field name " + Quote(f.Name),
                                 {{"name", ParamText(f.Name)}}));
  seen.insert(f.Name);
  if (!store::FieldTypes().contains(f.Type))
    return Fail(Error::Of(kFieldUnknownType, "unknown field type " + Quote(f.Type),
                                 {{"type", ParamText(f.Type)}}));
  if (f.IsReference()) {
    bool linked = false;
    // Id 0 means no link was given, so it is refused without a lookup. A failed lookup returns the
    // store's error and isn't reported as a missing link.
    if (f.Collection != 0) {
      auto found = exists(store::GetCollection(st, f.Collection));
      if (!found) return Fail(found.error());
      linked = *found;
    }
    if (!linked)
      return Fail(Error::Of(kFieldLinkMissing,
                                   "field " + Quote(f.Name) + ": linked collection missing or deleted",
                                   {{"field", ParamText(f.Name)}}));
  } else {
    // A field that isn't a reference keeps no link id, whatever the caller sent.
    f.Collection = 0;
  }
  if (f.Type == "color") {
    blocks::ColorOptions opts = blocks::cleanColorOptions(f.Options);
    if (!opts.OK)
      return Fail(Error::Of(kFieldColorOption,
                                   "field " + Quote(f.Name) + ": " + Quote(opts.Bad) + " is not a color like #1e40af",
                                   {{"field", ParamText(f.Name)}, {"value", ParamText(opts.Bad)}}));
    f.Options = std::move(opts.Clean);
  }
  if (f.Label.empty()) f.Label = f.Name;
  return Ok();
}

// A role a feed gives an entry field, and the field types that can play it.
struct FeedRole {
  std::string_view Name;
  // A pointer to member, so that cleanFeed can trim and check the settings in loops over the
  // roles. A new role then needs only a row in feedRoles.
  std::string store::CollectionFeed::* Setting;
  bool Required;
  std::vector<std::string_view> Types;
};

const std::vector<FeedRole>& feedRoles() {
  // Built once and shared. The order of the rows decides which role is reported first when several
  // are wrong; the order within Types has no effect, as it is only searched.
  static const std::vector<FeedRole> roles{
      {"title", &store::CollectionFeed::TitleField, true, {"text", "textarea"}},
      {"date", &store::CollectionFeed::DateField, false, {"date"}},
      {"summary", &store::CollectionFeed::SummaryField, false, {"text", "textarea", "markdown", "html"}},
      {"content", &store::CollectionFeed::ContentField, false, {"markdown", "html", "textarea", "text"}},
      {"image", &store::CollectionFeed::ImageField, false, {"image"}},
  };
  return roles;
}

void trimInPlace(std::string& s) { s = std::string(TrimSpace(s)); }

// The type of the first field of `c` named `name`; "" when there is none.
std::string_view fieldType(const store::Collection& c, std::string_view name) {
  // The empty type returned for an unknown name is in no role's list, so cleanFeed refuses a field
  // that doesn't exist the same way as one of the wrong type.
  for (const store::Field& f : c.Fields)
    if (f.Name == name) return f.Type;
  return {};
}

Error feedFieldInvalid(std::string msg, std::string_view role, std::string_view field) {
  return Error::Of(kFeedFieldInvalid, std::move(msg), {{"role", ParamText(role)}, {"field", ParamText(field)}});
}

}  // namespace

// The leading letter also keeps ids and slugs apart: no valid slug parses as an integer, so
// collectionRef can't mistake one for an id.
bool ValidSlug(std::string_view slug) {
  if (slug.empty() || !lower(slug[0])) return false;
  for (char ch : slug)
    if (!lower(ch) && !digit(ch) && ch != '_' && ch != '-') return false;
  return true;
}

Error NameSlugRequired() { return Error::Of(kNameSlugRequired); }

Result<void> validateCollection(store::Store& st, store::Collection& c, bool existing) {
  c.Name = std::string(TrimSpace(c.Name));
  c.Slug = std::string(TrimSpace(c.Slug));
  if (c.Name.empty() || !ValidSlug(c.Slug)) return Fail(NameSlugRequired());

  // Here a found row is the refusal, unlike the lookups of linked collections and detail pages,
  // where a missing one is.
  auto source = exists(store::GetRemoteSourceBySlug(st, c.Slug));
  if (!source) return Fail(source.error());
  if (*source) return Fail(Error::Of(kSlugUsedBySource));

  // After the loop this set holds the names of the whole definition, which the detail field check
  // below relies on.
  std::set<std::string, std::less<>> seen;
  for (store::Field& f : c.Fields)
    KR_TRY(validateField(st, f, seen));

  auto lang = api::cleanLang(c.Lang);
  if (!lang) return Fail(lang.error());
  // Stored in its cleaned form, so that updateCollection compares like with like when it looks for
  // a language change.
  c.Lang = std::move(*lang);

  c.DetailField = std::string(TrimSpace(c.DetailField));
  if (c.DetailPageID != 0) {
    auto page = exists(store::GetPage(st, c.DetailPageID));
    if (!page) return Fail(page.error());
    if (!*page) return Fail(Error::Of(kDetailPageNotFound));
    // The default still has to exist: a definition with a detail page, no detail field and no
    // field named "slug" is refused just below.
    if (c.DetailField.empty()) c.DetailField = "slug";
    if (!seen.contains(c.DetailField))
      return Fail(Error::Of(kDetailFieldUnknown, "detail_field: no field " + Quote(c.DetailField),
                                   {{"field", ParamText(c.DetailField)}}));
  } else {
    c.DetailField.clear();
  }

  // Runs after the detail page check and the field loop, because an enabled feed needs a detail
  // page and looks up its roles among the fields.
  KR_TRY(cleanFeed(c));

  // Skipped for a new collection, which has no entries yet. The count is read through the store
  // given here and not taken from `c`.
  if (existing && c.Singleton) {
    // A failed count must not let a full collection become a singleton.
    auto stored = store::GetCollection(st, c.ID);
    if (!stored) return Fail(stored.error());
    if (stored->ItemCount > 1)
      return Fail(Error::Of(
          kSingletonTooMany,
          "a singleton allows at most one item \u2013 the collection has " + std::to_string(stored->ItemCount),
          {{"count", ParamInt(stored->ItemCount)}}));
  }
  return Ok();
}

Result<void> cleanFeed(store::Collection& c) {
  if (!c.Feed) return {};
  store::CollectionFeed& f = *c.Feed;
  trimInPlace(f.Title);
  trimInPlace(f.Description);
  // Trimming and clamping come before the Enabled test, so a disabled feed is stored tidy too,
  // while its fields may still be incomplete or unsuitable.
  for (const FeedRole& role : feedRoles()) trimInPlace(f.*role.Setting);
  // A limit of -5 becomes 0 and 250 becomes 100; out-of-range values are corrected, not refused.
  f.Limit = std::clamp<int64_t>(f.Limit, 0, 100);
  if (!f.Enabled) return {};
  if (c.DetailPageID == 0 || c.Singleton) return Fail(Error::Of(kFeedNeedsDetailPage));
  for (const FeedRole& role : feedRoles()) {
    const std::string& field = f.*role.Setting;
    if (field.empty()) {
      if (role.Required)
        return Fail(feedFieldInvalid("feed: field for " + Quote(role.Name) + " required", role.Name, ""));
      continue;
    }
    // For example, a "markdown" field can serve as summary or content but not as title, which
    // takes only "text" and "textarea".
    if (std::find(role.Types.begin(), role.Types.end(), fieldType(c, field)) == role.Types.end())
      return Fail(feedFieldInvalid("feed: field " + Quote(field) + " cannot be used as " + std::string(role.Name),
                                   role.Name, field));
  }
  return {};
}

// A failed read is remembered as "" as well, so it isn't tried again. The returned reference stays
// valid while this object lives, since std::map doesn't move its nodes on insertion and nothing is
// erased.
const std::string& CollectionLangs::of(int64_t id) {
  auto it = memo_.find(id);
  if (it == memo_.end()) {
    auto c = store::GetCollection(st_, id);
    it = memo_.emplace(id, c ? c->Lang : std::string()).first;
  }
  return it->second;
}

// `c` is the collection as stored and `newLang` the language it is to get. Without linked entries
// any change passes; otherwise the groups are walked until the first conflict.
Result<void> CollectionLangErr(store::Store& st, const store::Collection& c, std::string_view newLang) {
  auto groups = store::CollectionGroups(st, c.ID);
  if (!groups) return Fail(groups.error());
  if (groups->empty()) return Ok();
  if (newLang.empty())
    return Fail(Error::Of(
        kCollectionLinked,
        "items of this collection are linked as translations – unlink them before removing the language",
        {{"count", ParamInt(static_cast<long long>(groups->size()))}}));
  // One memo for the whole walk, as the same collections tend to recur from group to group. A
  // collection that can't be read gives "", which never equals `newLang` here because the empty
  // case has returned above.
  CollectionLangs langs(st);
  for (const std::string& g : *groups) {
    auto members = store::ItemGroupMembers(st, g);
    if (!members) return Fail(members.error());
    // Entries of `c` itself are skipped, since they change language together with it. If `c` goes
    // from "de" to "en" and a group also holds an entry of another "en" collection, the change is
    // refused.
    for (const store::Item& m : *members)
      if (m.CollectionID != c.ID && langs.of(m.CollectionID) == newLang)
        return Fail(api::langTaken(newLang));
  }
  return Ok();
}

ReadRight ReadRightOf(const store::Collection& c, bool authenticated) {
  // Starts with no rights, so an anonymous caller of a non-public collection falls through both
  // branches and stays refused. A logged-in caller also sees unpublished entries, even in a public
  // collection.
  ReadRight r;
  r.AnyOrigin = c.PublicAPI;
  if (authenticated) {
    r.Allowed = true;
  } else if (c.PublicAPI) {
    r.Allowed = true;
    r.PublishedOnly = true;
  }
  return r;
}

}  // namespace kr::collections
