// Record types of collections and their entries, REST data sources, sync
// connections, the media library, revisions, the trash and the activity log
// shared by the domain headers of those operations. Plain values; the store
// fills and reads them.
//
// Each record's field table (JSON keys, order, omit rules, columns) is its
// static Fields() (Table() for Collection, whose `Fields` member is its
// schema), defined in the .cpp file of its domain.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apierr/error.h"
#include "util/fields_fwd.h"

namespace kr::store {

// ---- Collections and entries ----

// One field of a collection's schema (an element of the `fields` array).
struct Field {
  std::string Name;
  std::string Label;
  std::string Type;  // one of FieldTypes
  bool Required = false;
  std::vector<std::string> Options;  // omitted when empty
  int64_t Collection = 0;            // linked collection of a reference field; omitted when 0
  bool NoFacet = false;              // omitted when false

  // A "reference" or "references" field.
  bool IsReference() const { return Type == "reference" || Type == "references"; }
  static const FieldTable<Field>& Fields();
};

// The 17 valid values of Field::Type, built on first use.
const std::set<std::string, std::less<>>& FieldTypes();

// Feed settings of a collection, stored as JSON text in `feed`.
struct CollectionFeed {
  bool Enabled = false;
  std::string Title;         // omitted when empty
  std::string Description;   // omitted when empty
  std::string TitleField;    // always written
  std::string DateField;     // omitted when empty
  std::string SummaryField;  // omitted when empty
  std::string ContentField;  // omitted when empty
  std::string ImageField;    // omitted when empty
  int64_t Limit = 0;         // omitted when 0
  static const FieldTable<CollectionFeed>& Fields();
};

struct Collection {
  int64_t ID = 0;
  std::string Slug;
  std::string Name;
  std::string Folder;  // stored trimmed
  std::vector<Field> Fields;
  bool PublicAPI = false;
  bool Live = false;
  bool Singleton = false;
  int64_t DetailPageID = 0;
  std::string DetailField;
  std::string Lang;
  bool SearchExclude = false;
  std::optional<CollectionFeed> Feed;  // null in JSON, "" in its column when absent
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t ItemCount = 0;  // counted on every read; no column

  static const FieldTable<Collection>& Table();
};

// The feed title: the feed's own title, else "<name> – <site title>", else
// the name.
std::string FeedTitle(const Collection& c, std::string_view siteTitle);

// An entry of a collection.
struct Item {
  int64_t ID = 0;
  int64_t CollectionID = 0;
  std::string Data = "{}";  // JSON object text; "{}" when read from a row without one
  int64_t Sort = 0;
  bool Published = false;
  int64_t PublishAt = 0;
  int64_t UnpublishAt = 0;
  std::string TranslationGroup;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  static const FieldTable<Item>& Fields();
};

// ---- REST data sources ----

struct RemoteSource {
  int64_t ID = 0;
  std::string Slug;
  std::string Name;
  std::string Method;
  std::string URL;
  std::map<std::string, std::string> Headers;  // {} in JSON when empty
  std::string Body;
  std::string ListPath;
  int64_t CacheTTL = 0;
  int64_t Timeout = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  static const FieldTable<RemoteSource>& Fields();
};

// ---- Sync connections ----

// Another instance to push to or pull from. Token is the opened peer token
// and never part of the JSON form.
struct Connection {
  int64_t ID = 0;
  std::string Name;
  std::string URL;
  std::string Token;        // not serialised
  std::string TokenPrefix;  // first 10 characters of Token, "" when shorter
  std::string LocalFP;      // not serialised
  std::string RemoteFP;     // not serialised
  int64_t LastSyncAt = 0;
  std::string LastSync;  // "push", "pull" or ""
  int64_t CreatedAt = 0;
  static const FieldTable<Connection>& Fields();
};

// ---- Folders and files ----

struct Folder {
  int64_t ID = 0;
  std::optional<int64_t> ParentID;  // absent at the top level
  std::string Name;
  static const FieldTable<Folder>& Fields();
};

// A resized rendition of an image file.
struct Variant {
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Path;
  static const FieldTable<Variant>& Fields();
};

struct File {
  int64_t ID = 0;
  std::optional<int64_t> FolderID;  // absent at the top level
  std::string Name;
  std::string Path;  // storage key of the file itself; unique
  std::string Mime;
  int64_t Size = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Alt;
  std::vector<Variant> Variants;
  int64_t CreatedAt = 0;
  std::string SourceURL;
  std::string SourceHash;  // not serialised
  std::string SourceETag;  // not serialised
  bool Private = false;
  static const FieldTable<File>& Fields();
};

// ---- Revisions ----

// A stored copy of an object taken before it changed. Data (raw JSON) is
// filled only by GetRevision.
struct Revision {
  int64_t ID = 0;
  std::string Kind;
  int64_t ObjectID = 0;
  std::string Author;
  int64_t CreatedAt = 0;
  int64_t Size = 0;  // length of the stored data; no column
  std::string Data;  // omitted when empty
  static const FieldTable<Revision>& Fields();
};

// ---- Trash ----

// One captured cell: what the database held, storage class kept.
struct TrashValue {
  enum class Type { Null, Int, Real, Text };
  Type type = Type::Null;
  int64_t i = 0;
  double d = 0;
  std::string s;

