// Collection data in templates: the data() lookup, entry filters, sorting
// and paging, reference resolution through the per-render cache, the block
// lists of entries in previews, and the editor's template data.
#include "render/data.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "render/fetcher.h"
#include "render/internal/render.h"
#include "store/collections.h"
#include "store/errors.h"
#include "store/sources.h"
#include "util/fields.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::render {

namespace {

using tmpl::List;
using tmpl::Map;
using tmpl::Value;

// TemplateData passes this as the limit parameter, so it cuts the lists of entries but not the
// count written beside each.
constexpr size_t kTemplateDataItems = 20;
// Bounds nesting twice: ItemMap hands it to the JSON parser as max_depth, and itemValue stops
// descending past it, which keeps the recursion finite.
constexpr int kMaxDepth = 512;

// A decoded JSON value as templates want it: numbers as JSON decoding gives
// them (doubles), then normalised, in one pass.
Value itemValue(const boost::json::value& j, int depth) {
  switch (j.kind()) {
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    // Integers go through double as well, so past 2^53 the low digits are rounded:
    // 9007199254740993 becomes 9007199254740992.
    case boost::json::kind::double_: return Normalize(Value(j.to_number<double>()));
    case boost::json::kind::array: {
      // A list nested too deep becomes an empty one instead of failing the whole entry; objects
      // below do the same.
      if (depth > kMaxDepth) return Value(List{});
      List l;
      l.reserve(j.get_array().size());
      for (const auto& e : j.get_array()) l.push_back(itemValue(e, depth + 1));
      return Value(std::move(l));
    }
    case boost::json::kind::object: {
      if (depth > kMaxDepth) return Value(Map{});
      Map m;
      for (const auto& [k, e] : j.get_object()) m.insert_or_assign(std::string(k), itemValue(e, depth + 1));
      return Value(std::move(m));
    }
    default: return fromJSON(j);
  }
}

bool isNumber(const Value& v) { return v.IsNumber(); }
// Gives 0 for a value with no number form, so callers test isNumber first where 0 would mislead.
double numberOf(const Value& v) { return v.ToFloat().value_or(0); }

// An optional sign and digits, nothing else, in range.
std::optional<int64_t> strictInt(std::string_view s) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return std::nullopt;
  uint64_t v = 0;
  // Parsing into an unsigned type makes from_chars refuse a second sign, so "+-5" is no number.
  // Overflow comes back in ec, and leftover text, as in "12a", shows in end.
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (ec != std::errc() || end != d.data() + d.size()) return std::nullopt;
  // The same ceiling holds for both signs, so the negation below cannot overflow; the price is
  // that INT64_MIN itself is refused.
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

std::optional<double> parseFloat(std::string_view s) {
  std::string_view t = s;
  // from_chars takes a minus but no plus sign, so a leading plus is removed first. Trailing text
  // ("5px") and values out of range ("1e999") give nothing, which matchFilter treats as no match.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (end != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc()) return std::nullopt;
  return v;
}

int sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// The whole part of a reference id; nothing for values no id can have.
std::optional<int64_t> refKey(const Value& v) {
  // Integers are returned as they are; a detour through double would round large ids.
  if (const int64_t* i = v.AsInt()) return *i;
  if (!v.IsNumber()) return std::nullopt;
  double d = numberOf(v);
  // The bound lies just under 2^63 (about 9.22e18), beyond which the cast to int64_t is undefined.
  // NaN and infinities are refused for the same reason. A value of 7.9 gives the key 7.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(std::trunc(d));
}

Result<const std::map<int64_t, Value>*> refItems(const Renderer& r, std::map<int64_t, std::map<int64_t, Value>>& cache,
                                                 int64_t target, bool publishedOnly) {
  // The returned pointer leads into the cache. Map nodes do not move, so it stays valid while
  // other targets are added. The key is the target alone: the list loaded first, with its
  // publishedOnly, answers later calls on the same cache.
  if (auto it = cache.find(target); it != cache.end()) return &it->second;
  std::map<int64_t, Value> byID;
  auto items = store::ListItems(r.Store(), target, publishedOnly);
  // A target collection that does not exist is no error: it is cached as an empty map, so
  // references into it find nothing. Other store errors return before anything is cached.
  if (!items && !items.error().Is(store::ErrNotFound)) return Fail(items.error());
  if (items) {
    for (const auto& it : *items) byID.emplace(it.ID, Value(ItemMap(it)));
  }
  return &cache.insert_or_assign(target, std::move(byID)).first->second;
}

// Writes nested values recursively: a list of "a" and "b" reads "[a b]", a map reads "map[k:v
// k2:v2]" in its own key order. Filters and sorting compare these texts, so a change here changes
// which entries match.
void appendTextForm(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil: out += "<nil>"; return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : *v.AsList()) {
        if (!first) out += ' ';
        first = false;
        appendTextForm(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : *v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        appendTextForm(out, e);
      }
      out += ']';
      return;
    }
    default: v.AppendTo(out);
  }
}

