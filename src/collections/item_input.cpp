// The entry input: its one decode and its publication schedule.
#include "collections/item_input.h"
#include "api/errors.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cmath>

#include "store/batchlog.h"
#include "util/json_reader.h"
#include "util/strings.h"

namespace kr::collections {

namespace json = boost::json;

Result<ItemInput> ItemInput::Parse(std::string_view body, int64_t* base) {
  // As deep as any request body may nest, blank as the body reader takes
  // it, and the parser's own reason when the text is no JSON.
  if (std::all_of(body.begin(), body.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }))
    return Fail(api::invalidJSON(Error::Plain("unexpected end of JSON input")));
  boost::system::error_code ec;
  json::parse_options opt;
  opt.max_depth = kMaxJSONDepth;
  json::value v = json::parse(body, ec, {}, opt);
  if (ec) return Fail(api::invalidJSON(Error::Plain(ec.message())));
  if (base != nullptr) {
    *base = 0;
    if (const json::object* o = v.if_object())
      for (const auto& kv : *o)
        if (EqualFoldASCII(std::string_view(kv.key()), "base_updated_at")) *base = kv.value().is_int64() ? kv.value().get_int64() : 0;
  }
  return FromJSON(v);
}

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
  const bool oldPub = it.Published;
  const int64_t oldAt = it.PublishAt, oldUn = it.UnpublishAt;
  if (Published) it.Published = *Published;
  if (PublishAt) it.PublishAt = *PublishAt;
  if (UnpublishAt) it.UnpublishAt = *UnpublishAt;
  if (!oldPub && it.Published && it.PublishAt == oldAt) it.PublishAt = 0;
  if (oldPub && !it.Published && it.UnpublishAt == oldUn) it.UnpublishAt = 0;
  if (auto r = store::NormalizeSchedule(it.Published, it.PublishAt, it.UnpublishAt, now); !r)
    return Fail(r.error());
  return Ok();
}

}  // namespace kr::collections