  static TrashValue Null() { return {}; }
  static TrashValue Int(int64_t v) { return {Type::Int, v, 0, {}}; }
  static TrashValue Real(double v) { return {Type::Real, 0, v, {}}; }
  static TrashValue Text(std::string v) { return {Type::Text, 0, 0, std::move(v)}; }
  bool IsNull() const { return type == Type::Null; }
};

// A captured row: column name -> value, every column of the row.
using TrashRow = std::map<std::string, TrashValue, std::less<>>;

// The captured rows of one table.
struct TrashTable {
  std::string Table;
  std::vector<TrashRow> Rows;
};

// A deleted object kept for restoring. Info is a JSON object text ("" for
// none); Tables is filled by SnapshotForTrash and GetTrash only.
struct TrashEntry {
  int64_t ID = 0;
  std::string Kind;
  std::string ObjectID;
  std::string Title;
  std::string Collection;  // omitted when empty
  std::string Author;
  int64_t DeletedAt = 0;
  int64_t ExpiresAt = 0;           // DeletedAt + 30 days; no column
  std::string Info;                // raw JSON object, omitted when it has no keys
  std::vector<std::string> Media;  // not serialised
  std::vector<TrashTable> Tables;  // not serialised

  // The rows of the first captured table named `table` (empty when none).
  const std::vector<TrashRow>& rows(std::string_view table) const;
  static const FieldTable<TrashEntry>& Fields();
};

// Seconds an entry is shown as kept before it expires.
inline constexpr int64_t kTrashKeepSeconds = 30 * 86400;

// What RestoreTrash did.
struct TrashRestored {
  std::string Kind;
  int64_t ID = 0;
  std::string UUID;  // pens; omitted when empty
  std::string Title;
  std::vector<std::string> Notes;  // [] when nothing changed
  int64_t RootID = 0;              // pages; omitted when 0
  std::string Coll;                // JSON "collection"; omitted when empty
  std::vector<std::string> Files;  // not serialised
  std::vector<int64_t> Pages;      // not serialised
  std::vector<int64_t> ItemIDs;    // not serialised
  // Pages (for a page entry) or entries outside the entry whose translation
  // group the restore changed to take the restored ones back; not serialised.
  std::vector<int64_t> Relinked;
  static const FieldTable<TrashRestored>& Fields();
};

// ---- Activity log ----

struct Activity {
  int64_t ID = 0;
  int64_t At = 0;
  std::string Author;
  std::string Action;
  std::string Kind;
  std::string ObjectID;
  std::string Title;
  std::string Collection;  // omitted when empty
  int64_t SiteID = 0;      // omitted when 0
  int64_t Count = 0;
  std::string Details;  // raw JSON object, omitted when empty ("" for none)
  std::string IP;       // omitted when empty
  std::string Country;  // omitted when empty
  std::string Agent;    // omitted when empty
  static const FieldTable<Activity>& Fields();
};

// The query of ListActivity.
struct ActivityFilter {
  int64_t Before = 0;  // only ids below it; 0 for from the newest
  std::string Author;
  std::string Kind;
  std::string Action;  // exact, or "logins" for login, login_failed and logout
  std::string Query;   // literal substring of title, author, object id or collection
  int64_t Limit = 0;   // 1..500, else 100
};

}  // namespace kr::store
