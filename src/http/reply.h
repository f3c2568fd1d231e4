// Reply: what a JSON handler decided, as plain data: a status, an encoded
// JSON body (empty for 204) and extra headers. Handlers that answer JSON
// return Result<Reply>; a failure is an Error whose catalogue row gives its
// status, written by the one error mapper (api::writeReply). Building a
// Reply needs no request or writer, so a family's decisions can be tested
// without HTTP.
//
// Thread-safety: a plain value.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/fields.h"
#include "util/json_writer.h"

namespace kr::http {

struct Reply {
  int Status = 200;
  std::string Body;  // encoded JSON, without the trailing newline; empty: no body at all
  std::vector<std::pair<std::string, std::string>> Headers;

  static Reply JSON(int status, JSONWriter& jw) {
    Reply r;
    r.Status = status;
    r.Body = jw.Take();
    return r;
  }
  // Any value the field tables can encode: records, lists, maps, texts.
  template <class T>
  static Reply Value(int status, const T& value) {
    JSONWriter jw;
    fields::encodeValue(jw, value);
    return JSON(status, jw);
  }
  // A status without a body or content type (204, or a bare 202).
  static Reply Empty(int status) {
    Reply r;
    r.Status = status;
    return r;
  }
  static Reply NoContent() { return Empty(204); }
};

}  // namespace kr::http
