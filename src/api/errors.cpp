// The one mapping of errors to answers, and the errors that carry their own.
#include "api/errors.h"
#include "api/body.h"

#include <string>

#include "access/answer.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "store/db.h"
#include "store/errors.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace kr::api {

namespace {

// The mark of a render failure.
char renderTag;

const ErrorCode kConflict{"api", "common.conflict", "changed by someone else since it was loaded", Kind::Conflict};
const ErrorCode kInvalidJSON{"api", "common.invalidJSON", "invalid JSON", Kind::Invalid};

std::string bodyOf(const Error& e) {
  if (const std::string* own = e.OwnBody()) return *own;
  return http::errorJSON(e);
}

std::string codeBody(std::string_view code, std::string_view msg) {
  JSONWriter jw;
  jw.BeginObject().Key("code").String(code).Key("error").String(msg).EndObject();  // keys sorted, as every error body
  return jw.Take();
}

}  // namespace

const ErrorCode kMultipartFileExpected{"api", "upload.multipartFileExpected",
                                       "multipart/form-data with field \xE2\x80\x9C" "file\xE2\x80\x9D expected",
                                       Kind::Invalid};
const ErrorCode kFileFieldMissing{"api", "upload.noFile", "field \xE2\x80\x9C" "file\xE2\x80\x9D missing", Kind::Invalid};
const ErrorCode kLangInvalid{"api", "translation.langInvalid", "invalid language code", Kind::Invalid};
const ErrorCode kLangTaken{"api", "translation.langTaken", "the translation group already has a member in the language",
                           Kind::Conflict};

std::string conflictJSON(int64_t current) {
  JSONWriter jw;
  jw.BeginObject()
      .Key("code").String("common.conflict")
      .Key("conflict").Bool(true)
      .Key("error").String("changed by someone else since it was loaded")
      .Key("updated_at").Int(current)
      .EndObject();
  return jw.Take();
}

Error conflictError(int64_t current) { return Error::Of(kConflict, {{"updated_at", ParamInt(current)}}); }

Result<void> checkBase(int64_t base, int64_t current) {
  if (base != 0 && base != current) return Fail(conflictError(current));
  return Ok();
}

Error renderFailure(const Error& err) { return Error::Mark(err, &renderTag); }

Error invalidJSON(const Error& cause) {
  const std::string& text = cause.Message();
  return Error::Of(kInvalidJSON, "invalid JSON: " + text, {{"error", ParamText(text)}});
}

ErrAnswer errAnswer(const Error& e) {
  if (e.Is(kConflict)) {
    int64_t current = 0;
    for (std::optional<Error> c = e; c; c = c->Cause()) {
      if (c->Row() != &kConflict) continue;
      auto it = c->ParamsMap().find("updated_at");
      if (it != c->ParamsMap().end()) current = std::stoll(it->second);
      break;
    }
    return {409, conflictJSON(current)};
  }
  if (e.HasMark(&renderTag)) return {422, bodyOf(e)};
  if (auto k = e.GivenKind()) return {KindStatus(*k), bodyOf(e)};
  // A missing row reads the same whatever the operation that looked for it.
  if (e.Is(store::ErrNotFound)) return {404, codeBody("common.notFound", "not found")};
  if (const ErrorCode* row = e.Row(); row && (row->K != Kind::Internal || row->Status != 0)) return {row->HTTPStatus(), bodyOf(e)};
  if (store::IsUniqueViolation(e))
    return {409, codeBody("common.nameOrSlugTaken", "name or slug already exists")};
  log::Printf("internal error: {}", e);
  return {500, codeBody("common.internalError", "internal error")};
}

void storeErr(http::ResponseWriter& w, const Error& e) {
  ErrAnswer a = errAnswer(e);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(a.Status);
  w.Write(a.Body + "\n");
}

void writeAnswer(http::ResponseWriter& w, const access::Answer& a) {
  for (const auto& [k, v] : a.Headers) w.Header().Add(k, v);
  if (a.StoreFailure && a.Err) return storeErr(w, *a.Err);
  if (a.Err) return http::writeError(w, a.Status, *a.Err);
  if (a.Status == 204) return w.WriteHeader(204);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(a.Status);
  w.Write(a.Body + "\n");
}

}  // namespace kr::api
