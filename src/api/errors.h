// The one mapping of errors to HTTP answers, by the error's identity (never
// its text): errAnswer decides, storeErr writes it. Errors that carry their
// own answer (the optimistic-lock conflict, render failures) are made here
// too.
//
// Stateless; any request thread. The writers have written the whole answer
// when they return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apierr/error.h"

namespace kr::http {
class ResponseWriter;
}

namespace kr::api {

// The shared layer's own refusals: a CSV upload without its file.
extern const ErrorCode kMultipartFileExpected;  // upload.multipartFileExpected
extern const ErrorCode kFileFieldMissing;       // upload.noFile
extern const ErrorCode kMultipartExpected;      // upload.multipartExpected
extern const ErrorCode kUploadFailed;           // upload.failed (an upload that broke off; storage failures answer it 500)
// The website parameter of the routes of one website (redirects, statistics,
// exports).
extern const ErrorCode kRootIDRequired;         // site.rootIDRequired
extern const ErrorCode kNotRoot;                // site.notRoot
// The language rules of pages and entries (api/languages.h).
extern const ErrorCode kLangInvalid;            // translation.langInvalid (params: lang)
extern const ErrorCode kLangTaken;              // translation.langTaken (params: lang)

// "changed by someone else since it was loaded", 409 with the stored
// updated_at and without params.
Error conflictError(int64_t current);
// The optimistic lock: a conflictError when base is set and differs.
Result<void> checkBase(int64_t base, int64_t current);

// A page or its data that failed to render (a template error), answered
// 422 with the failure's own text and code: the same text, unwrapping to it.
Error renderFailure(const Error& err);

// The answer of an error, first matching rule: conflict, render failure,
// a kind given by Error::Kinded (the error's own body), the store's not
// found (plain), the status of the error's
// catalogue row (by its kind; an Internal row shows its body only when it
// names its status), unique constraint, else 500 (logged as
// "internal error: ..."; the text never reaches the client).
//
// The body is kept as its members, so that a caller that answers the error
// as part of something larger (a batch's operation) adds its own without
// reading the body back; Body() is the JSON object every writer sends.
struct ErrAnswer {
  int Status = 500;
  std::string Message;              // `error`
  std::optional<std::string> Code;  // `code`
  kr::Params ParamMap;              // `params`; empty: absent
  // Further members as raw JSON, keys sorted with the three above (the
  // conflict's `conflict` and `updated_at`).
  std::vector<std::pair<std::string, std::string>> Extra;
  // A body of the error's own (Error::WithBody), sent in place of the above.
  std::optional<std::string> Own;
  Error::Headers Headers;  // Error::WithHeaders of the chain

  std::string Body() const;
};
ErrAnswer errAnswer(const Error& e);
// Writes errAnswer(e): the one writer of failures.
void storeErr(http::ResponseWriter& w, const Error& e);

// The body of a 409 conflict with the stored updated_at.
std::string conflictJSON(int64_t current);

}  // namespace kr::api
