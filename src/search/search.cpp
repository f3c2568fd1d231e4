// The search engine: candidates from the index, filters, facet counts, one
// page of hits and the links.
#include "search/search.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "search/terms.h"
#include "store/records_accounts.h"
#include "store/search.h"
#include "util/fields.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::search {

const FieldTable<FacetValue>& FacetValue::Fields() {
  // Built on the first call, which C++ guards against concurrent callers, and handed out by
  // reference from then on. The other tables here work the same way.
  static const FieldTable<FacetValue> t{
      {"key", &FacetValue::Key},           {"label", &FacetValue::Label}, {"count", &FacetValue::Count},
      {"selected", &FacetValue::Selected}, {"url", &FacetValue::URL},
  };
  return t;
}

const FieldTable<Facet>& Facet::Fields() {
  // Min and Max are marked raw because they already hold JSON text, made by numberJSON or
  // stringJSON; written as plain strings they would be quoted a second time.
  static const FieldTable<Facet> t{
      {"name", &Facet::Name},
      {"param", &Facet::Param},
      {"label", &Facet::Label},
      {"type", &Facet::Type},
      {"values", &Facet::Values, kOmitEmpty},
      {"min", &Facet::Min, kRaw | kOmitEmpty},
      {"max", &Facet::Max, kRaw | kOmitEmpty},
      {"min_param", &Facet::MinParam, kOmitEmpty},
      {"max_param", &Facet::MaxParam, kOmitEmpty},
      {"selected_min", &Facet::SelectedMin, kOmitEmpty},
      {"selected_max", &Facet::SelectedMax, kOmitEmpty},
      {"clear_url", &Facet::ClearURL, kOmitEmpty},
  };
  return t;
}

const FieldTable<Active>& Active::Fields() {
  static const FieldTable<Active> t{
      {"facet", &Active::Facet}, {"label", &Active::Label}, {"value", &Active::Value}, {"url", &Active::URL}};
  return t;
}

const FieldTable<Hit>& Hit::Fields() {
  static const FieldTable<Hit> t{
      {"title", &Hit::Title},       {"path", &Hit::Path},
      {"url", &Hit::URL},           {"excerpt", &Hit::Excerpt},
      {"description", &Hit::Description}, {"type", &Hit::Type},
      {"collection", &Hit::Collection},   {"lang", &Hit::Lang},
      {"section", &Hit::Section},   {"page_id", &Hit::PageID},
      {"item_id", &Hit::ItemID},    {"item", &Hit::Item, kRaw | kOmitEmpty},
  };
  return t;
}

const FieldTable<Result>& Result::Fields() {
  static const FieldTable<Result> t{
      {"query", &Result::Query},       {"terms", &Result::Terms},       {"too_short", &Result::TooShort},
      {"searched", &Result::Searched}, {"total", &Result::Total},       {"page", &Result::Page},
      {"pages", &Result::Pages},       {"per_page", &Result::PerPage},  {"hits", &Result::Hits},
      {"facets", &Result::Facets},     {"active", &Result::ActiveFilters}, {"clear_url", &Result::ClearURL},
      {"prev_url", &Result::PrevURL},  {"next_url", &Result::NextURL},
  };
  return t;
}

namespace {

constexpr std::string_view kReserved[] = {"q", "page", "limit", "type", "section", "lang", "site", "token"};

bool reserved(std::string_view name) {
  return std::find(std::begin(kReserved), std::end(kReserved), name) != std::end(kReserved);
}

// The whole string has to be the number: "12a", "+12", the empty string and values beyond int64
// give nothing, and the caller keeps its default.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> number(std::string_view s) {
  // std::from_chars takes no leading plus, so one is dropped: "+5" reads as 5. "+-5" and "++5"
  // keep theirs and fail.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::string numberJSON(double d) {
  JSONWriter w;
  w.Double(d);
  return w.Take();
}

std::string stringJSON(std::string_view s) {
  JSONWriter w;
  w.String(s);
  return w.Take();
}

// One chosen restriction. Term facets and the built-in ones fill `values`, any of which may match;
// number and date facets fill `min` and `max`, where an empty end is open.
struct Filter {
  std::string name;
  std::set<std::string, std::less<>> values;
  std::string min, max;
};

struct FieldInfo {
  std::string label, typ;
  int64_t order = 0;
  std::string coll;
};

