// fileUsage: the cleanup's verdict per file, then the places that show the
// used ones: table rows, entries, block trees.
#include "medialib/files_usage.h"
#include "medialib/errors.h"

#include "api/errors.h"
#include "api/reply_helpers.h"
#include "blocks/block_walks.h"
#include "http/http.h"
#include "medialib/cleanup.h"
#include "medialib/files_api.h"
#include "medialib/media_stems.h"
#include "store/collections.h"
#include "store/files.h"
#include "store/store.h"
#include "store/usage.h"
#include "util/fields.h"

namespace kr::medialib {

namespace {

// The kind of place a row of each content table is reported as.
std::string_view usageKind(store::ContentTable table) {
  switch (table) {
    case store::ContentTable::Pages: return "page";
    case store::ContentTable::Redirects: return "redirect";
    case store::ContentTable::Snippets: return "snippet";
    case store::ContentTable::Collections: return "collection";
    case store::ContentTable::CollectionItems: return "item";
    case store::ContentTable::RemoteSources: return "source";
    case store::ContentTable::Workflows: return "workflow";
    case store::ContentTable::Pens: return "pen";
    case store::ContentTable::GlobalBlocks: return "global";
  }
  return "";
}

// The used files of one lookup and the places recorded for each.
class Places {
 public:
  // Keeps the asked ids in the order given, dropping unknown files, unused files and repeats: for
  // 5, 9, 5 with both in use, the order is 5, 9. The map is held by reference, so it must outlive
  // this object, and record writes straight into the result.
  Places(std::map<int64_t, FileUse>& uses, const std::vector<int64_t>& ids) : uses_(uses) {
    for (int64_t id : ids) {
      auto it = uses_.find(id);
      if (it == uses_.end() || !it->second.Used || seen_.contains(id)) continue;
      // Indexing creates an empty set, which marks the id as taken for the check above and later
      // collects the keys of its places.
      seen_[id];
      order_.push_back(id);
    }
  }
  bool empty() const { return order_.empty(); }
  const std::vector<int64_t>& files() const { return order_; }

  // The first finding of a place wins; `more` counts distinct places only.
  void record(int64_t file, const FileRef& ref) {
    // Title and path are not part of the key, so a page found by its table row and again by its
    // block tree counts once and keeps the first entry, the one without a path. This works because
    // all passes use the same kind words and, for entries, the same collection slug: an entry
    // gives something like "item:7:news" in both the entry pass and the block pass.
    std::string key = ref.Kind + ":" + std::to_string(ref.ID) + ":" + ref.Collection;
    if (!seen_[file].insert(std::move(key)).second) return;
    FileUse& u = uses_[file];
    // With 13 distinct places, ten are listed and the count of further ones ends at 3.
    if (u.Refs.size() < kMaxFileRefs)
      u.Refs.push_back(ref);
    else
      ++u.More;
  }

