// Answers that know the data store's error catalogue: storeErr maps a store
// failure to its status, and writeAnswer writes out an access decision
// (which may carry a store failure). They sit above the HTTP platform, which
// knows nothing of the store.
//
// Both have written the whole answer when they return. Stateless; any
// request thread.
#pragma once

#include "apierr/error.h"

namespace kr::http {
class ResponseWriter;
}
namespace kr::access {
struct Answer;
}

namespace kr::api {

// Answers a data-store failure: 404 not found, 409 for a taken slug or any
// unique-constraint violation, 400 for page cycles and root pages; anything
// else is logged and answered 500 without its text.
void storeErr(http::ResponseWriter& w, const Error& e);

// Writes an access decision: its headers, then its error (a store failure
// through storeErr), its JSON body or an empty 204.
void writeAnswer(http::ResponseWriter& w, const access::Answer& a);

}  // namespace kr::api
