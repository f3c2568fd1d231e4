// Not built yet: the rows of this family answer 501 common.notImplemented.
#include "collections/collections_api.h"

namespace kr::collections {

std::span<const api::Route<CollectionsAPI>> CollectionsAPI::Routes() {
  using R = api::Route<CollectionsAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/schema", api::Access::Read, "getSchema"),
      R::guarded("GET", "/api/v1/collections", api::Access::Read, "listCollections"),
      R::guarded("POST", "/api/v1/collections", api::Access::Write, "createCollection"),
      R::guarded("GET", "/api/v1/collections/{ref}", api::Access::Public, "getCollection"),
      R::guarded("PUT", "/api/v1/collections/{ref}", api::Access::Write, "updateCollection"),
      R::guarded("DELETE", "/api/v1/collections/{ref}", api::Access::Write, "deleteCollection"),
      R::guarded("GET", "/api/v1/collections/{ref}/items", api::Access::Public, "listItems"),
      R::guarded("POST", "/api/v1/collections/{ref}/items", api::Access::Write, "createItem"),
      R::guarded("POST", "/api/v1/collections/{ref}/items/reorder", api::Access::Write, "reorderItems"),
      R::guarded("POST", "/api/v1/collections/{ref}/import", api::Access::Write, "importItems"),
      R::guarded("POST", "/api/v1/collections/import", api::Access::Write, "importCollection"),
      R::guarded("GET", "/api/v1/collections/{ref}/export", api::Access::Read, "exportItems"),
      R::guarded("GET", "/api/v1/collections/{ref}/items/{id}", api::Access::Public, "getItem"),
      R::guarded("PUT", "/api/v1/collections/{ref}/items/{id}", api::Access::Write, "updateItem"),
      R::guarded("DELETE", "/api/v1/collections/{ref}/items/{id}", api::Access::Write, "deleteItem"),
      R::guarded("PUT", "/api/v1/collections/{ref}/item", api::Access::Write, "putSingleton"),
      R::guarded("GET", "/api/v1/sources", api::Access::Read, "listSources"),
      R::guarded("POST", "/api/v1/sources", api::Access::Write, "createSource"),
      R::guarded("POST", "/api/v1/sources/test", api::Access::Write, "testSource"),
      R::guarded("GET", "/api/v1/sources/{id}", api::Access::Read, "getSource"),
      R::guarded("PUT", "/api/v1/sources/{id}", api::Access::Write, "updateSource"),
      R::guarded("DELETE", "/api/v1/sources/{id}", api::Access::Write, "deleteSource"),
      R::guarded("POST", "/api/v1/markdown", api::Access::Read, "renderMarkdown"),
      R::guarded("GET", "/api/v1/data/{slug}", api::Access::Read, "getData"),
  };
  return table;
}

}  // namespace kr::collections
