// The rules every page write obeys, as pure checks over the store: title,
// slug and reserved top-level slugs, the sitemap source, the language code
// (api/languages.h) and translation-group clashes, unique domains, image
// files, and the old-path map behind the automatic redirects of slug changes
// and moves.
//
// Each function takes the store it must use (the transaction-bound one
// inside an apply transaction). Failures are coded errors of the catalogue
// (content/errors.h; the language rows are the shared layer's,
// api/errors.h), whose rows give their statuses.
// Thread-safety: stateless; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "store/records_content.h"
#include "store/store_fwd.h"

namespace kr::content {

// The slugs a page directly below a website root may not have.
bool ReservedSlug(std::string_view slug);

// Validates the page after all changes (trimmed title, trimmed lower-case
// slug, normalised language written back); `parent` is null for a root.
Result<void> validatePage(store::Page& p, const store::Page* parent);

// 409 translation.langTaken when the change would give two members of a
// translation group one effective language; store failures unchanged.
Result<void> pageLangErr(store::Store& st, int64_t id, const std::optional<std::string>& lang,
                         std::optional<int64_t> parent);

// A page's sitemap source: the workflow or database table whose records
// name the detail paths behind a catch-all page. Rule members are kept as
// the texts the workflow engine prints for them.
struct SitemapRule {
  std::string Col, Op, Val;
};
struct SitemapSource {
  std::string Type;  // "workflow" or "korvanedb"
  std::string Connection, Table, View;
  std::vector<SitemapRule> Rules;
  std::string Match;
  std::string Path;
  std::string Column;  // "slug" when not given
  std::string LastMod;
};

// Validates and completes a page's sitemap_source (raw JSON text); an empty
// text, "null", "{}" and an empty type mean no source (nothing, no error).
Result<std::optional<SitemapSource>> parseSitemapSource(std::string_view raw);

// 409 site.domainTaken when another website lists one of the domains.
Result<void> domainsFreeErr(store::Store& st, std::string_view domains, int64_t ownID);
// Whether the file exists and is an image.
bool imageFile(store::Store& st, int64_t fileID);

// Page id -> public path of every published non-root page in the subtree.
using OldPaths = std::map<int64_t, std::string>;
Result<OldPaths> subtreePaths(store::Store& st, int64_t id);
// Redirects from the old paths to the new ones after a change; nothing when
// the page moved to another website. Never fails.
void autoRedirect(store::Store& st, int64_t id, int64_t rootBefore, const std::optional<OldPaths>& old);

}  // namespace kr::content