Result<Value> remoteData(const Renderer& r, const Context& ctx, Request* req, const store::RemoteSource& src,
                         const KV& params) {
  // The cache hints are set before the fetch, so they hold for a failed fetch too. Without a
  // positive CacheTTL the whole response is marked as not cacheable. Data() passes no request and
  // so sets none.
  if (req) {
    if (src.CacheTTL > 0) {
      req->limitCache(std::chrono::seconds(src.CacheTTL));
    } else {
      req->NoCache = true;
    }
  }
  auto opened = r.Fetcher().Opened(src);
  if (!opened) return Fail(opened.error());
  // The parameters go to the fetcher unchanged; the filters, sorting and paging of this code are
  // not applied to what a remote source answers.
  auto ans = r.Fetcher().Fetch(ctx, *opened, params, true);
  if (ans.Err) return Fail(*ans.Err);
  return ans.Result->Data;
}

// The entries of a data() result: a list's elements, or a singleton's one map.
List entriesOf(const Value& d) {
  // Anything that is neither a list nor a map, such as the empty value of a singleton without an
  // entry, gives no entries.
  if (auto l = d.AsList()) return *l;
  if (d.AsMap()) return List{d};
  return {};
}

}  // namespace

Result<const std::map<int64_t, tmpl::Value>*> referenceTargets(const Renderer& r, Request& req, int64_t collection,
                                                               bool publishedOnly) {
  // Noted before the cache is asked, so a hit counts as a read like a load does. The cache is the
  // one resolveRefs uses for the same request.
  noteRead(req, reads::kSomeCollection);
  return refItems(r, RequestPrivate::of(req).refs, collection, publishedOnly);
}

std::optional<int64_t> referenceKey(const tmpl::Value& v) { return refKey(v); }

tmpl::Map ItemMap(const store::Item& it) {
  Map m;
  boost::system::error_code ec;
  boost::json::parse_options po;
  po.max_depth = kMaxDepth;
  // With an error code the parser does not throw. Data that is malformed, nested too deep or not
  // an object leaves an entry with just the three fields added below.
  boost::json::value j = boost::json::parse(it.Data, ec, {}, po);
  if (!ec && j.is_object()) {
    for (const auto& [k, e] : j.get_object()) m.insert_or_assign(std::string(k), itemValue(e, 1));
  }
  // Set after the data fields so that a stored field called "id", "_created" or "_updated" cannot
  // replace the row's own value.
  m.insert_or_assign("id", Value(it.ID));
  m.insert_or_assign("_created", Value(it.CreatedAt));
  m.insert_or_assign("_updated", Value(it.UpdatedAt));
  return m;
}

std::string textForm(const tmpl::Value& v) {
  std::string out;
  appendTextForm(out, v);
  return out;
}

