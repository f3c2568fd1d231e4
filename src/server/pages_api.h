// The routes of websites and pages: the page tree, previews, preview links, rendering, translations and static export.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

// A holder with no state for one route table. A row pairs a method and path pattern with the
// access level its guard asks for and a handler name given as text, so no function is bound here.
// The level is chosen row by row and does not follow from the HTTP method: POST template-data asks
// for Read, while GET preview-links asks for Write, so a new row needs its own decision.
struct PagesAPI {
  static std::span<const Route<PagesAPI>> Routes() {
    using R = Route<PagesAPI>;
    // Static storage keeps the returned span valid: the span points into this array, and a plain
    // local would be gone once the call returns. As a constexpr table it is fixed at compile time,
    // so threads can read it without a lock.
    static constexpr R table[] = {
        R::guarded("POST", "/api/v1/sites", Access::Write, "createSite"),
        R::guarded("GET", "/api/v1/sites/{id}/static", Access::Read, "staticExportHandler"),
        R::guarded("GET", "/api/v1/pages", Access::Read, "listPages"),
        R::guarded("POST", "/api/v1/pages", Access::Write, "createPage"),
        R::guarded("GET", "/api/v1/pages/{id}", Access::Read, "getPage"),
        R::guarded("PUT", "/api/v1/pages/{id}", Access::Write, "updatePage"),
        R::guarded("DELETE", "/api/v1/pages/{id}", Access::Write, "deletePage"),
        R::guarded("PUT", "/api/v1/pages/{id}/assets", Access::Write, "setPageAssets"),
        R::guarded("POST", "/api/v1/pages/{id}/move", Access::Write, "movePage"),
        R::guarded("POST", "/api/v1/pages/{id}/preview", Access::Write, "previewPage"),
        R::guarded("POST", "/api/v1/pages/{id}/template-data", Access::Read, "pageTemplateData"),
        R::guarded("POST", "/api/v1/pages/{id}/sitemap-preview", Access::Write, "previewSitemapSource"),
        R::guarded("GET", "/api/v1/pages/{id}/preview-links", Access::Write, "listPreviewLinks"),
        R::guarded("POST", "/api/v1/pages/{id}/preview-links", Access::Write, "createPreviewLink"),
        R::guarded("DELETE", "/api/v1/preview-links/{id}", Access::Write, "deletePreviewLink"),
        R::guarded("GET", "/api/v1/pages/{id}/render", Access::Read, "renderPageAPI"),
        R::guarded("GET", "/api/v1/pages/{id}/mhtml", Access::Read, "pageMHTML"),
        R::guarded("POST", "/api/v1/pages/{id}/reimport", Access::Write, "reimportPage"),
        R::guarded("GET", "/api/v1/pages/{id}/translations", Access::Read, "getPageTranslations"),
        R::guarded("POST", "/api/v1/pages/{id}/translations", Access::Write, "linkPageTranslation"),
        R::guarded("DELETE", "/api/v1/pages/{id}/translations", Access::Write, "unlinkPageTranslation"),
    };
    return table;
  }
};

}  // namespace kr::server
