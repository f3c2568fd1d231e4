// findUnused and the pieces the usage lookup shares with it.
#include "medialib/cleanup.h"
#include "medialib/errors.h"
#include "api/author.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>

#include "api/apply.h"
#include "api/errors.h"
#include "api/reply_helpers.h"
#include "api/trash.h"
#include "blocks/block_walks.h"
#include "http/http.h"
#include "medialib/files_api.h"
#include "medialib/media_stems.h"
#include "store/assets.h"
#include "store/collections.h"
#include "store/files.h"
#include "store/revisions.h"
#include "store/store.h"
#include "store/trash.h"
#include "store/usage.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::medialib {

namespace {

// The word boundary keeps "profile(3)" from counting as file(3). The closing bracket is not part
// of the pattern, so calls with further arguments, such as image(12, 300), are found as well. Each
// pattern is compiled once, on first use.
const RE2& callPattern(CallPattern p) {
  static const RE2 file(R"(\b(?:file|image)\(\s*(\d+))");
  static const RE2 asset(R"(\basset_url\(\s*(\d+))");
  return p == CallPattern::File ? file : asset;
}

bool fileField(std::string_view type) { return type == "image" || type == "file"; }

}  // namespace

// Turns an ended context into a failure. findUnused calls it between its stages, so an abandoned
// request stops at the next stage and not in the middle of one.
Result<void> StillWanted(const Context& ctx) {
  if (auto e = ctx.Err()) return Fail(*e);
  return Ok();
}

const FieldTable<CleanupFile>& CleanupFile::Fields() {
  static const FieldTable<CleanupFile> t{
      {"id", &CleanupFile::ID},         {"name", &CleanupFile::Name},     {"path", &CleanupFile::Path},
      {"url", &CleanupFile::URL},       {"mime", &CleanupFile::Mime},     {"size", &CleanupFile::Size},
      {"width", &CleanupFile::Width},   {"height", &CleanupFile::Height}, {"folder_id", &CleanupFile::FolderID},
      {"imported", &CleanupFile::Imported},
  };
  return t;
}

const FieldTable<CleanupAsset>& CleanupAsset::Fields() {
  static const FieldTable<CleanupAsset> t{
      {"id", &CleanupAsset::ID},     {"name", &CleanupAsset::Name},         {"kind", &CleanupAsset::Kind},
      {"size", &CleanupAsset::Size}, {"imported", &CleanupAsset::Imported},
  };
  return t;
}

const FieldTable<CleanupResult>& CleanupResult::Fields() {
  static const FieldTable<CleanupResult> t{
      {"files", &CleanupResult::Files},
      {"assets", &CleanupResult::Assets},
      {"files_bytes", &CleanupResult::FilesBytes},
  };
  return t;
}

std::string_view FileExt(std::string_view key) {
  size_t slash = key.rfind('/');
  size_t dot = key.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension. The result
  // includes the dot and is a view into the key.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot);
}

// "photos/cat.jpg" gives "photos/cat", so files that differ in their extension alone share a stem.
// A key such as ".jpg" has an empty one.
std::string_view MediaStem(std::string_view key) { return key.substr(0, key.size() - FileExt(key).size()); }

// Adds to `ids` without clearing it, so calls over several texts build up one set.
void addIDs(CallPattern p, std::string_view text, std::set<int64_t>& ids) {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece digits;
  // Each match moves `in` past itself, which is what ends the loop.
  while (RE2::FindAndConsume(&in, callPattern(p), &digits)) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Digits too long for int64_t make from_chars fail, and that call is skipped.
    if (ec == std::errc() && end == digits.data() + digits.size()) ids.insert(v);
  }
}

// Reads a file id from a field's JSON value, given as a number or as numeric text: 12, 12.7 and "
// 12 " all give 12. Other kinds of value, and ids below 1, give nothing.
std::optional<int64_t> HeldFileID(std::string_view json) {
  auto doc = JSONDoc::Parse(json);
  if (!doc) return std::nullopt;
  JSONView v = doc->Root();
  int64_t id = 0;
  switch (v.kind()) {
    case JSONView::Kind::Int:
    case JSONView::Kind::Uint:
    case JSONView::Kind::Double: {
      double d = std::trunc(v.AsDouble());
      // The negated form refuses NaN too. The upper bound lies just under the int64_t maximum of
      // about 9.22e18, so the cast stays defined.
      if (!(d >= 1 && d < 9.2e18)) return std::nullopt;
      id = static_cast<int64_t>(d);
      break;
    }
    case JSONView::Kind::String: {
      std::string_view s = TrimSpace(v.AsString());
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
      // The whole trimmed text must be digits, with at most a leading minus: "42px" and "+42" are
      // refused, and "-5" falls to the check at the end.
      if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
      break;
    }
    default:
      return std::nullopt;
  }
  if (id <= 0) return std::nullopt;
  return id;
}

