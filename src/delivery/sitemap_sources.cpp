// Sitemap sources: loading detail paths from a workflow or a database
// table, the ten-minute cache, and the preview route of a source.
#include "delivery/sitemap_sources.h"
#include "delivery/errors.h"
#include "api/body.h"
#include "api/reply_helpers.h"

#include <boost/json/serialize.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "apierr/not_built.h"
#include "connectors/kdb.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "api/apply.h"
#include "api/errors.h"
#include "store/pages.h"
#include "util/fields.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"
#include "workflows/values.h"

namespace kr::delivery {

namespace json = boost::json;

namespace {

constexpr int64_t kFreshSeconds = 600;
constexpr int64_t kStaleGraceSeconds = 60;

// Reads `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // `pos` moves only when all `n` digits were read, while `out` may hold a partial number after a
  // failure. Callers ask for 2 or 4 digits, so the int cannot overflow.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

// Consumes `c` only on a match. A failed call leaves `pos` in place, so readTime can test for 'Z'
// and then look for a sign at the same position.
bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The Unix seconds of a date "YYYY-MM-DD", optionally followed by `sep`,
// "hh:mm:ss", and (zoned) fractional seconds and "Z" or "±hh:mm"; the
// whole text must be read.
std::optional<int64_t> readTime(std::string_view s, char sep, bool zoned) {
  size_t pos = 0;
  int y = 0, mo = 0, d = 0;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d))
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // The digits alone allow impossible dates; this rejects a month 13 or 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  int64_t secs = std::chrono::sys_days(ymd).time_since_epoch().count() * 86400;
  // A `sep` of 0 asks for a bare date, so anything after the day makes the read fail.
  if (sep == 0) return pos == s.size() ? std::optional<int64_t>(secs) : std::nullopt;
  int h = 0, mi = 0, se = 0;
  if (!expect(s, pos, sep) || !digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, se) || h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  secs += h * 3600 + mi * 60 + se;
  if (!zoned) return pos == s.size() ? std::optional<int64_t>(secs) : std::nullopt;
  if (pos < s.size() && s[pos] == '.') {
    size_t n = 0;
    // One to nine fraction digits are checked and then dropped, since the result counts whole
    // seconds.
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) ++n;
    if (n == 0 || n > 9) return std::nullopt;
  }
  if (expect(s, pos, 'Z')) return pos == s.size() ? std::optional<int64_t>(secs) : std::nullopt;
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  const int sign = s[pos++] == '-' ? -1 : 1;
  int oh = 0, om = 0;
  if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || pos != s.size() || oh > 23 ||
      om > 59)
    return std::nullopt;
  // The text gives local time, so the offset is taken away to reach UTC: 2024-05-01T00:30:00+02:00
  // loses 7200 seconds and becomes 22:30 on 2024-04-30.
  return secs - sign * (oh * 3600 + om * 60);
}

// The UTC date of a positive time, also for days before 1970 (which
// dateOf leaves empty as "no time").
std::string dateText(int64_t unix) {
  // Division truncates toward zero, so negative times are rounded away from it to land on the day
  // that contains them: -1 gives -(86400 / 86400) = day -1, which is 1969-12-31, not day 0.
  const std::chrono::sys_days day{std::chrono::days(unix >= 0 ? unix / 86400 : -((-unix + 86399) / 86400))};
  const std::chrono::year_month_day ymd(day);
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return std::string(buf, static_cast<size_t>(n));
}

// Tries the zoned form first, then the forms without a zone, which are read as UTC. Each attempt
// must match the whole trimmed text, so at most one of the four can succeed.
std::string textDate(std::string_view raw) {
  const std::string_view s = TrimSpace(raw);
  if (auto t = readTime(s, 'T', true)) return dateText(*t);
  if (auto t = readTime(s, 'T', false)) return dateText(*t);
  if (auto t = readTime(s, ' ', false)) return dateText(*t);
  if (auto t = readTime(s, 0, false)) return dateText(*t);
  // Last resort for a valid date followed by something else: "2024-05-01, noon" still gives
  // 2024-05-01. The rest is ignored, so no zone offset is applied here.
  if (s.size() >= 10) {
    if (auto t = readTime(s.substr(0, 10), 0, false)) return dateText(*t);
  }
  return "";
}

