/*
 * Sends JSON answers: writeCode builds an error body and hands it to writeJSONText, which sets the
 * header and status before the body because HTTP sends them in that order.
 */
#include "server/answer.h"

#include "util/json_writer.h"

namespace kr::server {

void writeJSONText(http::ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  std::string out(json);
  out += '\n';
  w.Write(out);
}

void writeCode(http::ResponseWriter& w, int status, std::string code, std::string msg, Params params) {
  ErrorBody b = Body(Error::New(std::move(code), std::move(msg), std::move(params)));
  JsonWriter j;
  j.BeginObject().Key("error").String(b.error);
  if (b.code) j.Key("code").String(*b.code);
  // Param values go out through Raw, so each must already be encoded JSON.
  if (!b.params.empty()) {
    j.Key("params").BeginObject();
    for (const auto& [k, v] : b.params) j.Key(k).Raw(v);
    j.EndObject();
  }
  j.EndObject();
  writeJSONText(w, status, j.str());
}

}  // namespace kr::server
