// Record types of the page tree, websites, previews, redirects, assets and
// import bookkeeping, shared by the domain headers of those operations. Each record's field table (util/fields.h)
// is defined in the .cpp of its domain.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "util/fields_fwd.h"

namespace kr::store {

// The language of a page when neither it nor any page above it names one.
inline constexpr std::string_view kDefaultLang = "de";

// One CSS/JS link of a page, joined with its asset for display.
struct PageAsset {
  int64_t AssetID = 0;
  bool Inherit = false;
  std::string Name;  // read only
  std::string Kind;  // read only
  static const FieldTable<PageAsset>& Fields();
};

// A page of the page tree; a page without a parent is a website root.
struct Page {
  int64_t ID = 0;
  std::optional<int64_t> ParentID;
  std::string Slug;
  std::string Title;
  std::string HTML;
  std::string Head;
  std::string Description;
  std::string MetaTitle;
  std::string HTMLAttrs;
  std::string BodyAttrs;
  bool Published = false;
  int64_t PublishAt = 0;
  int64_t UnpublishAt = 0;
  bool CatchAll = false;
  bool NoCache = false;
  bool SitemapExclude = false;
  bool NoIndex = false;
  bool NoFollow = false;
  bool HideInNav = false;
  std::string Domains;  // website roots: normalised host names joined by "\n"
  bool DefaultSite = false;
  int64_t NotFoundPageID = 0;
  int64_t FaviconFileID = 0;
  int64_t OGImageFileID = 0;
  std::string RobotsTxt;
  int64_t RootID = 0;  // derived
  std::string Lang;
  std::string EffectiveLang;  // derived
  std::string TranslationGroup;
  std::string SourceURL;
  std::string SourceHash;    // not in JSON
  std::string ImportedHash;  // not in JSON
  int64_t ImportRoot = 0;
  bool LocalModified = false;  // derived
  int64_t Sort = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string Path;               // derived
  std::vector<PageAsset> Assets;  // derived, in loading order
  std::string SitemapSource;      // JSON text, empty = absent
  std::string Blocks;             // JSON text of the block tree

  // The website's host names; empty for an empty Domains text.
  std::vector<std::string> DomainList() const;
  // Edited since creation (never imported) or since the last import; needs
  // the asset links loaded.
  bool LocallyModified() const;

  static const FieldTable<Page>& Fields();
};

// A shared CSS or JavaScript file.
struct Asset {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;  // "css" or "js"
  std::string Folder;
  std::string Content;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::vector<int64_t> PageIDs;     // ListAssets only
  std::vector<int64_t> SnippetIDs;  // ListAssets only
  std::string SourceURL;
  std::string SourceHash;    // not in JSON
  std::string ImportedHash;  // not in JSON

  // Content changed since the import stored it; false when never imported.
  bool LocallyModified() const;

  static const FieldTable<Asset>& Fields();
};

// A link that shows a page, drafts included, to anyone holding the token.
struct PreviewLink {
  int64_t ID = 0;
  int64_t PageID = 0;
  std::string Token;  // 36 lower-case hex characters
  std::string Author;
  int64_t CreatedAt = 0;
  int64_t ExpiresAt = 0;  // valid while now < ExpiresAt
  static const FieldTable<PreviewLink>& Fields();
};

// A redirect of one website from a normalised path.
struct Redirect {
  int64_t ID = 0;
  int64_t RootID = 0;
  std::string Source;
  std::string Target;
  int64_t Status = 301;
  bool Auto = false;
  int64_t Hits = 0;
  int64_t LastHitAt = 0;
  int64_t CreatedAt = 0;
  static const FieldTable<Redirect>& Fields();
};

// One path of a website's 404 log.
struct NotFoundEntry {
  std::string Path;
  int64_t Hits = 0;
  int64_t FirstAt = 0;
  int64_t LastAt = 0;
  std::string Referer;
  bool Ignored = false;
  static const FieldTable<NotFoundEntry>& Fields();
};

// The download hosts remembered for one import target and source origin.
struct ImportProfile {
  int64_t RootID = 0;
  std::string Base;
  std::optional<std::vector<std::string>> DownloadHosts;  // absent: none stored
  int64_t UpdatedAt = 0;
  static const FieldTable<ImportProfile>& Fields();
};

// What ResolvePath found: the page and the path segments below it that no
// page matched (only ever non-empty for a catch-all page).
struct ResolvedPath {
  Page Found;
  std::vector<std::string> Rest;
};

// ---- functions of these records ----

// Canonical domain list: lower-case host names without scheme, port or path,
// no duplicates, first-given order, joined by "\n".
std::string NormalizeDomains(std::string_view text);
// Canonical request path of redirects and the 404 log; empty when the text
// is no path.
std::string NormalizePath(std::string_view text);
// A fresh translation group id: 16 characters of lower-case base32.
Result<std::string> NewTranslationGroup();
// The change-detection hash: the first 32 hex characters of SHA-256 over
// "<len>:<part>|" for each part.
std::string Hash(const std::vector<std::string_view>& parts);
// The fingerprint of a page's own content and asset links.
std::string ContentHash(const Page& p);

}  // namespace kr::store
