// Entry facets: date, number, select, boolean and reference fields.
#include "search/internal/facets.h"

#include <boost/json.hpp>

#include <cmath>

#include "delivery/feeds.h"
#include "store/languages.h"
#include "util/strings.h"

namespace kr::search {

namespace json = boost::json;

namespace {

// A value as text: a string as it is, anything else in its JSON form.
std::string plainText(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::serialize(v);
}

// An empty string counts as absent, as null does, while false and 0 are values: a boolean field
// set to false still gives a facet.
bool absent(const json::value* v) {
  return v == nullptr || v->is_null() || (v->is_string() && v->get_string().empty());
}

// Data that does not parse or is no object reads as an empty object, so itemFacets finds no fields
// in it and RefLabels falls back to the entry's id.
json::object dataOf(const store::Item& it) {
  boost::system::error_code ec;
  json::value v = json::parse(it.Data, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.get_object());
}

// The text field that names an entry: the first of the usual title names,
// else the first text field.
const store::Field* titleField(const store::Collection& c) {
  // The names are the outer loop, so their order beats the order of the fields: a collection with
  // "title" before "name" is named by "name".
  for (const char* name : {"name", "titel", "title", "label", "bezeichnung"}) {
    for (const auto& f : c.Fields) {
      if (f.Type == "text" && f.Name == name) return &f;
    }
  }
  for (const auto& f : c.Fields) {
    if (f.Type == "text") return &f;
  }
  return nullptr;
}

}  // namespace

// byID_ points into the caller's vector, which must outlive this object and must not be resized
// meanwhile.
RefLabels::RefLabels(store::Store& st, const std::vector<store::Collection>& collections) : st_(st) {
  for (const auto& c : collections) byID_[c.ID] = &c;
}

std::optional<store::SearchValue> RefLabels::get(int64_t id) {
  auto at = cache_.find(id);
  if (at == cache_.end()) {
    // A missing or unpublished entry is cached too, with its key left empty: otherwise each
    // further reference to it would read the store again.
    store::SearchValue v;
    auto it = store::GetItemByID(st_, id);
    if (it && it->Published) {
      json::object data = dataOf(*it);
      const json::value* slug = data.if_contains("slug");
      v.Key = slug && slug->is_string() && !slug->get_string().empty() ? std::string(slug->get_string())
                                                                      : std::to_string(id);
      // The key stands in as the label until a title field with some text replaces it.
      v.Label = v.Key;
      auto c = byID_.find(it->CollectionID);
      if (const store::Field* tf = c == byID_.end() ? nullptr : titleField(*c->second)) {
        if (const json::value* t = data.if_contains(tf->Name); t && !t->is_null()) {
          std::string text(TrimSpace(plainText(*t)));
          if (!text.empty()) v.Label = std::move(text);
        }
      }
    }
    at = cache_.emplace(id, std::move(v)).first;
  }
  if (at->second.Key.empty()) return std::nullopt;
  return at->second;
}

// Takes one value or an array of them, keeping order and duplicates. 3.7 gives 3, while 0.5 fails
// the test for at least 1 and is dropped.
std::vector<int64_t> facetRefIDs(const json::value& v) {
  std::vector<int64_t> out;
  auto add = [&](const json::value& e) {
    auto f = delivery::toFloat(e);
    // Past int64's range the id cannot name an entry.
    if (f && *f >= 1 && *f < 9.2e18) out.push_back(static_cast<int64_t>(std::trunc(*f)));
  };
  if (v.is_array()) {
    for (const auto& e : v.get_array()) add(e);
  } else {
    add(v);
  }
  return out;
}

std::map<std::string, store::SearchFacet> itemFacets(const store::Collection& c, const store::Item& it,
                                                     RefLabels& refs) {
  std::map<std::string, store::SearchFacet> out;
  const json::object data = dataOf(it);
  for (size_t i = 0; i < c.Fields.size(); ++i) {
    const store::Field& f = c.Fields[i];
    const json::value* v = data.if_contains(f.Name);
    if (f.NoFacet || absent(v)) continue;
    store::SearchFacet sf;
    sf.Label = f.Label.empty() ? f.Name : f.Label;
    // The position among the collection's fields, by which Search later orders the facets of one
    // collection.
    sf.Order = static_cast<int64_t>(i);
    if (f.Type == "date") {
      std::string text = plainText(*v);
      // The first 10 bytes are the day: "2024-05-01T08:30" gives "2024-05-01", which Search can
      // compare as a string. A shorter text gives no facet.
      if (text.size() < 10) continue;
      sf.Type = "date";
      sf.Date = text.substr(0, 10);
    } else if (f.Type == "number") {
      auto n = delivery::toFloat(*v);
      if (!n || !std::isfinite(*n)) continue;
      sf.Type = "number";
      sf.Num = *n;
    } else if (f.Type == "select") {
      std::string text(TrimSpace(plainText(*v)));
      sf.Type = "term";
      sf.Values.push_back({text, text});
    } else if (f.Type == "boolean") {
      const std::string key = v->is_bool() && v->get_bool() ? "true" : "false";
      sf.Type = "term";
      sf.Values.push_back({key, key});
    } else if (f.IsReference()) {
      sf.Type = "term";
      for (int64_t id : facetRefIDs(*v)) {
        if (auto ref = refs.get(id)) sf.Values.push_back(std::move(*ref));
      }
      if (sf.Values.empty()) continue;
    } else {
      continue;
    }
    out.emplace(f.Name, std::move(sf));
  }
  return out;
}

}  // namespace kr::search