// A map with an "id" is compared by that id alone, so a resolved reference to entry 7 still equals
// "7". A list equals the text if one of its elements does, at any depth; an empty list equals
// nothing, not even an empty text.
bool valueEquals(const tmpl::Value& v, std::string_view text) {
  if (auto m = v.AsMap()) {
    if (auto id = m->find("id"); id != m->end()) return textForm(id->second) == text;
    return textForm(v) == text;
  }
  if (auto l = v.AsList()) {
    for (const auto& e : *l) {
      if (valueEquals(e, text)) return true;
    }
    return false;
  }
  return textForm(v) == text;
}

// Two numbers compare by value, every other pair by the bytes of its text form: the numbers 9 and
// 10 sort as 9, 10, but the strings "9" and "10" sort as "10", "9".
int compare(const tmpl::Value& a, const tmpl::Value& b) {
  if (isNumber(a) && isNumber(b)) {
    double x = numberOf(a), y = numberOf(b);
    if (x < y) return -1;
    if (x > y) return 1;
    return 0;
  }
  return sign(textForm(a).compare(textForm(b)));
}

void stableSort(tmpl::List& l, const std::function<bool(const tmpl::Value&, const tmpl::Value&)>& before) {
  // Bottom-up merge sort: each step only asks whether the right element goes
  // first, so an inconsistent comparison gives some order, never a fault.
  const size_t n = l.size();
  if (n < 2) return;
  List buf(n);
  // Runs of the given width are merged in pairs into buf, then the lists are swapped, so l holds
  // the result after any number of passes. Five elements take the widths 1, 2 and 4.
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      // Both ends are clamped to n. With five elements and width 2, the run starting at 4 gets mid
      // and hi of 5: it has no partner and is simply moved across.
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buf[k++] = before(l[j], l[i]) ? std::move(l[j++]) : std::move(l[i++]);
      while (i < mid) buf[k++] = std::move(l[i++]);
      while (j < hi) buf[k++] = std::move(l[j++]);
    }
    l.swap(buf);
  }
}

// Looks at the last "__" only: "a__b__gt" is field "a__b" with "gt", while "price__foo" has no
// known operator and stays a whole field name, as does "__gt". The views returned point into key
// and live no longer than it does.
std::pair<std::string_view, std::string_view> splitFilterKey(std::string_view key) {
  if (size_t at = key.rfind("__"); at != std::string_view::npos && at != 0) {
    std::string_view tail = key.substr(at + 2);
    if (tail == "ne" || tail == "gt" || tail == "lt" || tail == "gte" || tail == "lte") return {key.substr(0, at), tail};
  }
  return {key, {}};
}

bool matchFilter(const tmpl::Map& item, std::string_view key, std::string_view value) {
  auto [field, op] = splitFilterKey(key);
  auto it = item.find(field);
  const Value* v = it == item.end() ? nullptr : &it->second;
  // A missing field is compared as an empty Value by its text form. Nil reads "<nil>", so a Nil
  // field does not equal an empty filter text.
  if (op.empty()) return valueEquals(v ? *v : Value(), value);
  // The exact opposite of equality: entries without the field pass, and a list passes only if none
  // of its elements equals the value.
  if (op == "ne") return !v || !valueEquals(*v, value);
  // Ordering needs something to order, so missing, Nil and empty-text fields fail all four
  // operators, "lt" and "lte" included.
  if (!v || v->IsNil()) return false;
  std::string text = textForm(*v);
  if (text.empty()) return false;
  int c = 0;
  // The stored value decides how to compare. A stored number needs a numeric filter value, or the
  // entry is dropped; a stored string compares by bytes, so "10" is not greater than "9".
  if (isNumber(*v)) {
    auto want = parseFloat(value);
    if (!want) return false;
    double x = numberOf(*v);
    c = x < *want ? -1 : x > *want ? 1 : 0;
  } else {
    c = sign(text.compare(value));
  }
  if (op == "gt") return c > 0;
  if (op == "lt") return c < 0;
  if (op == "gte") return c >= 0;
  // Only "lte" can be left here, since splitFilterKey returns no other operator. A new operator
  // there needs its own case above.
  return c <= 0;
}

