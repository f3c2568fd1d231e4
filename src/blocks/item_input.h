// The body of an entry create or update, as the entry routes, the batch
// endpoint and scheduled publishing hand it to the entry apply operations,
// with its publication schedule; and the singleton guard of creates.
//
// ItemInput is a plain value and its functions are pure; singletonFreeErr
// reads through the store it is given (the transaction's inside a write).
// Any thread. Failures are coded errors: common.invalidJSON for a body that
// is no entry body, schedule.unpublishBeforePublish (both 400),
// item.singletonHasItem (409); store failures unchanged.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "apierr/error.h"
#include "store/records_library.h"
#include "store/store_fwd.h"

namespace kr::blocks {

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