// The fallback is a static because the function returns a reference, which must stay valid after
// the call.
const std::string& docType(const store::SearchDoc& d) {
  static const std::string page = "page";
  return d.Kind == "item" && !d.Collection.empty() ? d.Collection : page;
}

// The value of a built-in facet of a document.
const std::string& builtinKey(const store::SearchDoc& d, std::string_view name) {
  if (name == "type") return docType(d);
  if (name == "section") return d.Section;
  return d.Lang;
}

// A document that lacks the filtered field fails, so a filter on a collection's field also removes
// plain pages from the hits.
bool matches(const Filter& f, const store::SearchDoc& d) {
  if (f.name == "type" || f.name == "section" || f.name == "lang") return f.values.contains(builtinKey(d, f.name));
  auto it = d.Facets.find(f.name);
  if (it == d.Facets.end()) return false;
  const store::SearchFacet& sf = it->second;
  if (sf.Type == "date") {
    if (sf.Date.empty()) return false;
    // Dates compare as strings, which is right for year-month-day text. Both ends are included: a
    // max of "2024-05-01" still admits that day.
    if (!f.min.empty() && sf.Date < f.min) return false;
    return f.max.empty() || sf.Date <= f.max;
  }
  if (sf.Type == "term") {
    return std::any_of(sf.Values.begin(), sf.Values.end(), [&](const auto& v) { return f.values.contains(v.Key); });
  }
  if (sf.Type == "number" && sf.Num) {
    if (auto mn = number(f.min); mn && *mn > *sf.Num) return false;
    if (auto mx = number(f.max); mx && *mx < *sf.Num) return false;
    return true;
  }
  return false;
}

// Whether d passes every filter but the one named `except`.
bool passes(const std::vector<Filter>& filters, const store::SearchDoc& d, std::string_view except = {}) {
  for (const auto& f : filters) {
    // Leaving out a facet's own filter lets it count its other values: with lang=de chosen, the
    // lang facet still shows how many documents "en" would bring.
    if (f.name != except && !matches(f, d)) return false;
  }
  return true;
}

// The pointer goes into the vector, so it holds as long as no filter is added. Search asks for it
// after the last one is in.
const Filter* filterOf(const std::vector<Filter>& filters, std::string_view name) {
  for (const auto& f : filters) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Largest count first, then by label without regard to case; full ties keep the order first met.
// Labels must be final before this runs, since they break the ties.
void sortValues(std::vector<FacetValue>& v) {
  std::stable_sort(v.begin(), v.end(), [](const FacetValue& a, const FacetValue& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return LowerUTF8(a.Label) < LowerUTF8(b.Label);
  });
}

// Counts per key in the order first met, with the first label of each.
struct Counter {
  std::vector<FacetValue> values;
  // Holds positions in `values`, not pointers, because the vector may move its elements as it
  // grows.
  std::map<std::string, size_t, std::less<>> at;
  void add(const std::string& key, const std::string& label) {
    auto [it, fresh] = at.emplace(key, values.size());
    if (fresh) values.push_back({key, label, 0, false, ""});
    ++values[it->second].Count;
  }
};

class Reader {
 public:
  explicit Reader(const Options& o) : o_(o) {}
  const std::vector<std::string>* values(std::string_view key) const {
    // A key present in Fixed hides the request's values of the same name, even when its fixed list
    // is empty. Other keys still come from the request.
    const Values& from = o_.Fixed && o_.Fixed->contains(key) ? *o_.Fixed : o_.Params;
    auto it = from.find(key);
    return it == from.end() ? nullptr : &it->second;
  }
  std::string text(std::string_view key) const {
    const auto* v = values(key);
    return v == nullptr || v->empty() ? "" : std::string(TrimSpace(v->front()));
  }
  // Trimmed and without duplicates; blank values vanish, so a parameter like "lang=" sets no
  // filter.
  std::set<std::string, std::less<>> set(std::string_view key) const {
    std::set<std::string, std::less<>> out;
    if (const auto* v = values(key)) {
      for (const auto& s : *v) {
        if (auto t = TrimSpace(s); !t.empty()) out.emplace(t);
      }
    }
    return out;
  }

 private:
  const Options& o_;
};

}  // namespace

// Keeps field parameters apart from the others: a field "page" is asked for as "f_page", and a
// field "price_min" as "f_price_min", since "price_min" is the lower bound of a field "price".
std::string FacetParam(std::string_view name) {
  if (reserved(name) || name.ends_with("_min") || name.ends_with("_max")) return "f_" + std::string(name);
  return std::string(name);
}

