// The canonical JSON writer: compact text in which object members follow in
// ascending byte order of their keys at every level (of a repeated key the
// last one counts) and arrays keep their order, so that equal values are
// equal bytes. Block trees, stored library texts, CSV cells and request
// hashes are written by it; the form picks what differs between them.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "apierr/text.h"
#include "util/json_reader.h"

namespace boost::json {
class value;
}

namespace kr {

struct JSONLit;

struct CanonicalForm {
  CanonicalForm(JSONEscape strings = JSONEscape::HTML, bool numbersAsDouble = false, std::string_view skipKey = {})
      : Strings(strings), NumbersAsDouble(numbersAsDouble), SkipKey(skipKey) {}
  JSONEscape Strings;
  // Every number as the double it reads as (block trees hold doubles), not
  // integers as integers. A literal tree always writes its literals.
  bool NumbersAsDouble;
  // A top-level member left out (a request's idempotency key).
  std::string_view SkipKey;
};

void AppendCanonicalJSON(std::string& out, const JSONView& v, const CanonicalForm& form = {});
void AppendCanonicalJSON(std::string& out, const boost::json::value& v, const CanonicalForm& form = {});
void AppendCanonicalJSON(std::string& out, const JSONLit& v, const CanonicalForm& form = {});

template <class V>
std::string CanonicalJSONText(const V& v, const CanonicalForm& form = {}) {
  std::string out;
  AppendCanonicalJSON(out, v, form);
  return out;
}

}  // namespace kr
