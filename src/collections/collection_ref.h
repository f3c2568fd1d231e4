// How a route names a collection: the wildcard `{ref}` is a collection id
// or a slug.
//
// Stateless; any request thread.
#pragma once

#include <optional>
#include <string_view>

#include "apierr/error.h"
#include "store/records_library.h"
#include "store/store_fwd.h"

namespace kr::http {
class Request;
class ResponseWriter;
}  // namespace kr::http

namespace kr::collections {

// The collection a reference names: a base-10 64-bit integer is an id, any
// other text (not trimmed) a slug; the store's not-found error otherwise.
Result<store::Collection> collectionRef(store::Store& st, std::string_view ref);
// collectionRef of the route wildcard `ref`; on failure the store error has
// been answered (404 common.notFound for an unknown reference).
std::optional<store::Collection> collectionByRef(http::ResponseWriter& w, const http::Request& r, store::Store& st);

}  // namespace kr::collections
