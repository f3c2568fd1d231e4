// Cookieless visitor statistics: a salt per day, counters per day, website,
// page, download and dimension, and the record of which visitor hash was
// already counted today.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "store/records_accounts.h"
#include "store/stats.h"
#include "store/internal/store.h"
#include "util/crypto.h"
#include "util/fields.h"

namespace kr::store {

// The daily query in Stats names its two sums views and visitors to match these columns.
const FieldTable<StatDay>& StatDay::Fields() {
  static const FieldTable<StatDay> t{
      {"day", &StatDay::Day},
      {"views", &StatDay::Views},
      {"visitors", &StatDay::Visitors},
  };
  return t;
}

// One row type serves pages, downloads and dimension values. The dimension query selects neither
// root_id nor views, the two columns marked kOmitEmpty here.
const FieldTable<StatRow>& StatRow::Fields() {
  static const FieldTable<StatRow> t{
      {"root_id", &StatRow::RootID, kOmitEmpty},
      {"name", &StatRow::Name},
      {"views", &StatRow::Views, kOmitEmpty},
      {"visitors", &StatRow::Visitors},
  };
  return t;
}

const FieldTable<StatExportRow>& StatExportRow::Fields() {
  static const FieldTable<StatExportRow> t{
      {"day", &StatExportRow::Day, kNoJSON},
      {"root_id", &StatExportRow::RootID, kNoJSON},
      {"kind", &StatExportRow::Kind, kNoJSON},
      {"name", &StatExportRow::Name, kNoJSON},
      {"views", &StatExportRow::Views, kNoJSON},
      {"visitors", &StatExportRow::Visitors, kNoJSON},
  };
  return t;
}

// Stats fills this result piece by piece from four queries instead of scanning it from one row.
const FieldTable<StatsResult>& StatsResult::Fields() {
  static const FieldTable<StatsResult> t{
      {"views", &StatsResult::Views, kDerived},
      {"visitors", &StatsResult::Visitors, kDerived},
      {"days", &StatsResult::Days, kDerived},
      {"pages", &StatsResult::Pages, kDerived},
      {"dims", &StatsResult::Dims, kDerived},
      {"downloads", &StatsResult::Downloads, kDerived},
      {"downloads_total", &StatsResult::DLTotal, kDerived},
      {"first_day", &StatsResult::FirstDay, kDerived},
      {"last_day", &StatsResult::LastDay, kDerived},
      {"has_data", &StatsResult::HasAnyDay, kDerived},
  };
  return t;
}

namespace {

// The order must match the values array in batchCounts::add, which pairs kind and value by index.
constexpr std::string_view kDimKinds[] = {"referrer", "browser", "os", "device", "country"};
// Keeps download marks apart from page marks in stats_seen: a view of "/a.pdf" is marked as
// "/a.pdf", a download of it as "dl:/a.pdf", so one does not make the other a returning visit.
constexpr std::string_view kDownloadSeenPrefix = "dl:";

// Both forms take the website id as their one parameter; the form for all
// websites holds for every row.
std::string siteFilter(int64_t rootID) { return rootID != 0 ? "root_id = ?" : "(root_id > ? OR root_id <= 0)"; }

// One flush carries many views of few visitors and pages, so it is counted in
// memory first: the writes then grow with the distinct visitors and pages of
// the batch, not with its views (a page under load sends thousands of views
// of one visitor between two flushes).
class batchCounts {
 public:
  explicit batchCounts(const Querier& q) : q_(q) {}

  // Only isNew touches the database here; the counters stay in memory until write(). If a new
  // visitor opens /a and then /b, each with Count 1, the website's total ends at 2 hits and 1
  // visitor, while /a and /b have 1 hit and 1 visitor each.
  Result<void> add(const StatEvent& e) {
    if (e.Download) {
      // A visitor counts once per downloaded path and day. Downloads return before the page code,
      // so they add nothing to the website's total or the dimensions.
      auto fresh = isNew(e, std::string(kDownloadSeenPrefix) + e.Path);
      if (!fresh) return Fail(fresh.error());
      count(downloads_, e, e.Path, *fresh);
      return {};
    }
    // The empty path stands for the website as a whole, both in stats_seen and as the stats_pages
    // row holding the day's total, which Stats and StatsExport select by path = ''.
    auto newSite = isNew(e, "");
    if (!newSite) return Fail(newSite.error());
    auto newPage = isNew(e, e.Path);
    if (!newPage) return Fail(newPage.error());
    count(pages_, e, "", *newSite);
    count(pages_, e, e.Path, *newPage);
    // Dimensions describe a visitor's first view of the day on the website.
    if (!*newSite) return {};
    const std::string_view values[] = {e.Referrer, e.Browser, e.OS, e.Device, e.Country};
    for (size_t i = 0; i < std::size(kDimKinds); ++i) {
      // An unknown country is left out, while an empty value of another kind is counted under the
      // empty name.
      if (kDimKinds[i] == "country" && values[i].empty()) continue;
      ++dims_[{e.Day, e.RootID, std::string(kDimKinds[i]), std::string(values[i])}];
    }
    return {};
  }

