// Revision restores of kinds whose checks live in a module above the
// content module (workflows and custom nodes): the module that owns the kind
// provides a KindRestorer in the family registry, and the revision routes
// hand such revisions to it.
//
// Called from any request thread; an implementation returns the answer (the
// restored record, or its refusal).
#pragma once

#include <string_view>

#include "http/reply.h"
#include "store/records_library.h"

namespace kr::http {
class Request;
}  // namespace kr::http

namespace kr::api {

class KindRestorer {
 public:
  // Whether this restorer owns revisions of `kind`.
  virtual bool Restores(std::string_view kind) const = 0;
  // Restores `rev` (a revision of an owned kind).
  virtual Result<http::Reply> restoreKind(http::Request& r, const store::Revision& rev) = 0;

 protected:
  ~KindRestorer() = default;
};

}  // namespace kr::api
