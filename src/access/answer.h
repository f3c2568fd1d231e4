// Answer: what one of this module's request handlers decided, as plain data,
// for the server core to write out. Exactly one of three shapes:
//  - success: Status with a JSON Body (empty Body for 204);
//  - coded refusal: Status and Err, written as the error body of Err;
//  - store failure: StoreFailure set and Err the store's error, written
//    through the server's store-failure mapping (404 for not found, else 500).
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
  static Answer Refuse(int status, Error e) {
    Answer a;
    a.Status = status;
    a.Err = std::move(e);
    return a;
  }
  static Answer Store(Error e) {
    Answer a = Refuse(500, std::move(e));
    a.StoreFailure = true;
    return a;
  }
  bool Failed() const { return Err.has_value(); }
};

}  // namespace kr::access
