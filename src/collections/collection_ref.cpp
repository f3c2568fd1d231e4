/*
 * Turns the text that names a collection into the stored row, by id when the whole text is a
 * number and by slug otherwise; a wrapper for route handlers answers a failed lookup itself.
 */
#include "collections/collection_ref.h"

#include <charconv>

#include "http/http.h"
#include "api/errors.h"
#include "store/collections.h"

namespace kr::collections {

Result<store::Collection> collectionRef(store::Store& st, std::string_view ref) {
  // from_chars takes "-7" but not "+7"; a sign must still lead to a digit.
  std::string_view digits = ref;
  if (digits.starts_with('+') && digits.size() > 1 && digits[1] >= '0' && digits[1] <= '9') digits.remove_prefix(1);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The number must use up the whole text: "12ab" stops at 'a' and is looked up as a slug, as is a
  // number that overflows 64 bits.
  if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return store::GetCollection(st, id);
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

}  // namespace kr::collections
