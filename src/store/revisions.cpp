// Revisions: JSON copies of editable objects taken before they change.
#include <map>

#include "store/assets.h"
#include "store/blocks.h"
#include "store/flownodes.h"
#include "store/internal/library.h"
#include "store/pages.h"
#include "store/records_library.h"
#include "store/revisions.h"
#include "store/snippets.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "store/workflows.h"
#include "util/fields.h"

namespace kr::store {

// Takes JSON snapshots of six kinds of stored object and keeps them as rows that can be listed,
// read back and pruned. SaveRevision loads the object as the store holds it now, so to keep an
// earlier state it has to run before the new one is written. It compares that snapshot with the
// newest row for the same kind and object id, then inserts and trims. The field table below ties
// the record to its columns, for the insert as well as for the reads.
const FieldTable<Revision>& Revision::Fields() {
  static const FieldTable<Revision> t{
      {"id", &Revision::ID, kRowID},
      {"kind", &Revision::Kind},
      {"object_id", &Revision::ObjectID},
      {"author", &Revision::Author},
      {"created_at", &Revision::CreatedAt},
      // No stored column: length(data) when listed, else the data read.
      {"size", &Revision::Size, kNoWrite},
      {"data", &Revision::Data, kRaw | kOmitEmpty},
  };
  return t;
}

namespace {

// A burst of saves by one author within this many seconds keeps one copy.
constexpr int64_t kRevisionBurst = 120;
constexpr int64_t kRevisionsKept = 100;

template <class T>
Result<std::string> encoded(Result<T> rec) {
  if (!rec) return Fail(rec.error());
  return ToJSON(*rec);
}

// The document with the top-level keys that change without an edit removed,
// in canonical form; absent when it is not a JSON object.
std::optional<std::string> comparable(std::string_view text) {
  // Only top-level keys are dropped, so a nested "updated_at" still counts as a change. The map
  // sorts the keys, and a repeated key keeps its last value: {"b":1,"updated_at":5,"a":2} becomes
  // {"a":2,"b":1}.
  auto doc = JSONDoc::Parse(text);
  if (!doc || doc->Root().kind() != JSONView::Kind::Object) return std::nullopt;
  JSONView obj = doc->Root();
  JSONWriter w;
  std::map<std::string_view, size_t> keys;
  for (size_t i = 0; i < obj.Size(); ++i) {
    if (obj.KeyAt(i) == "updated_at" || obj.KeyAt(i) == "local_modified") continue;
    keys[obj.KeyAt(i)] = i;
  }
  w.BeginObject();
  for (const auto& [k, i] : keys) w.Key(k).Raw(lib::canonicalJSON(obj.ValueAt(i)));
  w.EndObject();
  return w.Take();
}

// Text that is not a JSON object equals nothing, not even itself, so in doubt a copy is stored.
bool sameSnapshot(std::string_view a, std::string_view b) {
  auto ca = comparable(a), cb = comparable(b);
  return ca && cb && *ca == *cb;
}

// A kind added here also needs a clause in PruneRevisions, or its rows outlive their objects.
Result<std::string> snapshot(Store& st, std::string_view kind, int64_t id) {
  if (kind == "page") return encoded(GetPage(st, id));
  if (kind == "snippet") return encoded(GetSnippet(st, id));
  if (kind == "asset") return encoded(GetAsset(st, id));
  if (kind == "flownode") return encoded(GetFlowNode(st, id));
  if (kind == "globalblock") return encoded(GetGlobalBlock(st, id));
  if (kind == "workflow") {
    auto w = GetWorkflow(st, id);
    if (!w) return Fail(w.error());
    // Runs alone must never make a workflow look changed.
    w->LastRunAt = 0;
    w->LastStatus.clear();
    return ToJSON(*w);
  }
  std::string msg = "unknown revision kind ";
  AppendJSONString(msg, kind);
  return Fail(Error::Plain(std::move(msg)));
}

}  // namespace

Result<void> SaveRevision(Store& st, std::string_view kind, int64_t objectID, std::string_view author, bool force) {
  auto snap = snapshot(st, kind, objectID);
  if (!snap) return Fail(snap.error());
  Revision lastRev;
  auto last = db(st).QueryRow(
      "SELECT author, created_at, data FROM revisions WHERE kind = ? AND object_id = ? ORDER BY id DESC LIMIT 1",
      {kind, objectID}, [&](const Row& row) { ScanRow(row, lastRev); });
  const int64_t t = now();
  if (last) {
    // Tested before force is looked at, so a forced save of an unchanged object adds no row
    // either.
    if (sameSnapshot(lastRev.Data, *snap)) return Ok();
    // The time runs from the stored copy, not from the last skipped save, so steady saving still
    // leaves a copy about every two minutes. With a copy made at 1000, a save at 1119 is skipped
    // and one at 1120 is stored.
    if (!force && lastRev.Author == author && t - lastRev.CreatedAt < kRevisionBurst) return Ok();
  }
  static const auto insert = RecordWrite<Revision>::Insert("revisions");
  Revision rev;
  rev.Kind = std::string(kind);
  rev.ObjectID = objectID;
  rev.Author = std::string(author);
  rev.CreatedAt = t;
  rev.Data = std::move(*snap);
  auto ins = insert.Exec(db(st), rev);
  if (!ins) return Fail(ins.error());
  // Runs after the insert, so the new row counts: with 100 rows before, the 101st pushes out the
  // oldest. Age goes by id, which a clock set back does not disturb.
  auto trim = db(st).Exec(
      "DELETE FROM revisions WHERE kind = ? AND object_id = ? AND id NOT IN "
      "(SELECT id FROM revisions WHERE kind = ? AND object_id = ? ORDER BY id DESC LIMIT ?)",
      {kind, objectID, kind, objectID, kRevisionsKept});
  if (!trim) return Fail(trim.error());
  return Ok();
}

// Data stays empty here, and kOmitEmpty then leaves it out of the encoded record.
Result<std::vector<Revision>> ListRevisions(Store& st, std::string_view kind, int64_t objectID) {
  return lib::queryList<Revision>(
      db(st),
      "SELECT id, kind, object_id, author, created_at, length(data) AS size FROM revisions"
      " WHERE kind = ? AND object_id = ? ORDER BY id DESC",
      Args({kind, objectID}), [](const Row& row) { return ScanRow<Revision>(row); });
}

Result<Revision> GetRevision(Store& st, int64_t id) {
  return lib::queryOne<Revision>(db(st),
                                 "SELECT id, kind, object_id, author, created_at, data FROM revisions WHERE id = ?",
                                 Args({id}), [](const Row& row) {
                                   Revision r = ScanRow<Revision>(row);
                                   // The query selects no size column, so the field is filled from
                                   // the data just read.
                                   r.Size = static_cast<int64_t>(r.Data.size());
                                   return r;
                                 });
}

// Each kind is checked against its own table because ids are unique only within one: page 7 may be
// gone while snippet 7 exists. Rows of a kind not named here are left alone.
Result<void> PruneRevisions(Store& st) {
  auto r = db(st).Exec(
      "DELETE FROM revisions WHERE "
      "(kind = 'page' AND object_id NOT IN (SELECT id FROM pages)) OR "
      "(kind = 'snippet' AND object_id NOT IN (SELECT id FROM snippets)) OR "
      "(kind = 'asset' AND object_id NOT IN (SELECT id FROM assets)) OR "
      "(kind = 'workflow' AND object_id NOT IN (SELECT id FROM workflows)) OR "
      "(kind = 'flownode' AND object_id NOT IN (SELECT id FROM flow_nodes)) OR "
      "(kind = 'globalblock' AND object_id NOT IN (SELECT id FROM global_blocks))");
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace kr::store
