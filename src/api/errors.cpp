// The one mapping of errors to answers, and the errors that carry their own.
#include "api/errors.h"
#include "api/body.h"

#include <algorithm>
#include <string>

#include "apierr/common.h"
#include "apierr/text.h"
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

// Recognised by its own address in decide, so there must be just this one object.
const ErrorCode kConflict{"api", "common.conflict", "changed by someone else since it was loaded", Kind::Conflict};

}  // namespace

const ErrorCode kMultipartFileExpected{"api", "upload.multipartFileExpected",
                                       "multipart/form-data with field \xE2\x80\x9C" "file\xE2\x80\x9D expected",
                                       Kind::Invalid};
const ErrorCode kFileFieldMissing{"api", "upload.noFile", "field \xE2\x80\x9C" "file\xE2\x80\x9D missing", Kind::Invalid};
const ErrorCode kMultipartExpected{"api", "upload.multipartExpected", "multipart/form-data expected", Kind::Invalid};
const ErrorCode kUploadFailed{"api", "upload.failed", "upload failed", Kind::Invalid};
const ErrorCode kRootIDRequired{"api", "site.rootIDRequired", "root_id required", Kind::Invalid};
const ErrorCode kNotRoot{"api", "site.notRoot", "root_id is not a website (root page)", Kind::Invalid};
const ErrorCode kLangInvalid{"api", "translation.langInvalid", "invalid language code", Kind::Invalid};
const ErrorCode kLangTaken{"api", "translation.langTaken", "the translation group already has a member in the language",
                           Kind::Conflict};

// Takes the body from errAnswer, so it has the same form as a conflict answered through storeErr.
std::string conflictJSON(int64_t current) { return errAnswer(conflictError(current)).Body(); }

Error conflictError(int64_t current) { return Error::Of(kConflict, {{"updated_at", ParamInt(current)}}); }

Result<void> checkBase(int64_t base, int64_t current) {
  // A base of 0 skips the check; base 100 against a current 120 fails and reports 120.
  if (base != 0 && base != current) return Fail(conflictError(current));
  return Ok();
}

// The mark is the tag's address, its value is not used; decide turns it into a 422.
Error renderFailure(const Error& err) { return Error::Mark(err, &renderTag); }

Error invalidJSON(const Error& cause) {
  const std::string& text = cause.Message();
  return Error::Of(CommonInvalidJSON(), "invalid JSON: " + text, {{"error", ParamText(text)}});
}

std::string ErrAnswer::Body() const {
  // An error's own body replaces everything else, the extra members included.
  if (Own) return *Own;
  // Extra values are JSON text already and are written raw, so a string put there must come
  // quoted.
  std::vector<std::pair<std::string_view, std::string>> members(Extra.begin(), Extra.end());
  std::string text;
  AppendJSONString(text, Message);
  members.emplace_back("error", std::move(text));
  if (Code) {
    std::string code;
    AppendJSONString(code, *Code);
    members.emplace_back("code", std::move(code));
  }
  if (!ParamMap.empty()) {
    JSONWriter p;
    p.BeginObject();
    for (const auto& [k, v] : ParamMap) p.Key(k).Raw(v);
    p.EndObject();
    members.emplace_back("params", p.Take());
  }
  // Sorting by name gives a fixed order whatever was added first: a conflict has "code",
  // "conflict", "error", "updated_at".
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  JSONWriter jw;
  jw.BeginObject();
  for (const auto& [k, v] : members) jw.Key(k).Raw(v);
  jw.EndObject();
  return jw.Take();
}

namespace {

ErrAnswer answerOf(int status, const Error& e) {
  ErrAnswer a;
  a.Status = status;
  if (const std::string* own = e.OwnBody()) a.Own = *own;
  ErrorBody b = kr::Body(e);
  a.Message = std::move(b.error);
  a.Code = std::move(b.code);
  a.ParamMap = std::move(b.params);
  return a;
}

// The order of the tests decides the answer: a conflict first, then a render failure, then a kind
// given to the error, then known rows and database errors, and last the logged 500.
ErrAnswer decide(const Error& e) {
  if (e.Is(kConflict)) {
    int64_t current = 0;
    // The conflict may be wrapped, so the causes are walked to the first error with the conflict
    // row, whose parameter holds the current stamp.
    for (std::optional<Error> c = e; c; c = c->Cause()) {
      if (c->Row() != &kConflict) continue;
      auto it = c->ParamsMap().find("updated_at");
      if (it != c->ParamsMap().end()) current = std::stoll(it->second);
      break;
    }
    // Built from the bare row, so text and parameters of wrapping errors do not show; the stamp
    // goes out as a top-level member instead.
    ErrAnswer a = answerOf(409, Error::Of(kConflict));
    a.Extra = {{"conflict", "true"}, {"updated_at", std::to_string(current)}};
    return a;
  }
  if (e.HasMark(&renderTag)) return answerOf(422, e);
  if (auto k = e.GivenKind()) return answerOf(KindStatus(*k), e);
  // A missing row reads the same whatever the operation that looked for it.
  if (e.Is(store::ErrNotFound)) return answerOf(404, store::ErrNotFound);
  // An internal row without a status of its own falls through, so that it is logged and answered
  // in general terms.
  if (const ErrorCode* row = e.Row(); row && (row->K != Kind::Internal || row->Status != 0))
    return answerOf(row->HTTPStatus(), e);
  if (store::IsUniqueViolation(e)) return answerOf(409, Error::Of(CommonNameOrSlugTaken()));
  // The full error goes to the log only; the client gets the common internal error.
  log::Printf("internal error: {}", e);
  return answerOf(500, Error::Of(CommonInternalError()));
}

}  // namespace

ErrAnswer errAnswer(const Error& e) {
  ErrAnswer a = decide(e);
  // Headers come from the original error, so they survive when decide answers with a substitute.
  a.Headers = e.OwnHeaders();
  return a;
}

void storeErr(http::ResponseWriter& w, const Error& e) {
  ErrAnswer a = errAnswer(e);
  // Add keeps several headers of one name; all headers must be in place before WriteHeader.
  for (const auto& [k, v] : a.Headers) w.Header().Add(k, v);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(a.Status);
  w.Write(a.Body() + "\n");
}

}  // namespace kr::api
