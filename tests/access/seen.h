// An access decision as its client sees it: a refusal answered by the one
// error mapper (status, body, headers), a success as its Reply. Err keeps
// the refusal for identity tests.
#pragma once

#include <optional>
#include <string>

#include "access/answer.h"
#include "api/errors.h"

namespace kr::access {

struct Seen {
  int Status = 0;
  std::string Body;
  std::optional<Error> Err;
  Error::Headers Headers;

  Seen(const Answer& a) {  // NOLINT: implicit, so that `Seen a = AuthLogin(...)` reads as a call
    if (a) {
      Status = a->Status;
      Body = a->Body;
      Headers = a->Headers;
      return;
    }
    api::ErrAnswer e = api::errAnswer(a.error());
    Status = e.Status;
    Body = e.Body();
    Headers = e.Headers;
    Err = a.error();
  }
};

}  // namespace kr::access