// Collects every reference it can find and reports what is left over. Any failed read ends the
// scan with that error, because a partial set of references would show used files as unused, and
// runCleanup deletes by this result.
Result<CleanupResult> findUnused(store::Store& st, const Context& ctx) {
  // 1. The text of the content tables.
  std::string corpus;
  for (store::ContentTable table : store::kContentTables) {
    if (auto r = store::AppendContentText(st, table, corpus); !r) return Fail(r.error());
  }
  if (auto w = StillWanted(ctx); !w) return Fail(w.error());

  // 2-4. Assets: linked ones, and ones named by asset_url(N) anywhere (also
  // inside unused assets), are used; only used ones add their text.
  auto assets = store::ListAssets(st, "");
  if (!assets) return Fail(assets.error());
  // Runs parallel to `assets`: full[i] is the loaded form of (*assets)[i], and the second loop
  // relies on that.
  std::vector<store::Asset> full;
  full.reserve(assets->size());
  std::string assetText;
  for (const auto& a : *assets) {
    auto one = store::GetAsset(st, a.ID);
    if (!one) return Fail(one.error());
    assetText += one->Content;
    // The newline keeps neighbouring texts apart. Without it, one ending in "asset_url(1" followed
    // by one starting with "2" would read as asset 12.
    assetText += '\n';
    full.push_back(std::move(*one));
  }
  std::set<int64_t> usedAssets;
  addIDs(CallPattern::Asset, corpus, usedAssets);
  // If unused asset 5 is all that names asset 7, this scan lists 5 alone; 7 can show up in a scan
  // made after 5 is gone.
  addIDs(CallPattern::Asset, assetText, usedAssets);
  CleanupResult out;
  for (size_t i = 0; i < assets->size(); ++i) {
    const store::Asset& a = (*assets)[i];
    const bool used = !a.PageIDs.empty() || !a.SnippetIDs.empty() || usedAssets.contains(a.ID);
    if (used) {
      // The text of used assets must join the corpus before the file searches below, or an image
      // named in a live stylesheet would be listed. A file named in unused assets alone is listed
      // together with them.
      corpus += full[i].Content;
      corpus += '\n';
      continue;
    }
    // The size is the length of the content in bytes, and an asset with a source URL counts as
    // imported.
    out.Assets.push_back(CleanupAsset{a.ID, a.Name, a.Kind, static_cast<int64_t>(full[i].Content.size()),
                                      !full[i].SourceURL.empty()});
  }
  if (auto w = StillWanted(ctx); !w) return Fail(w.error());

  // 5. Files named by id: template calls, site icons and preview images,
  // entry fields (numbers and numeric text alike), block parameters.
  std::set<int64_t> used;
  addIDs(CallPattern::File, corpus, used);
  auto icons = store::PageImageFileIDs(st);
  if (!icons) return Fail(icons.error());
  used.insert(icons->begin(), icons->end());
  auto colls = store::ListCollections(st);
  if (!colls) return Fail(colls.error());
  for (const auto& c : *colls) {
    // These are views into the field names held by `colls`, which outlives them.
    std::vector<std::string_view> names;
    for (const auto& f : c.Fields)
      if (fileField(f.Type)) names.push_back(f.Name);
    // Collections without an image or file field are passed over before their items are loaded.
    if (names.empty()) continue;
    auto items = store::ListItems(st, c.ID, false);
    if (!items) return Fail(items.error());
    for (const auto& it : *items) {
      auto doc = JSONDoc::Parse(it.Data);
      if (!doc) continue;
      for (std::string_view name : names) {
        auto v = doc->Root().Find(name);
        if (!v) continue;
        if (auto id = HeldFileID(v->Text())) used.insert(*id);
      }
    }
  }
  if (auto w = StillWanted(ctx); !w) return Fail(w.error());
  if (auto b = blocks::blockFileIDs(st, used); !b) return Fail(b.error());
  if (auto w = StillWanted(ctx); !w) return Fail(w.error());

  // 6. Files whose id is not used and whose stem the text never mentions.
  auto files = store::ListFiles(st, std::nullopt, true, "");
  if (!files) return Fail(files.error());
  StemFinder stems;
  // Every stem is added, even an empty one, because mentioned[i] has to line up with (*files)[i].
  // The stems are views into the paths in `files`.
  for (const auto& f : *files) stems.Add(MediaStem(f.Path));
  const std::vector<bool> mentioned = stems.Scan(corpus);
  for (size_t i = 0; i < files->size(); ++i) {
    const store::File& f = (*files)[i];
    // Either kind of reference keeps a file, by id or by stem. A file with an empty stem gives the
    // text search nothing to go by, so it is left off the list.
    if (used.contains(f.ID) || MediaStem(f.Path).empty() || mentioned[i]) continue;
    out.Files.push_back(CleanupFile{f.ID, f.Name, f.Path, "/media/" + f.Path, f.Mime, f.Size, f.Width, f.Height,
                                    f.FolderID, !f.SourceURL.empty()});
    // The total covers files; the sizes of assets are not part of it.
    out.FilesBytes += f.Size;
  }
  return out;
}