namespace {

// Tests the whole key, so a field named "limit" cannot be filtered by equality, but "limit__gt"
// still is a filter on it.
bool isControl(std::string_view k) { return k == "sort" || k == "offset" || k == "limit"; }

// Filters combine with "and"; with none, every entry is kept.
bool keepsAll(const Map& m, const KV& params) {
  for (const auto& [k, v] : params) {
    if (!isControl(k) && !matchFilter(m, k, v)) return false;
  }
  return true;
}

// The sort parameter: its field and whether it runs descending; no field
// when there is no sort.
std::pair<std::string, bool> sortOf(const KV& params) {
  auto s = params.find("sort");
  if (s == params.end() || s->second.empty()) return {"", false};
  const bool desc = s->second.starts_with('-');
  // "-price" gives "price" and true; a sort value without the dash runs ascending.
  return {desc ? s->second.substr(1) : s->second, desc};
}

void sortMaps(List& out, const KV& params) {
  auto [field, desc] = sortOf(params);
  if (field.empty() && !desc) return;
  auto fieldOf = [&field](const Value& m) {
    const Value* f = m.Find(field);
    return f ? *f : Value();
  };
  stableSort(out, [&](const Value& a, const Value& b) {
    int c = compare(fieldOf(a), fieldOf(b));
    // Descending order turns the test round instead of reversing the finished list, so entries
    // with equal values keep their incoming order either way.
    return desc ? c > 0 : c < 0;
  });
}

uint64_t offsetOf(const KV& params) {
  if (auto o = params.find("offset"); o != params.end()) {
    // Negative, malformed and overflowing offsets count as 0 rather than as errors.
    if (auto n = strictInt(o->second); n && *n > 0) return static_cast<uint64_t>(*n);
  }
  return 0;
}

std::optional<uint64_t> limitOf(const KV& params) {
  if (auto l = params.find("limit"); l != params.end()) {
    // A limit of 0 is a real limit and gives an empty page; a negative or malformed one counts as
    // no limit at all.
    if (auto n = strictInt(l->second); n && *n >= 0) return static_cast<uint64_t>(*n);
  }
  return std::nullopt;
}

void pageMaps(List& out, const KV& params) {
  // The offset goes first and is capped at the list's size, so one past the end empties the list.
  // Ten entries with offset 8 and limit 5 leave two.
  out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(offsetOf(params), out.size())));
  if (auto n = limitOf(params); n && *n < out.size()) out.resize(static_cast<size_t>(*n));
}

// queryItems over the database: it narrows by the filters and, where it
// can give the exact order, sorts and stops once the page is full; what it
// cannot order is sorted here. Each entry is tested again, so the answer is
// queryItems' own.
Result<List> scanItems(const Renderer& r, const store::Collection& c, const KV& params, bool publishedOnly) {
  store::ItemQuery q;
  q.CollectionID = c.ID;
  q.PublishedOnly = publishedOnly;
  for (const auto& [k, v] : params) {
    // Controls must not reach the query as filters: they would be compared with entry fields of
    // those names.
    if (isControl(k)) continue;
    auto [field, op] = splitFilterKey(k);
    q.Filters.push_back({std::string(field), std::string(op), v});
  }
  std::tie(q.SortField, q.Desc) = sortOf(params);
  uint64_t skip = offsetOf(params);
  const std::optional<uint64_t> limit = limitOf(params);
  List out;
  // Needed because the callback adds an entry before it tests for a full page, so a limit of 0
  // would let one through. An absent limit does not equal 0 and goes on.
  if (limit == 0) return out;
  // Passed by reference to ScanItems and read by the callback for each row, so it has to be
  // settled before the first row: it decides whether rows are paged at once or just collected.
  bool sorted = false;
  auto scanned = store::ScanItems(r.Store(), q, sorted, [&](store::Item& it) {
    Map m = ItemMap(it);
    // Returning true goes on to the next row, false ends the scan. Rejected entries leave before
    // the skip below, so the offset counts matching entries only.
    if (!keepsAll(m, params)) return true;
    if (!sorted) {
      out.emplace_back(std::move(m));
      return true;
    }
    if (skip > 0) {
      --skip;
      return true;
    }
    out.emplace_back(std::move(m));
    return !limit || out.size() < *limit;
  });
  if (!scanned) return Fail(scanned.error());
  // Without the final order no row could be skipped and no scan cut short; all matches are here,
  // and they have to be sorted before they are paged.
  if (!sorted) {
    sortMaps(out, params);
    pageMaps(out, params);
  }
  return out;
}

}  // namespace

