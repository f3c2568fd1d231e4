// The answer of a route whose family is not built yet, and the writer of
// every JSON handler's answer.
#include "api/route.h"

#include "apierr/common.h"

#include "api/errors.h"
#include "http/http.h"
#include "http/reply.h"

namespace kr::api {


void notImplemented(http::ResponseWriter& w, http::Request&) { storeErr(w, Error::Of(CommonNotImplemented())); }

void writeReply(http::ResponseWriter& w, const Result<http::Reply>& reply) {
  if (!reply) return storeErr(w, reply.error());
  for (const auto& [k, v] : reply->Headers) w.Header().Add(k, v);
  if (reply->Body.empty()) return w.WriteHeader(reply->Status);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(reply->Status);
  w.Write(reply->Body + "\n");
}

}  // namespace kr::api
