// Country ranges of the regional registries and each registry's download
// state. Bounds are unsigned 64-bit values kept bit for bit in SQLite's
// signed integers.
#include <bit>

#include "store/geo.h"
#include "store/records_accounts.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/fields.h"

namespace kr::store {

const FieldTable<GeoSource>& GeoSource::Fields() {
  static const FieldTable<GeoSource> t{
      {"rir", &GeoSource::RIR, kKey},
      {"etag", &GeoSource::ETag, kNoJSON},
      {"last_modified", &GeoSource::LastModified, kNoJSON},
      {"ranges", &GeoSource::Ranges},
      {"updated_at", &GeoSource::UpdatedAt},
      {"checked_at", &GeoSource::CheckedAt},
      {"error", &GeoSource::Error},
  };
  return t;
}

namespace {

int64_t toColumn(uint64_t v) { return std::bit_cast<int64_t>(v); }
uint64_t fromColumn(int64_t v) { return std::bit_cast<uint64_t>(v); }

Result<void> saveGeoSource(const Querier& q, const GeoSource& s) {
  static const auto upsert = RecordWrite<GeoSource>::Upsert("geo_sources");
  auto r = upsert.Exec(q, s);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

Result<std::vector<GeoSource>> GeoSources(Store& st) {
  std::vector<GeoSource> out;
  static const std::string q = "SELECT " + GeoSource::Fields().ColumnList() + " FROM geo_sources ORDER BY rir";
  auto r = db(st).Query(q, {}, [&](const Row& row) { out.push_back(ScanRow<GeoSource>(row)); });
  if (!r) return Fail(r.error());
  return out;
}

Result<void> ReplaceGeoRanges(Store& st, const GeoSource& src, const std::vector<Range>& ranges) {
  auto t = begin(st);
  if (!t) return Fail(t.error());
  Querier q = (*t)->Q();
  KR_TRY(q.Exec("DELETE FROM geo_ranges WHERE rir = ?", {src.RIR}));
  for (const auto& rg : ranges) {
    // Not a record write: a range has no field table, and its bounds are stored bit for bit.
    auto r = q.Exec("INSERT INTO geo_ranges (rir, v6, start, \"end\", cc) VALUES (?, ?, ?, ?, ?)",
                    {src.RIR, rg.V6, toColumn(rg.Start), toColumn(rg.End), rg.CC});
    if (!r) return Fail(r.error());
  }
  GeoSource state = src;
  state.Ranges = static_cast<int64_t>(ranges.size());
  state.Error.clear();
  if (auto r = saveGeoSource(q, state); !r) return r;
  return (*t)->Commit();
}

Result<void> SetGeoSourceState(Store& st, std::string_view rir, int64_t checkedAt, std::string_view error) {
  // Not a record write: the outcome of one check, the download state kept.
  auto r = db(st).Exec(
      "INSERT INTO geo_sources (rir, checked_at, error) VALUES (?, ?, ?)"
      " ON CONFLICT (rir) DO UPDATE SET checked_at = excluded.checked_at, error = excluded.error",
      {rir, checkedAt, error});
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<Range>> GeoRanges(Store& st) {
  std::vector<Range> out;
  auto r = db(st).Query("SELECT v6, start, \"end\", cc FROM geo_ranges", {}, [&](const Row& row) {
    out.push_back({row.Int(0) == 1, fromColumn(row.Int(1)), fromColumn(row.Int(2)), row.Text(3)});
  });
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace kr::store