// The in-memory route to the same answer as scanItems. The order is fixed: filter, sort, then
// page, so that offset and limit count the sorted matches.
tmpl::List queryItems(const std::vector<store::Item>& items, const KV& params) {
  List out;
  out.reserve(items.size());
  for (const auto& it : items) {
    Map m = ItemMap(it);
    if (keepsAll(m, params)) out.emplace_back(std::move(m));
  }
  sortMaps(out, params);
  pageMaps(out, params);
  return out;
}

Result<void> resolveRefs(const Renderer& r, Request* req, const store::Collection& c, tmpl::List& items,
                         bool publishedOnly) {
  std::map<int64_t, std::map<int64_t, Value>> fresh;
  // With a request, targets loaded by earlier calls are reused; otherwise the local map serves
  // this one call. Found values are copied into the entries from it.
  auto& cache = req ? RequestPrivate::of(*req).refs : fresh;
  for (const auto& f : c.Fields) {
    if (!f.IsReference()) continue;
    noteRead(req, reads::kSomeCollection);
    auto targets = refItems(r, cache, f.Collection, publishedOnly);
    if (!targets) return Fail(targets.error());
    const auto& byID = **targets;
    // Targets are entries as ItemMap built them, so resolution goes one level deep: references
    // inside a target stay ids.
    auto find = [&byID](const Value& v) -> const Value* {
      auto key = refKey(v);
      if (!key) return nullptr;
      auto it = byID.find(*key);
      return it == byID.end() ? nullptr : &it->second;
    };
    for (auto& item : items) {
      auto m = item.AsMap();
      if (!m) continue;
      auto at = m->find(f.Name);
      Value cur = at == m->end() ? Value() : at->second;
      // A single reference whose target is not found becomes an empty value. The other reference
      // types become a list holding just the targets found, in stored order, and an empty list
      // where the field held no list, so templates can loop over it.
      if (f.Type == "reference") {
        const Value* hit = cur.IsNumber() ? find(cur) : nullptr;
        (*m)[f.Name] = hit ? *hit : Value();
      } else {
        List found;
        if (auto l = cur.AsList()) {
          for (const auto& e : *l) {
            if (const Value* hit = e.IsNumber() ? find(e) : nullptr) found.push_back(*hit);
          }
        }
        (*m)[f.Name] = Value(std::move(found));
      }
    }
  }
  return {};
}

