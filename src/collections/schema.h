// The schema document: what content the system holds, for integrations.
// Every collection with its fields, the page-builder block types, the page
// layouts, the languages in use and the websites, under a version that is a
// hash of the document itself, so that a client reloads it only when it
// differs. Entry writes never change it.
//
// schemaSnapshot is free of HTTP: the schema route serves it and the webhook
// delivery puts its version into schema events. It builds the document from
// scratch on every call (nothing is cached).
//
// Thread-safety: stateless; any thread, on the unbound store or a bound one.
// Failure: the first store error of the listings.
#pragma once

#include <string>
#include <string_view>

#include "apierr/error.h"
#include "store/store_fwd.h"

namespace kr::collections {

struct SchemaDoc {
  std::string Version;  // 16 lower-case hex digits
  std::string JSON;     // the whole document, version included
};

// {version, collections (by id), block_types (by name), languages (sorted),
// sites (by id), page_layouts}; the version is the first 8 bytes of the
// SHA-256 of the document written with an empty version.
Result<SchemaDoc> schemaSnapshot(store::Store& st);

// Whether an If-None-Match value names `version`: a comma-separated list of
// tags, each trimmed, "W/" dropped, quotes stripped; "*" matches any. An
// empty value matches nothing.
bool etagMatch(std::string_view ifNoneMatch, std::string_view version);

}  // namespace kr::collections
