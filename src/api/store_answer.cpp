// Store failures and access decisions written as HTTP answers.
#include "api/store_answer.h"

#include <string>

#include "access/answer.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "store/errors.h"
#include "util/log.h"

namespace kr::api {

void storeErr(http::ResponseWriter& w, const Error& e) {
  // Is looks through the cause chain, so a store error that was wrapped on its way up still
  // matches here.
  if (e.Is(store::ErrNotFound)) return http::writeCode(w, 404, "common.notFound", "not found");
  if (e.Is(store::ErrSlugTaken)) return http::writeError(w, 409, e);
  if (e.Is(store::ErrPageCycle) || e.Is(store::ErrRootPage)) return http::writeError(w, 400, e);
  // This case is recognised by its text, not by identity: a wrapper made with Wrap keeps the text
  // and still matches, one with a new text falls through to the 500.
  if (e.Message().find("UNIQUE constraint failed") != std::string::npos)
    return http::writeCode(w, 409, "common.nameOrSlugTaken", "name or slug already exists");
  kr::log::Printf("internal error: {}", e);
  http::writeCode(w, 500, "common.internalError", "internal error");
}

void writeAnswer(http::ResponseWriter& w, const access::Answer& a) {
  // Headers come first because every branch below writes out the answer. StoreFailure without an
  // Err is ignored and goes by Status.
  for (const auto& [k, v] : a.Headers) w.Header().Add(k, v);
  if (a.StoreFailure && a.Err) return storeErr(w, *a.Err);
  if (a.Err) return http::writeError(w, a.Status, *a.Err);
  if (a.Status == 204) return w.WriteHeader(204);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(a.Status);
  w.Write(a.Body + "\n");
}

}  // namespace kr::api
