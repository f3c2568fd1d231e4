// The site search engine: one search over the index of one website, with
// filters by type, section, language and the facets of collection entries,
// facet counts, one page of hits with excerpts, and every navigation link
// as a relative URL. Pure logic over the store's search operations: no
// HTTP, no rendering, no writes.
//
// Thread-safety: Search keeps no state and may run on any number of threads.
// Failures: only the store's, returned unchanged (never a partial result).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "util/fields_fwd.h"

namespace kr::store {
class Store;
}

namespace kr::search {

// Query parameters: name -> values in the order given.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

inline constexpr int64_t kCandidateLimit = 2000;
inline constexpr int64_t kPerPage = 10;
inline constexpr int64_t kMaxPerPage = 50;

struct Options {
  int64_t SiteID = 0;
  std::string Path;               // the page every link points to; may be empty
  Values Params;                  // the request's query parameters
  std::optional<Values> Fixed;    // fixed by a template; absent for the API
  std::map<std::string, std::string> SectionTitle;
  std::map<std::string, std::string> CollectionName;
  std::function<std::string(std::string_view)> LangName;  // may be empty
  std::string PagesLabel;

  // The links: the request's parameters without page, kr_* and _* keys.
  Values current() const;
  // `v` without empty values; when a set is given (not nullptr) and lacks
  // q, the request's q is added.
  std::string link(const Values* v) const;
  std::string toggle(std::string_view param, std::string_view value) const;
  std::string without(std::initializer_list<std::string_view> params) const;
  std::string withPage(int64_t n) const;
};

struct FacetValue {
  std::string Key, Label;
  int64_t Count = 0;
  bool Selected = false;
  std::string URL;
  static const FieldTable<FacetValue>& Fields();
};

struct Facet {
  std::string Name, Param, Label, Type;
  std::vector<FacetValue> Values;
  std::string Min, Max;  // JSON: numbers for number facets, strings for dates
  std::string MinParam, MaxParam, SelectedMin, SelectedMax, ClearURL;
  static const FieldTable<Facet>& Fields();
};

struct Active {
  std::string Facet, Label, Value, URL;
  static const FieldTable<Active>& Fields();
};

struct Hit {
  std::string Title, Path, URL, Excerpt, Description, Type, Collection, Lang, Section;
  int64_t PageID = 0, ItemID = 0;
  std::string Item;  // JSON object, filled by the API only
  static const FieldTable<Hit>& Fields();
};

struct Result {
  std::string Query;
  std::vector<std::string> Terms;
  bool TooShort = false;
  bool Searched = false;
  int64_t Total = 0;
  int64_t Page = 1;
  int64_t Pages = 0;
  int64_t PerPage = kPerPage;
  std::vector<Hit> Hits;
  std::vector<Facet> Facets;
  std::vector<Active> ActiveFilters;
  std::string ClearURL, PrevURL, NextURL;
  static const FieldTable<Result>& Fields();
};

// "f_" + name when the name is reserved or ends in _min or _max.
std::string FacetParam(std::string_view name);
// Trimmed, "," read as "."; "" when it is not a finite number.
std::string cleanNum(std::string_view s);

kr::Result<Result> Search(store::Store& st, const Options& o);

}  // namespace kr::search
