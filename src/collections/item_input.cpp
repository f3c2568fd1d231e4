// The entry input: its one decode and its publication schedule.
#include "collections/item_input.h"
#include "api/errors.h"

#include <cmath>

#include "store/batchlog.h"
#include "util/json_exact.h"
#include "util/strings.h"

namespace kr::collections {

namespace json = boost::json;

Result<ItemInput> ItemInput::From(const api::Body& body) { return FromJSON(BoostValue(body.Root())); }

// Null counts as absent and unknown members are skipped. Names are matched in lower case, so
// "Data" and "data" both fill Data and the later one wins.
Result<ItemInput> ItemInput::FromJSON(const json::value& v) {
  auto bad = [](std::string what) { return api::invalidJSON(Error::Plain(std::move(what))); };
  if (!v.is_object()) return Fail(bad("expected an object"));
  ItemInput in;
  for (const auto& kv : v.get_object()) {
    std::string key = LowerASCII(std::string_view(kv.key()));
    const json::value& m = kv.value();
    if (key == "data") {
      if (m.is_null()) continue;
      if (!m.is_object()) return Fail(bad("data must be an object"));
      in.Data = m.get_object();
    } else if (key == "published") {
      if (m.is_null()) continue;
      if (!m.is_bool()) return Fail(bad("published must be a boolean"));
      in.Published = m.get_bool();
    } else if (key == "publish_at" || key == "unpublish_at") {
      if (m.is_null()) continue;
      std::optional<int64_t> n;
      // A double passes only when it is whole: 3.0 gives 3, 1.5 is refused. The 9e18 bound keeps
      // the cast within int64_t, whose maximum is about 9.22e18.
      if (m.is_int64()) n = m.get_int64();
      else if (m.is_double() && m.get_double() == std::floor(m.get_double()) && std::fabs(m.get_double()) < 9e18)
        n = int64_t(m.get_double());
      if (!n) return Fail(bad(key + " must be a whole number"));
      (key == "publish_at" ? in.PublishAt : in.UnpublishAt) = n;
    }
  }
  return in;
}

Result<void> ItemInput::applySchedule(store::Item& it, int64_t now) const {
  // The old state must be saved before the input is copied in, since the switch rule below
  // compares the two.
  const bool oldPub = it.Published;
  const int64_t oldAt = it.PublishAt, oldUn = it.UnpublishAt;
  if (Published) it.Published = *Published;
  if (PublishAt) it.PublishAt = *PublishAt;
  if (UnpublishAt) it.UnpublishAt = *UnpublishAt;
  // Publishing a draft by hand drops its stored start time unless the request changes it: a draft
  // with publish_at 500 and only published true given ends with 0. Sending 500 again counts as
  // unchanged. The next line does the same for unpublish_at.
  if (!oldPub && it.Published && it.PublishAt == oldAt) it.PublishAt = 0;
  if (oldPub && !it.Published && it.UnpublishAt == oldUn) it.UnpublishAt = 0;
  if (auto r = store::NormalizeSchedule(it.Published, it.PublishAt, it.UnpublishAt, now); !r)
    return Fail(r.error());
  return Ok();
}

}  // namespace kr::collections
