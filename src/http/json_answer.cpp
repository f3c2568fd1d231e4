/*
 * Turns encoded JSON and errors into complete HTTP answers and reads numeric path values. Each
 * answer goes out in one order, content type, status, body, because a header set after the status
 * can miss the answer, as Recorder shows. pathID wraps pathIDOf and answers its failure itself.
 */
#include "http/json_answer.h"

#include <charconv>

#include "http/errors.h"

namespace kr::http {

void writeJSON(ResponseWriter& w, int status, const JSONWriter& json) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  std::string out = json.str();
  out += '\n';
  w.Write(out);  // a broken connection is not the handler's concern
}

// The body is a map, and maps go out with their keys sorted.
std::string errorJSON(const Error& e) {
  ErrorBody b = Body(e);
  JSONWriter jw;
  jw.BeginObject();
  if (b.code) jw.Key("code").String(*b.code);
  jw.Key("error").String(b.error);
  if (!b.params.empty()) {
    jw.Key("params").BeginObject();
    for (const auto& [k, v] : b.params) jw.Key(k).Raw(v);
    jw.EndObject();
  }
  jw.EndObject();
  return jw.Take();
}

void writeError(ResponseWriter& w, int status, const Error& e) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(errorJSON(e) + "\n");
}

Result<int64_t> pathIDOf(const Request& r, std::string_view name) {
  std::string_view s = r.PathValue(name);
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars takes a minus but no plus, so one plus is stripped by hand above; without this test
  // "+-5" would read as -5. "+5" gives 5, while "12x" fails because parsing stops before the end.
  bool signTwice = digits.size() < s.size() && !digits.empty() && digits.front() == '-';
  bool ok = !digits.empty() && !signTwice && ec == std::errc() && end == digits.data() + digits.size();
  if (!ok) return Fail(Error::Of(kInvalidParam, "invalid " + std::string(name), {{"name", ParamText(name)}}));
  return v;
}

std::optional<int64_t> pathID(ResponseWriter& w, const Request& r, std::string_view name) {
  auto v = pathIDOf(r, name);
  if (!v) {
    writeError(w, kInvalidParam.HTTPStatus(), v.error());
    return std::nullopt;
  }
  return *v;
}

}  // namespace kr::http
