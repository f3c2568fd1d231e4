// Revision restores of kinds whose checks live in a module above the
// content module (workflows and custom nodes): the module that owns the kind
// provides a KindRestorer in the family registry, and the revision routes
// hand such revisions to it.
//
// Called from any request thread; an implementation writes the whole answer.
#pragma once

#include <string_view>

#include "store/records_library.h"

namespace kr::http {
class Request;
class ResponseWriter;
}  // namespace kr::http

namespace kr::api {

class KindRestorer {
 public:
  // Whether this restorer owns revisions of `kind`.
  virtual bool Restores(std::string_view kind) const = 0;
  // Restores `rev` (a revision of an owned kind) and answers.
  virtual void restoreKind(http::ResponseWriter& w, http::Request& r, const store::Revision& rev) = 0;

 protected:
  ~KindRestorer() = default;
};

}  // namespace kr::api