namespace {

struct CleanupRequest {
  std::vector<int64_t> Files;
  std::vector<int64_t> Assets;
  static const FieldTable<CleanupRequest>& Fields() {
    static const FieldTable<CleanupRequest> t{{"files", &CleanupRequest::Files}, {"assets", &CleanupRequest::Assets}};
    return t;
  }
};

// Each requested id raises exactly one of Files, Assets and Skipped, so the three add up to the
// length of the request. Bytes counts deleted files alone.
struct CleanupDone {
  int64_t Files = 0;
  int64_t Assets = 0;
  int64_t Bytes = 0;
  int64_t Skipped = 0;
  static const FieldTable<CleanupDone>& Fields() {
    static const FieldTable<CleanupDone> t{{"files", &CleanupDone::Files},
                                           {"assets", &CleanupDone::Assets},
                                           {"bytes", &CleanupDone::Bytes},
                                           {"skipped", &CleanupDone::Skipped}};
    return t;
  }
};

api::Change removed(std::string kind, int64_t id) {
  api::Change c;
  c.Kind = std::move(kind);
  c.Action = "deleted";
  c.ID = id;
  return c;
}

}  // namespace

// A scan cut short by cancellation or a deadline is reported as the one error kCanceled; other
// errors pass through unchanged.
Error ScanError(const Error& e) {
  if (e.Is(ErrCanceled) || e.Is(ErrDeadlineExceeded)) return Error::Of(kCanceled);
  return e;
}

Result<http::Reply> FilesAPI::getCleanup(http::Request& r) {
  auto res = findUnused(store_, r.Ctx());
  if (!res) return Fail(ScanError(res.error()));
  return http::Reply::Value(200, *res);
}

// Moves the named files and assets into the trash, but only those that a
// fresh scan still finds unused; single failures count as skipped.
Result<http::Reply> FilesAPI::runCleanup(http::Request& r) {
  CleanupRequest req;
  if (auto d = api::decodeBody(r, req); !d) return Fail(d.error());
  // The ids in the request come from an earlier listing, and content may have started to use them
  // since. They are checked against this scan, and those not in it are skipped.
  auto scan = findUnused(store_, r.Ctx());
  if (!scan) return Fail(ScanError(scan.error()));
  std::set<int64_t> files, assets;
  for (const auto& f : scan->Files) files.insert(f.ID);
  for (const auto& a : scan->Assets) assets.insert(a.ID);
  const std::string author = api::authorOf(r);

  CleanupDone done;
  std::vector<api::Change> changes;
  // A deletion that fails takes its trash entry back.
  auto move = [&](std::string_view kind, int64_t id, const std::function<Result<void>()>& del) {
    // The trash entry is made before the deletion, so a failure here leaves the item in place.
    // Items are handled one by one: an item already moved stays in the trash when a later one
    // fails.
    auto entry = api::toTrash(store_, author, kind, id);
    if (!entry) return false;
    if (auto d = del(); !d) {
      (void)store::DeleteTrash(store_, entry->ID);
      return false;
    }
    return true;
  };
  for (int64_t id : req.Assets) {
    // The membership test comes first, so an id outside the scan never reaches the trash or the
    // store's delete.
    if (!assets.contains(id) || !move("asset", id, [&] { return store::DeleteAsset(store_, id); })) {
      ++done.Skipped;
      continue;
    }
    changes.push_back(removed("asset", id));
    ++done.Assets;
  }
  for (int64_t id : req.Files) {
    // The file is read before it is moved because its size is needed after the row is gone. An id
    // outside the scan is given ErrNotFound without a lookup and takes the same path as a missing
    // file.
    auto f = files.contains(id) ? store::GetFile(store_, id) : Result<store::File>(Fail(store::ErrNotFound));
    if (!f || !move("file", id, [&] { return store::DeleteFile(store_, id); })) {
      ++done.Skipped;
      continue;
    }
    changes.push_back(removed("file", id));
    ++done.Files;
    done.Bytes += f->Size;
  }
  // The result is dropped on purpose: the assets are already deleted, and a failed pruning does
  // not turn the reply into an error.
  if (done.Assets > 0) (void)store::PruneRevisions(store_);
  if (done.Files > 0) apply_.reloadPrivate();
  // `changes` holds the successful deletions alone, assets first. The call is made even when the
  // list is empty, and the reply is 200 even when every id was skipped; the counts tell the caller
  // what happened.
  apply_.notifyContent(r.Ctx(), std::move(changes));
  return http::Reply::Value(200, done);
}

}  // namespace kr::medialib