  // Call it once, after the last add(): the maps are not cleared, so a second call would add the
  // same counts again.
  Result<void> write() const {
    for (const auto& [k, c] : pages_) {
      // excluded.views is the value this insert brought along: a stored 10 and a batch of 3 give
      // 13. Earlier flushes of the day are therefore kept.
      auto r = q_.Exec(
          "INSERT INTO stats_pages (day, root_id, path, views, visitors) VALUES (?, ?, ?, ?, ?)"
          " ON CONFLICT (day, root_id, path) DO UPDATE SET views = views + excluded.views,"
          " visitors = visitors + excluded.visitors",
          {std::get<0>(k), std::get<1>(k), std::get<2>(k), c.hits, c.visitors});
      if (!r) return Fail(r.error());
    }
    for (const auto& [k, c] : downloads_) {
      auto r = q_.Exec(
          "INSERT INTO stats_downloads (day, root_id, path, downloads, visitors) VALUES (?, ?, ?, ?, ?)"
          " ON CONFLICT (day, root_id, path) DO UPDATE SET downloads = downloads + excluded.downloads,"
          " visitors = visitors + excluded.visitors",
          {std::get<0>(k), std::get<1>(k), std::get<2>(k), c.hits, c.visitors});
      if (!r) return Fail(r.error());
    }
    return writeDims();
  }

 private:
  struct counter {
    int64_t hits = 0;
    int64_t visitors = 0;
  };
  using pathKey = std::tuple<std::string, int64_t, std::string>;
  using seenKey = std::tuple<std::string, int64_t, std::string, std::string>;

  // Whether the visitor is new at this level today: a row was inserted by
  // the first view of the batch, and every later one is a returning view.
  Result<bool> isNew(const StatEvent& e, std::string path) {
    seenKey key{e.Day, e.RootID, e.Hash, std::move(path)};
    // Saves the statement for repeated views within the batch.
    if (seen_.contains(key)) return false;
    // A mark left by an earlier batch makes the insert a no-op with zero changes, which is how a
    // returning visitor is told from a new one. The path is read from the key because it was moved
    // there.
    auto r = q_.Exec("INSERT OR IGNORE INTO stats_seen (day, root_id, hash, path) VALUES (?, ?, ?, ?)",
                     {e.Day, e.RootID, e.Hash, std::get<3>(key)});
    if (!r) return Fail(r.error());
    seen_.insert(std::move(key));
    return r->changes > 0;
  }

  static void count(std::map<pathKey, counter>& m, const StatEvent& e, const std::string& path, bool fresh) {
    counter& c = m[{e.Day, e.RootID, path}];
    // An event may stand for several hits, but it adds at most one visitor.
    c.hits += e.Count;
    if (fresh) ++c.visitors;
  }

  using dimGroup = std::tuple<std::string, int64_t, std::string>;  // day, website, kind

  // A value already stored gains its visitors; a new one gets its row while
  // the group holds fewer than kMaxStatDimValues, and is counted under
  // kStatDimOther after that: a visitor can send any referrer, so the values
  // of a day would otherwise grow with the requests. The batch's values with
  // the most visitors take the free rows first.
  Result<void> writeDims() const {
    // Iterators spare copying the keys; they stay valid because dims_ is not changed while they
    // are in use.
    std::vector<std::map<seenKey, int64_t>::const_iterator> order;
    order.reserve(dims_.size());
    for (auto it = dims_.begin(); it != dims_.end(); ++it) order.push_back(it);
    // The stable sort leaves equal counts in key order, so the same batch gives the same choice of
    // values.
    std::stable_sort(order.begin(), order.end(), [](auto a, auto b) { return a->second > b->second; });
    std::map<dimGroup, int64_t> held, other;
    for (auto it : order) {
      const auto& [k, n] = *it;
      const auto& [day, root, kind, name] = k;
      // Tried before the limit is checked, so a value that already has a row keeps growing even
      // when its group is full.
      auto r = q_.Exec("UPDATE stats_dims SET visitors = visitors + ? WHERE day = ? AND root_id = ? AND kind = ? AND name = ?",
                       {n, day, root, kind, name});
      if (!r) return Fail(r.error());
      if (r->changes > 0) continue;
      const dimGroup g{day, root, kind};
      auto h = held.find(g);
      // The stored rows are counted once per group, at its first new value, and tracked in memory
      // from there. With 998 rows stored and new values of 5, 3, 2 and 1 visitors, the first two
      // take rows 999 and 1000, and the other 2 + 1 = 3 visitors go to kStatDimOther.
      if (h == held.end()) {
        auto c = q_.QueryInt("SELECT COUNT(*) FROM stats_dims WHERE day = ? AND root_id = ? AND kind = ?", {day, root, kind});
        if (!c) return Fail(c.error());
        h = held.emplace(g, *c).first;
      }
      if (h->second >= static_cast<int64_t>(kMaxStatDimValues)) {
        other[g] += n;
        continue;
      }
      if (auto ins = upsertDim(day, root, kind, name, n); !ins) return ins;
      ++h->second;
    }
    // Written past the limit on purpose, so a full group can hold one row more than
    // kMaxStatDimValues. Collecting first needs one statement per group instead of one per surplus
    // value.
    for (const auto& [g, n] : other) {
      if (auto r = upsertDim(std::get<0>(g), std::get<1>(g), std::get<2>(g), kStatDimOther, n); !r) return r;
    }
    return {};
  }

