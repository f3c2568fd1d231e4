// The body of an entry create or update, as the entry routes, the batch
// endpoint and scheduled publishing hand it to the entry apply operations
// (items_apply.h), with its publication schedule.
//
// A plain value; its functions are pure and run on any thread. Failures are
// coded errors answered 400: common.invalidJSON for a body that is no entry
// body, schedule.unpublishBeforePublish for a schedule that ends before it
// starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/body.h"
#include "apierr/error.h"
#include "store/records_library.h"
#include "util/json_tree.h"

namespace kr::collections {

// The body of an entry create or update; absent members are not given.
struct ItemInput {
  std::optional<JSONObject> Data;
  std::optional<bool> Published;
  std::optional<int64_t> PublishAt;
  std::optional<int64_t> UnpublishAt;

  // The body decoded from its one parse; 400 common.invalidJSON when it is
  // no object or a member has the wrong type. The optimistic-lock base is
  // the body's own (Body::BaseUpdatedAt).
  static Result<ItemInput> From(const api::Body& body);
  // The same for one parsed value (an element of a bulk create).
  static Result<ItemInput> FromJSON(const JSONValue& v);
  // Copies the given schedule onto `it` (the state before the request),
  // applies the manual switch rule and the store's schedule normalisation
  // at `now`; 400 schedule.unpublishBeforePublish.
  Result<void> applySchedule(store::Item& it, int64_t now) const;
};

}  // namespace kr::collections