// "1,5" gives "1.5". "1.234,5" turns into "1.234.5", which is no number, and gives "".
std::string cleanNum(std::string_view s) {
  std::string t(TrimSpace(s));
  std::replace(t.begin(), t.end(), ',', '.');
  return number(t) ? t : "";
}

// Dropping the page number makes each link that changes a filter start at the first page again;
// withPage puts the number back.
Values Options::current() const {
  Values out;
  for (const auto& [k, v] : Params) {
    if (k == "page" || k.starts_with("kr_") || k.starts_with("_")) continue;
    out.emplace(k, v);
  }
  return out;
}

std::string Options::link(const Values* given) const {
  Values v;
  for (const auto& [k, vals] : given != nullptr ? *given : Values{}) {
    std::vector<std::string> kept;
    for (const auto& s : vals) {
      if (!s.empty()) kept.push_back(s);
    }
    if (!kept.empty()) v.emplace(k, std::move(kept));
  }
  auto q = Params.find("q");
  // This is where nullptr and an empty set differ: with Path "/s" and q=a, link(nullptr) gives
  // "/s", while an empty set gives "/s?q=a".
  if (given != nullptr && q != Params.end() && !q->second.empty() && !q->second.front().empty()) {
    auto own = v.find("q");
    if (own == v.end() || own->second.front().empty()) v["q"] = {q->second.front()};
  }
  std::string out = Path;
  char sep = '?';
  for (const auto& [k, vals] : v) {
    for (const auto& s : vals) {
      out += sep;
      sep = '&';
      AppendQueryEscaped(out, k);
      out += '=';
      AppendQueryEscaped(out, s);
    }
  }
  return out;
}

// Removes the value if the request has it, else adds it. With color=red, toggling "red" leaves an
// empty list, which link drops, and toggling "blue" gives color=red&color=blue.
std::string Options::toggle(std::string_view param, std::string_view value) const {
  Values v = current();
  auto& vals = v[std::string(param)];
  const auto before = vals.size();
  std::erase(vals, value);
  if (vals.size() == before) vals.emplace_back(value);
  return link(&v);
}

std::string Options::without(std::initializer_list<std::string_view> params) const {
  Values v = current();
  for (auto p : params) {
    if (auto it = v.find(p); it != v.end()) v.erase(it);
  }
  return link(&v);
}

std::string Options::withPage(int64_t n) const {
  Values v = current();
  // Page 1 gets no parameter, so the first page has the same URL whether reached by paging back or
  // by a filter link.
  if (n > 1) v["page"] = {std::to_string(n)};
  return link(&v);
}

