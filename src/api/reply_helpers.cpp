// Request reads and access decisions for handlers that return a Reply.
#include "api/reply_helpers.h"

#include "api/errors.h"
#include "http/http.h"

namespace kr::api {

namespace {

Result<std::string> jsonText(http::Request& r) {
  // The limit is set before the read, and ReadAll is given the same bound.
  r.LimitBody(http::kMaxJSONBody);
  auto body = r.ReadAll(http::kMaxJSONBody);
  if (!body) {
    // The reader's text goes out twice: inside the message, and JSON-encoded as the param `error`,
    // because params hold raw JSON values.
    const std::string& text = body.error().Message();
    return Fail(Error::Of(http::kInvalidBody, "invalid body: " + text, {{"error", ParamText(text)}}));
  }
  return std::move(*body);
}

}  // namespace

Result<Body> jsonBody(http::Request& r) {
  auto text = jsonText(r);
  if (!text) return Fail(text.error());
  auto body = Body::Parse(std::move(*text));
  if (!body) return Fail(invalidJSON(body.error()));
  return std::move(*body);
}

Result<int64_t> pathID(const http::Request& r, std::string_view name) { return http::pathIDOf(r, name); }

http::Reply errorReply(const Error& e) {
  ErrAnswer a = errAnswer(e);
  http::Reply out;
  out.Status = a.Status;
  // Body() is called while `a` is still whole; its headers are moved out only afterwards.
  out.Body = a.Body();
  out.Headers = std::move(a.Headers);
  return out;
}

}  // namespace kr::api