// Turns records into detail paths below the page, in record order. An object supplies its value
// from src.Column and its date from src.LastMod; any other record is itself the value and has no
// date. Repeated paths stay in the list, since the callers that build the sitemap drop them.
std::vector<DetailPath> pathsOf(const store::Page& page, const content::SitemapSource& src, const json::array& records) {
  std::vector<DetailPath> out;
  for (const json::value& rec : records) {
    // The cap counts the paths built, so skipped records do not use it up.
    if (out.size() >= kSourceMaxPaths) break;
    const json::value* value = &rec;
    const json::value* date = nullptr;
    if (rec.is_object()) {
      value = rec.as_object().if_contains(src.Column);
      if (!src.LastMod.empty()) date = rec.as_object().if_contains(src.LastMod);
    }
    if (value == nullptr || value->is_null()) continue;
    // With page path "/news/" and value "/a/b/" the outer slashes go and the result is
    // "/news/a/b". A value of only blanks or slashes gives "" and the record is skipped.
    std::string path = DetailPathOf(page.Path, workflows::ValueString(*value));
    if (path.empty()) continue;
    out.push_back({std::move(path), lastModOf(date), nullptr});
  }
  return out;
}

Error notListed(const content::SitemapSource& src) {
  return Error::Of(kSitemapSourceNoList, "workflow " + Quote(src.Path) + " does not return a list",
                    {{"path", ParamText(src.Path)}});
}

}  // namespace

std::string lastModOf(const json::value* v) {
  if (v == nullptr) return "";
  if (v->is_number()) {
    double x = v->to_number<double>();
    // For example 1700000000000 is above the limit and becomes 1700000000, which is 2023-11-14.
    // Zero and negative numbers give no date.
    if (x > 1e11) x /= 1000;
    return x > 0 ? dateText(static_cast<int64_t>(x)) : "";
  }
  if (v->is_string()) return textDate(v->get_string());
  return "";
}

int64_t SitemapSources::now() const { return opts_.Now ? opts_.Now() : NowUnix(); }

std::optional<std::vector<DetailPath>> SitemapSources::fresh(int64_t pageID, const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(pageID);
  // An entry made for another key counts as missing, however young it is.
  if (it == entries_.end() || it->second.key != key || now() - it->second.fetched >= kFreshSeconds)
    return std::nullopt;
  return it->second.paths;
}

Result<std::vector<DetailPath>> SitemapSources::Paths(const Context& ctx, const store::Page& page,
                                                      const content::SitemapSource& src) {
  // The key joins everything on the page that shapes the list, so saving the page, changing its
  // source or moving it forces a new load before the ten minutes are over.
  const std::string key = std::to_string(page.UpdatedAt) + "|" + page.SitemapSource + "|" + page.Path;
  if (auto hit = fresh(page.ID, key)) return std::move(*hit);

  // Lock order is `loading_` first, then `mu_`. fresh() takes and releases `mu_` itself, so it
  // must not be called with that mutex held.
  std::lock_guard load(loading_);
  // Another caller may have filled the entry while this one waited; without this second look each
  // waiting caller would repeat the same load.
  if (auto hit = fresh(page.ID, key)) return std::move(*hit);
  auto got = Load(ctx, page, src);
  std::lock_guard lock(mu_);
  if (got) {
    entries_[page.ID] = Entry{key, *got, now(), ""};
    return got;
  }
  auto it = entries_.find(page.ID);
  // With no list for this key the error goes to the caller and nothing is stored, so the next call
  // tries again at once.
  if (it == entries_.end() || it->second.key != key) return got;
  Entry& e = it->second;
  // Backdates the entry by 600 - 60 = 540 seconds, so fresh() accepts it for 60 more. This keeps a
  // failing source from being loaded on every request.
  e.fetched = now() - (kFreshSeconds - kStaleGraceSeconds);
  e.err = got.error().Message();
  log::Printf("sitemap {}: {} – last state ({} pages) kept", page.Path, e.err, e.paths.size());
  return e.paths;
}

