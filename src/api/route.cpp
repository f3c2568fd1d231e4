// The answer of a route whose family is not built yet.
#include "api/route.h"

#include "http/http.h"
#include "http/json_answer.h"

namespace kr::api {

void notImplemented(http::ResponseWriter& w, http::Request&) {
  http::writeCode(w, 501, "common.notImplemented", "not implemented yet");
}

}  // namespace kr::api
