// Not built yet: the rows of this family answer 501 common.notImplemented.
#include "docs/docs_api.h"

namespace kr::docs {

std::span<const api::Route<DocsAPI>> DocsAPI::Routes() {
  using R = api::Route<DocsAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/docs", api::Access::Read, "listDocs"),
      R::guarded("GET", "/api/v1/docs/{name}", api::Access::Read, "getDoc"),
  };
  return table;
}

}  // namespace kr::docs