  Result<void> upsertDim(const std::string& day, int64_t root, const std::string& kind, std::string_view name,
                         int64_t n) const {
    auto r = q_.Exec(
        "INSERT INTO stats_dims (day, root_id, kind, name, visitors) VALUES (?, ?, ?, ?, ?)"
        " ON CONFLICT (day, root_id, kind, name) DO UPDATE SET visitors = visitors + excluded.visitors",
        {day, root, kind, name, n});
    if (!r) return Fail(r.error());
    return {};
  }

  // Not owned: the Querier must outlive this object, as it does in AddStats.
  const Querier& q_;
  std::set<seenKey> seen_;
  std::map<pathKey, counter> pages_, downloads_;
  std::map<seenKey, int64_t> dims_;  // day, website, kind, name
};

}  // namespace

// Reads first and creates a salt only if the day has none. Two callers may both find none and both
// try to insert; the second insert is ignored, and reading again gives both the stored salt
// instead of their own. A failed removal of other days' salts does not fail the call.
Result<std::string> StatsSalt(Store& st, std::string_view day) {
  std::string salt;
  auto read = [&] {
    return db(st).QueryRow("SELECT salt FROM stats_salt WHERE day = ?", {day},
                           [&](const Row& row) { salt = row.Text(0); });
  };
  auto r = read();
  if (r) return salt;
  // Only a missing row leads on to making a salt; any other error is returned, since a read
  // failure does not mean the day has none.
  if (!r.error().Is(ErrNoRows)) return Fail(r.error());
  auto raw = RandomBytes(32);
  if (!raw) return Fail(raw.error());
  std::string fresh = HexLower(*raw);
  if (auto ins = db(st).Exec("INSERT OR IGNORE INTO stats_salt (day, salt) VALUES (?, ?)", {day, fresh}); !ins) {
    return Fail(ins.error());
  }
  (void)db(st).Exec("DELETE FROM stats_salt WHERE day <> ?", {day});
  // Whoever stored first wins; every caller gets that salt.
  r = read();
  if (!r) return Fail(r.error());
  return salt;
}

// Marks and counters are written in one transaction. If they were not, a failure between them
// could leave visitors marked as seen but never counted. An early return leaves the transaction
// uncommitted, and its destructor rolls it back.
Result<void> AddStats(Store& st, const std::vector<StatEvent>& events) {
  // Also guards events.back() below, which needs at least one event.
  if (events.empty()) return {};
  auto t = begin(st);
  if (!t) return Fail(t.error());
  Querier q = (*t)->Q();
  batchCounts counts(q);
  for (const auto& e : events) {
    if (auto r = counts.add(e); !r) return r;
  }
  if (auto r = counts.write(); !r) return r;
  // The last event's day is taken as the current one, so the events must come in time order. Days
  // are compared as text and need a form that sorts by date. Marks of earlier days go, including
  // those this batch has just made.
  KR_TRY(q.Exec("DELETE FROM stats_seen WHERE day < ?", {events.back().Day}));
  return (*t)->Commit();
}

// Both ends of the range are included, and a rootID of 0 means all websites. Visitors are sums of
// daily counts: someone who comes on three days counts as three.
Result<StatsResult> Stats(Store& st, int64_t rootID, std::string_view from, std::string_view to, int64_t limit) {
  StatsResult res;
  res.FirstDay = std::string(from);
  res.LastDay = std::string(to);
  // Indexing creates an empty list, so a kind without data is still present in the result.
  for (auto kind : kDimKinds) res.Dims[std::string(kind)];
  const std::string where = " WHERE " + siteFilter(rootID) + " AND day >= ? AND day <= ?";

  // Reads only the total rows. Adding up the page rows instead would count a visitor once for
  // every page opened. A day without a total row is missing from Days, not listed as zero.
  auto r = db(st).Query(
      "SELECT day, SUM(views) AS views, SUM(visitors) AS visitors FROM stats_pages" + where +
          " AND path = '' GROUP BY day ORDER BY day",
      {rootID, from, to}, [&](const Row& row) {
        const StatDay& d = res.Days.emplace_back(ScanRow<StatDay>(row));
        res.Views += d.Views;
        res.Visitors += d.Visitors;
      });
  if (!r) return Fail(r.error());

  // Leaves out the total rows, which would otherwise head the list as a page with an empty name.
  r = db(st).Query("SELECT root_id, path AS name, SUM(views) AS views, SUM(visitors) AS visitors FROM stats_pages" +
                       where + " AND path <> '' GROUP BY root_id, path ORDER BY SUM(views) DESC, path LIMIT ?",
                   {rootID, from, to, limit}, [&](const Row& row) { res.Pages.push_back(ScanRow<StatRow>(row)); });
  if (!r) return Fail(r.error());

  // A download row counts its downloads as views.
  r = db(st).Query("SELECT root_id, path AS name, SUM(downloads) AS views, SUM(visitors) AS visitors"
                   " FROM stats_downloads" + where + " GROUP BY root_id, path ORDER BY SUM(downloads) DESC, path",
                   {rootID, from, to}, [&](const Row& row) {
                     StatRow d = ScanRow<StatRow>(row);
                     res.DLTotal += d.Views;
                     // The limit is applied here and not in the SQL because DLTotal must include
                     // the downloads of the rows that are cut off.
                     if (static_cast<int64_t>(res.Downloads.size()) < limit) res.Downloads.push_back(std::move(d));
                   });
  if (!r) return Fail(r.error());

  // The kind (first column) picks the list; the rest is the row.
  r = db(st).Query("SELECT kind, name, SUM(visitors) AS visitors FROM stats_dims" + where +
                       " GROUP BY kind, name ORDER BY kind, SUM(visitors) DESC, name",
                   {rootID, from, to}, [&](const Row& row) {
                     auto& list = res.Dims[row.Text(0)];
                     // Rows of a kind arrive with the most visitors first, so a cut list keeps the
                     // top values. Countries are returned in full, whatever the limit.
                     if (row.TextView(0) == "country" || static_cast<int64_t>(list.size()) < limit) {
                       list.push_back(ScanRow<StatRow>(row));
                     }
                   });
  if (!r) return Fail(r.error());

  // Downloads create no stats_pages row, so a range with downloads alone has no Days and still
  // counts as having data.
  res.HasAnyDay = !res.Days.empty() || res.DLTotal > 0;
  return res;
}

// Matches root_id exactly, so 0 does not mean all websites as it does in Stats. The stats_seen
// marks must go too: otherwise today's visitors would count as returning, and the fresh totals
// would show their views without them as visitors.
Result<void> ClearStats(Store& st, int64_t rootID) {
  for (std::string_view table : {"stats_pages", "stats_dims", "stats_seen", "stats_downloads", "stats_search"}) {
    auto r = db(st).Exec("DELETE FROM " + std::string(table) + " WHERE root_id = ?", {rootID});
    if (!r) return Fail(r.error());
  }
  return {};
}

// Returns the stored rows day by day without summing or a limit, unlike Stats.
Result<std::vector<StatExportRow>> StatsExport(Store& st, int64_t rootID, std::string_view from, std::string_view to) {
  const std::string where = " WHERE " + siteFilter(rootID) + " AND day >= ? AND day <= ?";
  // The first SELECT of the union names the columns, so the other two only have to keep the same
  // order. Dimensions store no views and supply 0. The ELSE 6 places country between device and
  // download.
  const std::string q =
      "SELECT day, root_id, kind, name, views, visitors FROM ("
      "SELECT day, root_id, CASE WHEN path = '' THEN 'total' ELSE 'page' END AS kind, path AS name, views, visitors"
      " FROM stats_pages" + where +
      " UNION ALL SELECT day, root_id, kind, name, 0, visitors FROM stats_dims" + where +
      " UNION ALL SELECT day, root_id, 'download', path, downloads, visitors FROM stats_downloads" + where +
      ") ORDER BY day, root_id, CASE kind WHEN 'total' THEN 0 WHEN 'page' THEN 1 WHEN 'referrer' THEN 2"
      " WHEN 'browser' THEN 3 WHEN 'os' THEN 4 WHEN 'device' THEN 5 WHEN 'download' THEN 7 ELSE 6 END,"
      " views DESC, visitors DESC, name";
  std::vector<StatExportRow> out;
  // The filter appears three times in the text, so its three values are bound three times, in the
  // same order.
  auto r = db(st).Query(q, {rootID, from, to, rootID, from, to, rootID, from, to}, [&](const Row& row) {
    out.push_back(ScanRow<StatExportRow>(row));
  });
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace kr::store