void registerItemBlocks(Request* req, const store::Collection& c, tmpl::List& items) {
  // Outside previews the entries stay untouched, so a missing blocks field becomes an empty list
  // in previews only.
  if (!req || !req->Preview) return;
  auto& priv = RequestPrivate::of(*req);
  for (const auto& f : c.Fields) {
    if (f.Type != "blocks") continue;
    for (auto& item : items) {
      auto m = item.AsMap();
      if (!m) continue;
      auto at = m->find(f.Name);
      Value list;
      // Missing, Nil and empty-string fields count as an empty block list. Other values that are
      // no list are left alone and get no source.
      if (at == m->end() || at->second.IsNil() || (at->second.IsString() && at->second.AsString()->empty())) {
        list = Value(List{});
      } else if (at->second.AsList()) {
        list = at->second;
      } else {
        continue;
      }
      if (list.AsList()->empty()) {
        // An empty list needs storage of its own to have an identity.
        auto own = std::make_shared<List>();
        own->reserve(1);
        list = Value(std::move(own));
      }
      (*m)[f.Name] = list;
      const Value* id = m->count("id") ? &m->at("id") : nullptr;
      // Links the list's identity to where it is stored: the field "body" of entry 7 in "news"
      // gives "item:news:7:body". The entry's map must hold this very list, which is why it was
      // written back just above.
      priv.blockSources[list.Identity()] = Format("item:{}:{}:{}", c.Slug, id ? textForm(*id) : "0", f.Name);
      // Holding the list keeps its storage in use, so its identity cannot pass to another list
      // while the key is in blockSources.
      priv.held.push_back(list);
    }
  }
}

namespace {

// item()'s parameters as data() filters that find its entry: the lookup as
// one more equality filter and a limit of 1. Only where the first entry of
// that answer is the first of the whole list with the value: no paging
// (which the lookup would move), a field the filter grammar reads as that
// very field, and one whose value resolving references or registering
// block lists leaves as stored.
bool lookupFilters(const store::Collection& c, const KV& params, const ItemLookup& lookup, KV& out) {
  // A filter already set on the lookup field also rules this out: emplace below does not replace
  // an existing key, so the lookup value would be lost.
  if (c.Singleton || params.contains("offset") || params.contains("limit") || params.contains(lookup.Field)) return false;
  // A field named "sort" would be taken as a control, and "price__gt" as a comparison on "price".
  if (isControl(lookup.Field) || !splitFilterKey(lookup.Field).second.empty()) return false;
  for (const auto& f : c.Fields) {
    // The filter sees the stored id, templateItem the resolved value. If entry 7 is gone, a stored
    // 7 would pass the filter and use up the limit of 1, yet fail the later test.
    if (f.Name == lookup.Field && (f.IsReference() || f.Type == "blocks")) return false;
  }
  out = params;
  out.emplace(lookup.Field, lookup.Value);
  out.emplace("limit", "1");
  return true;
}

}  // namespace

Result<tmpl::Value> data(const Renderer& r, const Context& ctx, Request* req, std::string_view name,
                         const KV& params, bool publishedOnly, const ItemLookup* lookup) {
  // Noted before the lookup, so a name that matches no collection is recorded as well.
  noteRead(req, reads::Collection(name));
  auto c = store::GetCollectionBySlug(r.Store(), name);
  if (!c) {
    // Only a missing collection leads on to the remote sources, so a collection hides a source
    // with the same slug. Other store errors end here.
    if (!c.error().Is(store::ErrNotFound)) return Fail(c.error());
    // Remote data changes without a write.
    noteRead(req, reads::kEverything);
    auto src = store::GetRemoteSourceBySlug(r.Store(), name);
    if (!src) {
      if (src.error().Is(store::ErrNotFound))
        return Fail(Error::WithCause(Format("data source {} not found", Quote(name)), ErrDataNotFound));
      return Fail(src.error());
    }
    return remoteData(r, ctx, req, *src, params);
  }
  const bool overridden = req && req->ItemOverride && req->ItemOverride->CollectionID == c->ID;
  KV lookupParams;
  // Refers to lookupParams only if lookupFilters accepted and filled it; otherwise the caller's
  // parameters apply and the answer may hold many entries.
  const KV& query = lookup && lookupFilters(*c, params, *lookup, lookupParams) ? lookupParams : params;
  List maps;
  bool scanned = false;
  if (!overridden) {
    // An error of the scan is not reported: it leaves scanned false, and the whole list is read
    // instead.
    if (auto s = scanItems(r, *c, query, publishedOnly)) {
      maps = std::move(*s);
      scanned = true;
    }
  }
  if (!scanned) {
    // The preview's entry is no row, and data the database cannot read as
    // JSON is read as the entry map reads it: both take the whole list.
    auto items = store::ListItems(r.Store(), c->ID, publishedOnly);
    if (!items) return Fail(items.error());
    // The preview's entry replaces its row, or joins the list if it has none, before filtering, so
    // it is filtered, sorted and paged like the others. It is not tested against publishedOnly.
    if (overridden) {
      const store::Item& o = *req->ItemOverride;
      bool replaced = false;
      for (auto& it : *items) {
        if (it.ID == o.ID) {
          it = o;
          replaced = true;
        }
      }
      if (!replaced) items->push_back(o);
    }
    // Uses params, not the narrowed query; templateItem searches the longer list itself.
    maps = queryItems(*items, params);
  }
  // Runs after filtering and paging, so filters and sorting see stored ids and only the entries of
  // the page are resolved.
  if (auto rr = resolveRefs(r, req, *c, maps, publishedOnly); !rr) return Fail(rr.error());
  registerItemBlocks(req, *c, maps);
  if (c->Singleton) return maps.empty() ? Value() : maps.front();
  return Value(std::move(maps));
}

