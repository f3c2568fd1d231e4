// The entry validator of collections: every entry value that reaches the
// store passes cleanItemData, and block parameters are cleaned as one-field
// entries through it. Also the parsers of entry ids (refID, refIDs), colour
// normalisation, the entry input record with its publication schedule, and
// the singleton guard.
//
// All functions but singletonFreeErr are pure; singletonFreeErr reads through
// the store it is given (the transaction's inside a write). Any thread.
// Failures are coded errors (item.*, block.fieldInvalid) naming the field's
// label; the entry routes answer them with 400.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "store/records_library.h"
#include "store/store_fwd.h"

namespace kr::blocks {

// A positive whole JSON number, or a text that trimmed is a positive base-10
// 64-bit integer.
std::optional<int64_t> refID(const boost::json::value& v);
// An array of refIDs or a text of them split at commas, semicolons and
// spaces; repeats dropped, first order kept; the ids as JSON numbers.
std::optional<boost::json::array> refIDs(const boost::json::value& v);

// The key of a form or booking: at most 60 bytes of [a-z0-9] groups joined by
// single hyphens.
bool validFormKey(std::string_view key);
// "#rgb" or "#rrggbb" (trimmed) as lower-case "#rrggbb".
std::optional<std::string> normColor(std::string_view s);

struct ColorOptions {
  std::vector<std::string> Clean;  // normalised, blanks and repeats dropped
  std::string Bad;                 // the first entry that is no colour, as sent
  bool OK = true;
};
ColorOptions cleanColorOptions(const std::vector<std::string>& options);

// A JSON value in its plain text form: texts as they are, true/false,
// numbers in the shortest form (exponent form below 1e-4 and from 1e6 on).
std::string plainText(const boost::json::value& v);

// A new data object with exactly one member per field of `c`, each value
// checked and converted by the field's type; `data` may be null. The first
// failing field, in field order, ends the check.
Result<boost::json::object> cleanItemData(const store::Collection& c, const boost::json::object* data);

// The body of an entry create or update; absent members are not given.
struct ItemInput {
  std::optional<boost::json::object> Data;
  std::optional<bool> Published;
  std::optional<int64_t> PublishAt;
  std::optional<int64_t> UnpublishAt;

  // The body decoded, the only parse of it; 400 common.invalidJSON when it
  // is no JSON (the reason as every body reader gives it), no object or a
  // member has the wrong type. `base`, when given, gets the optimistic-lock
  // base: the last base_updated_at in any letter case, 0 when it is absent
  // or no 64-bit integer.
  static Result<ItemInput> Parse(std::string_view body, int64_t* base = nullptr);
  // The same for one parsed value (an element of a bulk create).
  static Result<ItemInput> FromJSON(const boost::json::value& v);
  // Copies the given schedule onto `it` (the state before the request),
  // applies the manual switch rule and the store's schedule normalisation
  // at `now`; 400 schedule.unpublishBeforePublish.
  Result<void> applySchedule(store::Item& it, int64_t now) const;
};

// 409 item.singletonHasItem when a singleton collection would hold two
// entries after adding `adding`; store failures unchanged.
Result<void> singletonFreeErr(store::Store& st, const store::Collection& c, int64_t adding);

}  // namespace kr::blocks