 private:
  std::map<int64_t, FileUse>& uses_;
  std::vector<int64_t> order_;
  std::map<int64_t, std::set<std::string>> seen_;
};

}  // namespace

const FieldTable<FileRef>& FileRef::Fields() {
  static const FieldTable<FileRef> t{
      {"kind", &FileRef::Kind},
      {"id", &FileRef::ID},
      {"title", &FileRef::Title},
      {"path", &FileRef::Path, kOmitEmpty},
      {"collection", &FileRef::Collection, kOmitEmpty},
  };
  return t;
}

const FieldTable<FileUse>& FileUse::Fields() {
  static const FieldTable<FileUse> t{
      {"used", &FileUse::Used},
      {"refs", &FileUse::Refs},
      {"more", &FileUse::More},
  };
  return t;
}

Result<std::map<int64_t, FileUse>> fileUsage(store::Store& st, const Context& ctx, const std::vector<int64_t>& ids) {
  // The verdict is taken from the cleanup's own list and turned round. The scans further down only
  // add places and never change the flag.
  auto unused = findUnused(st, ctx);
  if (!unused) return Fail(unused.error());
  std::set<int64_t> u;
  for (const auto& f : unused->Files) u.insert(f.ID);

  std::map<int64_t, FileUse> uses;
  std::map<int64_t, store::File> files;
  for (int64_t id : ids) {
    if (files.contains(id)) continue;
    auto f = store::GetFile(st, id);
    // A file that cannot be loaded gets no map entry, and since Places looks ids up in that map,
    // the scans skip it too.
    if (!f) continue;
    files.emplace(id, std::move(*f));
    uses[id].Used = !u.contains(id);
  }
  Places places(uses, ids);
  // With no used file there is nothing to locate, so the content scans are skipped.
  if (places.empty()) return uses;
  StemFinder stems;
  std::vector<int64_t> byStem;
  for (int64_t id : places.files()) {
    stems.Add(MediaStem(files.at(id).Path));
    // Position i here must be the index that the stem finder gave the same file, because the scan
    // results are read by that index. Both lists grow together, one step per file, an empty stem
    // included.
    byStem.push_back(id);
  }
  // The block pass reports all the ids a tree holds, so this set narrows them to the files that
  // were asked for and are in use.
  const std::set<int64_t> wanted(places.files().begin(), places.files().end());

  // Table pass: rows that name a file by id or by stem (entries are
  // reported by the entry pass, with their collection).
  for (store::ContentTable table : store::kContentTables) {
    if (table == store::ContentTable::CollectionItems) continue;
    // Checked before each table, so a cancelled request stops between two tables instead of
    // reading them all.
    if (auto w = StillWanted(ctx); !w) return Fail(w.error());
    const bool pages = table == store::ContentTable::Pages;
    const std::string kind(usageKind(table));
    auto q = store::EachContentRow(st, table, [&](const store::ContentRow& t) {
      std::set<int64_t> named;
      addIDs(CallPattern::File, t.Text, named);
      const std::vector<bool> mentioned = stems.Scan(t.Text);
      for (size_t i = 0; i < byStem.size(); ++i) {
        const int64_t id = byStem[i];
        // The favicon and the social image are separate id columns that the text scan does not
        // cover, and they are compared for pages only.
        const bool refers =
            named.contains(id) || mentioned[i] || (pages && (t.FaviconFileID == id || t.OGImageFileID == id));
        if (refers) places.record(id, FileRef{kind, t.ID, std::string(t.Title), "", ""});
      }
    });
    if (!q) return Fail(q.error());
  }

  // Entry pass: the entry's data names the stem, or an image or file field
  // holds the id (as a number or as numeric text, like the cleanup).
  if (auto w = StillWanted(ctx); !w) return Fail(w.error());
  auto colls = store::ListCollections(st);
  if (!colls) return Fail(colls.error());
  for (const auto& c : *colls) {
    // These are views into the collection's own field list, which stays alive for the whole loop.
    std::vector<std::string_view> names;
    for (const auto& f : c.Fields)
      if (f.Type == "image" || f.Type == "file") names.push_back(f.Name);
    auto items = store::ListItems(st, c.ID, false);
    if (!items) return Fail(items.error());
    for (const auto& it : *items) {
      std::set<int64_t> held;
      if (!names.empty()) {
        // Data that does not parse yields no held ids, but the stem scan below still runs over its
        // raw text.
        if (auto doc = JSONDoc::Parse(it.Data)) {
          for (std::string_view name : names)
            if (auto v = doc->Root().Find(name))
              if (auto id = HeldFileID(v->Text())) held.insert(*id);
        }
      }
      const std::vector<bool> mentioned = stems.Scan(it.Data);
      for (size_t i = 0; i < byStem.size(); ++i) {
        const int64_t id = byStem[i];
        // The slug goes into the key of the place, so it has to be the same one that the block
        // pass sets for entries.
        if (mentioned[i] || held.contains(id)) places.record(id, FileRef{"item", it.ID, blocks::itemTitle(c, it), "", c.Slug});
      }
    }
  }

  // Block pass.
  if (auto w = StillWanted(ctx); !w) return Fail(w.error());
  // This pass runs last, so it adds only places that the row and entry scans did not find; a page
  // first met here carries its path.
  auto blocks = BlockFileRefs(st, [&](const FileRef& owner, const std::set<int64_t>& held) {
    for (int64_t id : held)
      if (wanted.contains(id)) places.record(id, owner);
  });
  if (!blocks) return Fail(blocks.error());
  return uses;
}

namespace {
struct UsageRequest {
  std::vector<int64_t> IDs;
  static const FieldTable<UsageRequest>& Fields() {
    static const FieldTable<UsageRequest> t{{"ids", &UsageRequest::IDs}};
    return t;
  }
};
struct UsageAnswer {
  std::map<std::string, FileUse> Usage;
  static const FieldTable<UsageAnswer>& Fields() {
    static const FieldTable<UsageAnswer> t{{"usage", &UsageAnswer::Usage}};
    return t;
  }
};
}  // namespace

Result<http::Reply> FilesAPI::postFilesUsage(http::Request& r) {
  UsageRequest req;
  if (auto d = api::decodeBody(r, req); !d) return Fail(d.error());
  // The limit applies to the list as sent, before repeats are dropped, so 201 copies of one id are
  // refused.
  if (req.IDs.size() > kMaxUsageIDs) return Fail(Error::Of(kTooManyIDs, {{"max", ParamInt(kMaxUsageIDs)}}));
  auto uses = fileUsage(store_, r.Ctx(), req.IDs);
  if (!uses) return Fail(ScanError(uses.error()));
  UsageAnswer out;
  // JSON object keys are text, so file 42 is answered under "42". Ids that name no file are simply
  // absent.
  for (auto& [id, use] : *uses) out.Usage.emplace(std::to_string(id), std::move(use));
  return http::Reply::Value(200, out);
}

}  // namespace kr::medialib