Result<std::string> ValueJSON(const tmpl::Value& v) {
  auto j = jsonFilterImpl(v);
  if (!j) return Fail(j.error());
  return j->String();
}

Result<tmpl::Value> Data(const Renderer& r, const Context& ctx, std::string_view name, const DataParams& params,
                         bool publishedOnly) {
  return data(r, ctx, nullptr, name, params, publishedOnly);
}

Result<tmpl::Value> templateItem(const Renderer& r, Request& req, std::span<const tmpl::Value> a,
                                 bool publishedOnly) {
  std::string collection = a.size() > 0 ? a[0].String() : "";
  std::string field = a.size() > 1 ? a[1].String() : "";
  std::string value = a.size() > 2 ? a[2].String() : "";
  KV params;
  // Arguments after the third are key and value pairs; a last key without a value is ignored. A
  // repeated key keeps its last value.
  for (size_t i = 3; i + 1 < a.size(); i += 2) params[a[i].String()] = a[i + 1].String();
  const ItemLookup lookup{field, value};
  auto d = data(r, req.Ctx, &req, collection, params, publishedOnly, &lookup);
  if (!d) return Fail(d.error());
  for (const auto& cand : entriesOf(*d)) {
    auto m = cand.AsMap();
    if (!m) continue;
    auto f = m->find(field);
    // The lookup passed to data() merely narrows the answer, so each entry is tested here again
    // and the first match wins.
    if (valueEquals(f == m->end() ? Value() : f->second, value)) {
      noteDetailItem(req, cand, value);
      return cand;
    }
  }
  // No match is an empty value, not an error; an unknown collection name does fail, in data().
  return Value();
}

void searchHitItems(const Renderer& r, Request& req, tmpl::Value& result, bool publishedOnly) {
  auto m = result.AsMap();
  if (!m) return;
  auto hits = m->find("hits");
  if (hits == m->end()) return;
  auto list = hits->second.AsList();
  if (!list) return;
  // Each collection is loaded once per call, however many hits it has. A failed load is stored as
  // an empty map and not tried again.
  std::map<std::string, std::map<int64_t, Value>, std::less<>> loaded;
  for (auto& h : *list) {
    auto hm = h.AsMap();
    if (!hm) continue;
    // Done before the id and slug are tested, so hits that belong to no entry get their excerpt
    // converted too.
    if (auto ex = hm->find("excerpt"); ex != hm->end()) ex->second = Value::Safe(ex->second.String());
    int64_t id = hm->count("item_id") ? hm->at("item_id").ToInt() : 0;
    std::string slug = hm->count("collection") ? hm->at("collection").String() : "";
    if (id == 0 || slug.empty()) continue;
    auto at = loaded.find(slug);
    if (at == loaded.end()) {
      std::map<int64_t, Value> byID;
      // A collection that fails to load leaves its hits without items.
      if (auto d = data(r, req.Ctx, &req, slug, {}, publishedOnly)) {
        // Treats a singleton's one map like a list of one, so hits in singletons find their entry
        // as well.
        for (const auto& e : entriesOf(*d)) {
          if (const Value* eid = e.Find("id")) byID.emplace(eid->ToInt(), e);
        }
      }
      at = loaded.emplace(slug, std::move(byID)).first;
    }
    // A hit whose entry is not in the loaded data gets no "item" key.
    if (auto it = at->second.find(id); it != at->second.end()) (*hm)["item"] = it->second;
  }
}