// Fetches the candidates for the query once and does the rest in memory: learns the field facets
// from them, reads the filters, counts each facet under the filters of the others, then cuts one
// page out of the documents that pass all filters. The bodies, needed for the excerpts, are read
// last.
kr::Result<Result> Search(store::Store& st, const Options& o) {
  const Reader in(o);
  Result r;
  r.Query = in.text("q");
  QueryTerms qt = Terms(r.Query);
  r.Terms = std::move(qt.Terms);
  r.TooShort = qt.TooShort;
  // limit=200 gives 50; limit=0, a negative number or text leaves the default of 10.
  if (auto n = decimal(in.text("limit")); n && *n > 0) r.PerPage = std::min(*n, kMaxPerPage);
  if (auto n = decimal(in.text("page")); n && *n > 1) r.Page = *n;
  // A query without a usable term ends here. Going on would use the same expression as no query at
  // all, and so answer a question the visitor did not ask.
  if (r.Terms.empty() && !r.Query.empty()) {
    r.ClearURL = o.link(nullptr);
    return r;
  }
  const std::string expr = MatchExpr(r.Terms);
  auto found = store::SearchMatch(st, o.SiteID, expr, kCandidateLimit);
  if (!found) return Fail(found.error());
  const std::vector<store::SearchDoc>& cands = *found;

  // Field facets: what the first candidate carrying each name says of it.
  std::map<std::string, FieldInfo, std::less<>> info;
  std::vector<std::string> names;
  for (const auto& d : cands) {
    for (const auto& [name, f] : d.Facets) {
      if (info.emplace(name, FieldInfo{f.Label, f.Type, f.Order, d.Collection}).second) names.push_back(name);
    }
  }
  // Groups the facets by collection and, within one, by the position of the field. The sort is
  // stable, so ties keep the order in which the candidates brought them.
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const FieldInfo &x = info.at(a), &y = info.at(b);
    if (x.coll != y.coll) return x.coll < y.coll;
    return x.order < y.order;
  });

  std::vector<Filter> filters;
  // All filters must be known before the first facet is counted, because each count applies the
  // filters of the other facets.
  for (std::string_view b : {"type", "section", "lang"}) {
    if (auto s = in.set(b); !s.empty()) filters.push_back({std::string(b), std::move(s), "", ""});
  }
  // Filters are looked up by the names the candidates carry, so a parameter that names none of
  // their fields has no effect here.
  for (const auto& name : names) {
    const FieldInfo& fi = info.at(name);
    const std::string p = FacetParam(name);
    if (fi.typ == "term") {
      if (auto s = in.set(p); !s.empty()) filters.push_back({name, std::move(s), "", ""});
      continue;
    }
    std::string mn = in.text(p + "_min"), mx = in.text(p + "_max");
    if (fi.typ == "number") {
      // Text that is no number becomes empty here and leaves that end open; with both ends empty
      // no filter is made.
      mn = cleanNum(mn);
      mx = cleanNum(mx);
    }
    if (!mn.empty() || !mx.empty()) filters.push_back({name, {}, std::move(mn), std::move(mx)});
  }
  r.Searched = !expr.empty() || !filters.empty();

  // Built-in facets.
  for (std::string_view name : {"type", "section", "lang"}) {
    Counter c;
    for (const auto& d : cands) {
      const std::string& key = builtinKey(d, name);
      if (key.empty() || !passes(filters, d, name)) continue;
      c.add(key, key);
    }
    const Filter* own = filterOf(filters, name);
    // A facet with a single value offers no choice and is left out, unless it is filtered: then it
    // has to stay so that the filter can be taken back.
    if (c.values.size() < 2 && own == nullptr) continue;
    Facet f{std::string(name), std::string(name), std::string(name), "term", {}, "", "", "", "", "", "", ""};
    for (auto& v : c.values) {
      std::string label;
      if (name == "type") {
        auto it = o.CollectionName.find(v.Key);
        label = v.Key == "page" ? o.PagesLabel : it != o.CollectionName.end() && !it->second.empty() ? it->second : v.Key;
      } else if (name == "section") {
        auto it = o.SectionTitle.find(v.Key);
        label = it != o.SectionTitle.end() && !it->second.empty() ? it->second : v.Key;
      } else {
        label = o.LangName ? o.LangName(v.Key) : "";
        if (label.empty()) label = v.Key;
      }
      v.Label = std::move(label);
      v.Selected = own != nullptr && own->values.contains(v.Key);
      v.URL = o.toggle(name, v.Key);
    }
    sortValues(c.values);
    f.Values = std::move(c.values);
    r.Facets.push_back(std::move(f));
  }

  // Field facets.
  for (const auto& name : names) {
    const FieldInfo& fi = info.at(name);
    const Filter* own = filterOf(filters, name);
    Facet f{name, FacetParam(name), fi.label, fi.typ, {}, "", "", "", "", "", "", ""};
    if (fi.typ == "term") {
      Counter c;
      for (const auto& d : cands) {
        auto it = d.Facets.find(name);
        if (it == d.Facets.end() || !passes(filters, d, name)) continue;
        for (const auto& v : it->second.Values) c.add(v.Key, v.Label);
      }
      // A chosen value that no remaining document carries is added with a count of 0, labelled by
      // its key. Without it the visitor would have no link to unselect it.
      if (own != nullptr) {
        for (const auto& k : own->values) {
          if (!c.at.contains(k)) {
            c.at.emplace(k, c.values.size());
            c.values.push_back({k, k, 0, true, ""});
          }
        }
      }
      if (c.values.empty()) continue;
      for (auto& v : c.values) {
        v.Selected = own != nullptr && own->values.contains(v.Key);
        v.URL = o.toggle(f.Param, v.Key);
      }
      sortValues(c.values);
      f.Values = std::move(c.values);
      r.Facets.push_back(std::move(f));
      continue;
    }
    // The range spans the documents that pass the other filters, so choosing a minimum does not
    // shrink the range on offer.
    std::optional<double> lo, hi;
    std::string dlo, dhi;
    for (const auto& d : cands) {
      auto it = d.Facets.find(name);
      if (it == d.Facets.end() || !passes(filters, d, name)) continue;
      const store::SearchFacet& sf = it->second;
      if (fi.typ == "number" && sf.Num) {
        lo = lo ? std::min(*lo, *sf.Num) : *sf.Num;
        hi = hi ? std::max(*hi, *sf.Num) : *sf.Num;
      } else if (fi.typ == "date" && !sf.Date.empty()) {
        if (dlo.empty() || sf.Date < dlo) dlo = sf.Date;
        if (dhi.empty() || sf.Date > dhi) dhi = sf.Date;
      }
    }
    const bool found = fi.typ == "number" ? lo.has_value() : !dlo.empty();
    if (!found && own == nullptr) continue;
    if (fi.typ == "number" && lo) {
      f.Min = numberJSON(*lo);
      f.Max = numberJSON(*hi);
    } else if (!dlo.empty()) {
      f.Min = stringJSON(dlo);
      f.Max = stringJSON(dhi);
    }
    f.MinParam = f.Param + "_min";
    f.MaxParam = f.Param + "_max";
    if (own != nullptr) {
      f.SelectedMin = own->min;
      f.SelectedMax = own->max;
      f.ClearURL = o.without({f.MinParam, f.MaxParam});
    }
    r.Facets.push_back(std::move(f));
  }

  // Active filters: term values only when the request itself chose them.
  for (const auto& f : r.Facets) {
    if (f.Type == "term") {
      auto p = o.Params.find(f.Param);
      if (p == o.Params.end() || p->second.empty()) continue;
      for (const auto& v : f.Values) {
        if (v.Selected) r.ActiveFilters.push_back({f.Name, f.Label, v.Label, v.URL});
      }
    } else if (!f.ClearURL.empty()) {
      // With one end open the trimmed text keeps the dash: "10 –" for a minimum alone, "– 20" for
      // a maximum.
      std::string value(TrimSpace(f.SelectedMin + " \u2013 " + f.SelectedMax));
      r.ActiveFilters.push_back({f.Name, f.Label, std::move(value), f.ClearURL});
    }
  }
  // An empty set, not nullptr, so this link drops the filters but keeps the query.
  const Values none;
  r.ClearURL = o.link(&none);
  // Without words or filters the facets are still returned, as a starting point for browsing, but
  // no hits.
  if (!r.Searched) return r;

  // Pointers into the candidates, which stay unchanged until the return. Total therefore counts
  // matches among the fetched candidates, not in the whole index.
  std::vector<const store::SearchDoc*> hits;
  for (const auto& d : cands) {
    if (passes(filters, d)) hits.push_back(&d);
  }
  r.Total = static_cast<int64_t>(hits.size());
  // Rounds up: 23 hits at 10 per page give (23 + 9) / 10 = 3 pages. A request for page 9 then
  // becomes page 3, which holds hits 20 to 22, counted from 0.
  r.Pages = (r.Total + r.PerPage - 1) / r.PerPage;
  if (r.Pages > 0 && r.Page > r.Pages) r.Page = r.Pages;
  if (r.Page > 1) r.PrevURL = o.withPage(r.Page - 1);
  if (r.Page < r.Pages) r.NextURL = o.withPage(r.Page + 1);
  // Without hits the page may stay as large as asked: no product then.
  const int64_t from = r.Total == 0 ? 0 : (r.Page - 1) * r.PerPage;
  const int64_t to = std::min(r.Total, from + r.PerPage);
  // Bodies can be large, so they are read for the hits of this page alone.
  std::vector<int64_t> ids;
  for (int64_t i = from; i < to; ++i) ids.push_back(hits[static_cast<size_t>(i)]->ID);
  auto bodies = store::SearchBodies(st, ids);
  if (!bodies) return Fail(bodies.error());
  for (int64_t i = from; i < to; ++i) {
    const store::SearchDoc& d = *hits[static_cast<size_t>(i)];
    auto b = bodies->find(d.ID);
    Hit h;
    h.Title = d.Title;
    h.Path = d.Path;
    h.URL = d.Path;
    h.Description = d.Description;
    // A document whose body was not returned gets an empty one, and Excerpt works from the
    // description passed with it.
    h.Excerpt = Excerpt(b == bodies->end() ? std::string_view() : std::string_view(b->second), r.Terms, d.Description);
    h.Type = docType(d);
    h.Collection = d.Collection;
    h.Lang = d.Lang;
    h.Section = d.Section;
    h.PageID = d.PageID;
    h.ItemID = d.ItemID;
    r.Hits.push_back(std::move(h));
  }
  return r;
}

}  // namespace kr::search