Result<std::vector<DetailPath>> SitemapSources::Load(const Context& ctx, const store::Page& page,
                                                     const content::SitemapSource& src) const {
  const SitemapLoaders& l = opts_.Loaders;
  if (src.Type == "workflow") {
    if (!l.Workflow) return Fail(NotBuilt("workflow runs"));
    auto answer = l.Workflow(ctx, src.Path, {{"sitemap", "1"}});
    if (!answer) return Fail(answer.error());
    const json::value* records = &*answer;
    // A workflow may answer with the list itself or with an object holding it under "records". The
    // pointer refers into `answer`, which must stay alive until pathsOf has run.
    if (records->is_object()) records = records->as_object().if_contains("records");
    if (records == nullptr || !records->is_array()) return Fail(notListed(src));
    return pathsOf(page, src, records->get_array());
  }

  if (!l.ResolveTable || !l.List) return Fail(NotBuilt("the database service client"));
  auto table = l.ResolveTable(ctx, src.Connection, src.Table);
  if (!table) return Fail(table.error());
  std::map<std::string, std::string> types;
  if (l.ColumnTypes) {
    // Column types only help to convert rule values, so a failure here does not stop the load; the
    // rules then go out with an empty type.
    if (auto t = l.ColumnTypes(ctx, *table)) types = std::move(*t);
  }
  json::array conditions;
  for (const content::SitemapRule& rule : src.Rules) {
    const std::string col(TrimSpace(rule.Col));
    if (col.empty()) continue;
    json::object c{{"col", col}, {"op", rule.Op}};
    // The two null tests take no operand, so their condition has no "val".
    if (rule.Op != "is_null" && rule.Op != "is_not_null") {
      auto t = types.find(col);
      c["val"] = connectors::kdbRuleValue(rule.Op, rule.Val, t == types.end() ? "" : t->second);
    }
    conditions.push_back(std::move(c));
  }
  KDBQuery q;
  q.All = true;
  q.Max = static_cast<int64_t>(kSourceMaxPaths);
  q.View = src.View;
  q.Sort = {src.Column};
  // Only the columns that pathsOf reads are requested, which keeps a listing of up to 500000
  // records small.
  q.Fields = {src.Column};
  if (!src.LastMod.empty()) q.Fields.push_back(src.LastMod);
  // Any Match other than "or" joins the conditions with "and". When no rule names a column, Where
  // stays null and the listing is unfiltered.
  if (!conditions.empty()) q.Where = json::object{{src.Match == "or" ? "or" : "and", std::move(conditions)}};
  auto answer = l.List(ctx, *table, q);
  if (!answer) return Fail(answer.error());
  const json::value* records = answer->is_object() ? answer->as_object().if_contains("records") : nullptr;
  // An answer without a "records" array counts as an empty list here, whereas the workflow branch
  // reports an error. Paths() therefore caches it as a successful load.
  if (records == nullptr || !records->is_array()) return std::vector<DetailPath>{};
  return pathsOf(page, src, records->get_array());
}

namespace {

struct PreviewSourceInput {
  std::string SitemapSource;  // JSON text
  static const FieldTable<PreviewSourceInput>& Fields();
};
const FieldTable<PreviewSourceInput>& PreviewSourceInput::Fields() {
  static const FieldTable<PreviewSourceInput> t{{"sitemap_source", &PreviewSourceInput::SitemapSource, kRaw}};
  return t;
}

}  // namespace

// Tries out the source sent in the body against the stored page, whose path the results are built
// on. It calls Load directly, so it neither waits for a load in progress nor reads or changes the
// cached list.
Result<http::Reply> SitemapsAPI::previewSitemapSource(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  PreviewSourceInput in;
  if (auto dec = body->Into(in); !dec) return Fail(dec.error());
  auto page = store::GetPage(d_.Lists.Store, *id);
  if (!page) return Fail(page.error());
  auto src = content::parseSitemapSource(in.SitemapSource);
  if (!src) return Fail(src.error());
  // A body that parses but names no source is an error here, while catchAllPaths falls back to
  // scanning the page's item calls.
  if (!*src) return Fail(Error::Of(kSitemapSourceMissing));

  page->SitemapSource = in.SitemapSource;
  const auto start = std::chrono::steady_clock::now();
  auto paths = d_.Lists.Sources.Load(r.Ctx(), *page, **src);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Load failures are re-marked as upstream errors, which sets them apart from the input errors
  // returned above.
  if (!paths) return Fail(Error::Kinded(paths.error(), Kind::Upstream));

  JSONWriter jw;
  // `count` covers the whole list, while `sample` shows at most its first ten entries.
  jw.BeginObject().Key("count").Int(static_cast<int64_t>(paths->size())).Key("sample").BeginArray();
  for (size_t i = 0; i < paths->size() && i < 10; ++i) {
    jw.BeginObject().Key("path").String((*paths)[i].Path).Key("lastmod").String((*paths)[i].LastMod).EndObject();
  }
  jw.EndArray().Key("duration_ms").Int(took.count()).EndObject();
  return http::Reply::JSON(200, jw);
}

}  // namespace kr::delivery
