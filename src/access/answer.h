// Answer: what one of this module's request handlers decided, as plain data,
// for the server core to write out. Exactly one of two shapes:
//  - success: Status with a JSON Body (empty Body for 204);
//  - refusal: Err, an error made from a catalogue row (its status is the
//    row's) or a store failure (StoreFailure set: answered by the one error
//    mapper, 404 for not found, else 500).
// Headers (Set-Cookie, Retry-After) go out with every shape.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apierr/error.h"

namespace kr::access {

struct Answer {
  int Status = 200;
  std::string Body;
  std::optional<Error> Err;
  bool StoreFailure = false;
  std::vector<std::pair<std::string, std::string>> Headers;

  static Answer JSON(int status, std::string body) {
    Answer a;
    a.Status = status;
    a.Body = std::move(body);
    return a;
  }
  static Answer NoContent() { return JSON(204, ""); }
  // A coded refusal; its status is its catalogue row's.
  static Answer Refuse(Error e) {
    Answer a;
    const ErrorCode* row = e.Row();
    a.Status = row ? row->HTTPStatus() : 500;
    a.Err = std::move(e);
    return a;
  }
  static Answer Store(Error e) {
    Answer a = Refuse(std::move(e));
    a.Status = 500;
    a.StoreFailure = true;
    return a;
  }
  bool Failed() const { return Err.has_value(); }
};

}  // namespace kr::access
