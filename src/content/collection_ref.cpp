/*
 * Finds a collection by one text that may be its id or its slug, for callers that want a Result
 * and for handlers that want the error already answered.
 */
#include "content/collection_ref.h"

#include <charconv>

#include "http/http.h"
#include "api/errors.h"
#include "store/collections.h"

namespace kr::content {

Result<store::Collection> collectionRef(store::Store& st, std::string_view ref) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), id);
  // The whole text must parse: "12" is an id, while "12a" or a number beyond int64 is looked up as
  // a slug.
  if (!ref.empty() && ec == std::errc() && end == ref.data() + ref.size()) return store::GetCollection(st, id);
  return store::GetCollectionBySlug(st, ref);
}

std::optional<store::Collection> collectionByRef(http::ResponseWriter& w, const http::Request& r, store::Store& st) {
  auto c = collectionRef(st, r.PathValue("ref"));
  if (!c) {
    api::storeErr(w, c.error());
    return std::nullopt;
  }
  return std::move(*c);
}

}  // namespace kr::content