Result<std::string> TemplateData(const Renderer& r, Request& req) {
  // Goes first because it rewrites the title and description in req.Page, from which the context
  // is built next.
  if (auto m = prepareMeta(r, req); !m) return Fail(m.error());
  const bool publishedOnly = !req.Preview && !req.Drafts;
  JSONWriter w;
  w.BeginObject();

  Map vars;
  for (auto& [k, v] : buildContext(r, req)) {
    // Function values are left out; only data goes into the JSON.
    if (v.kind() != Value::Kind::Func) vars.emplace(k, std::move(v));
  }
  auto varsJSON = jsonFilterImpl(Value(std::move(vars)));
  if (!varsJSON) return Fail(varsJSON.error());
  w.Key("variables").Raw(*varsJSON->AsString());

  // "nav" lists the pages under the site's root, "children" those under the page itself.
  for (auto [key, parent] : {std::pair<const char*, int64_t>{"nav", req.Page.RootID}, {"children", req.Page.ID}}) {
    auto pages = childPages(r, parent, publishedOnly, false);
    if (!pages) return Fail(pages.error());
    auto j = jsonFilterImpl(*pages);
    if (!j) return Fail(j.error());
    w.Key(key).Raw(*j->AsString());
  }

  auto cols = store::ListCollections(r.Store());
  if (!cols) return Fail(cols.error());
  std::stable_sort(cols->begin(), cols->end(),
                   [](const store::Collection& a, const store::Collection& b) { return a.Slug < b.Slug; });
  w.Key("collections").BeginArray();
  for (const auto& c : *cols) {
    auto count = store::CountItems(r.Store(), c.ID, publishedOnly);
    if (!count) return Fail(count.error());
    // Calls scanItems directly: no preview entry is put in, no block lists are registered, and a
    // scan error fails the whole result instead of falling back to the full list. A collection of
    // 57 entries shows 20 of them.
    auto first = scanItems(r, c, {{"limit", std::to_string(kTemplateDataItems)}}, publishedOnly);
    if (!first) return Fail(first.error());
    List maps = std::move(*first);
    if (auto rr = resolveRefs(r, &req, c, maps, publishedOnly); !rr) return Fail(rr.error());
    auto itemsJSON = jsonFilterImpl(Value(std::move(maps)));
    if (!itemsJSON) return Fail(itemsJSON.error());
    w.BeginObject();
    w.Key("id").Int(c.ID);
    w.Key("slug").String(c.Slug);
    w.Key("name").String(c.Name);
    w.Key("fields").Raw(ToJSON(c.Fields));
    w.Key("count").Int(*count);
    w.Key("items").Raw(*itemsJSON->AsString());
    w.EndObject();
  }
  w.EndArray();

  auto sources = store::ListRemoteSources(r.Store());
  if (!sources) return Fail(sources.error());
  w.Key("sources").BeginArray();
  for (const auto& s : *sources) {
    w.BeginObject().Key("slug").String(s.Slug).Key("name").String(s.Name).Key("url").String(s.URL).EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace kr::render
