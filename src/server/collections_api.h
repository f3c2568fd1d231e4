// The routes of collections and their items, the schema, remote data sources, Markdown and data endpoints.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

// Reading a single collection, its item list or one item is public, so anonymous callers pass the
// guard; a handler for these rows must itself decide what such callers may see. Listing
// collections, the schema and the export need a principal.
struct CollectionsAPI {
  static std::span<const Route<CollectionsAPI>> Routes() {
    using R = Route<CollectionsAPI>;
    // Rows that change data need write access; the Markdown row is a POST with read access. The
    // fixed words import, reorder and test stand where other rows have {ref} or {id}, but those
    // rows do not use POST, so they do not compete. A GET on /collections/import would still fit
    // the {ref} row, with import as the reference.
    static constexpr R table[] = {
        R::guarded("GET", "/api/v1/schema", Access::Read, "getSchema"),
        R::guarded("GET", "/api/v1/collections", Access::Read, "listCollections"),
        R::guarded("POST", "/api/v1/collections", Access::Write, "createCollection"),
        R::guarded("GET", "/api/v1/collections/{ref}", Access::Public, "getCollection"),
        R::guarded("PUT", "/api/v1/collections/{ref}", Access::Write, "updateCollection"),
        R::guarded("DELETE", "/api/v1/collections/{ref}", Access::Write, "deleteCollection"),
        R::guarded("GET", "/api/v1/collections/{ref}/items", Access::Public, "listItems"),
        R::guarded("POST", "/api/v1/collections/{ref}/items", Access::Write, "createItem"),
        R::guarded("POST", "/api/v1/collections/{ref}/items/reorder", Access::Write, "reorderItems"),
        R::guarded("POST", "/api/v1/collections/{ref}/import", Access::Write, "importItems"),
        R::guarded("POST", "/api/v1/collections/import", Access::Write, "importCollection"),
        R::guarded("GET", "/api/v1/collections/{ref}/export", Access::Read, "exportItems"),
        R::guarded("GET", "/api/v1/collections/{ref}/items/{id}", Access::Public, "getItem"),
        R::guarded("PUT", "/api/v1/collections/{ref}/items/{id}", Access::Write, "updateItem"),
        R::guarded("DELETE", "/api/v1/collections/{ref}/items/{id}", Access::Write, "deleteItem"),
        R::guarded("PUT", "/api/v1/collections/{ref}/item", Access::Write, "putSingleton"),
        R::guarded("GET", "/api/v1/sources", Access::Read, "listSources"),
        R::guarded("POST", "/api/v1/sources", Access::Write, "createSource"),
        R::guarded("POST", "/api/v1/sources/test", Access::Write, "testSource"),
        R::guarded("GET", "/api/v1/sources/{id}", Access::Read, "getSource"),
        R::guarded("PUT", "/api/v1/sources/{id}", Access::Write, "updateSource"),
        R::guarded("DELETE", "/api/v1/sources/{id}", Access::Write, "deleteSource"),
        R::guarded("POST", "/api/v1/markdown", Access::Read, "renderMarkdown"),
        R::guarded("GET", "/api/v1/data/{slug}", Access::Read, "getData"),
    };
    // Static storage keeps the rows alive for the span's users.
    return table;
  }
};

}  // namespace kr::server
