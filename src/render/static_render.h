// One public path rendered as an anonymous visitor sees it, without the
// HTTP layer: the static export crawls with it and the search index reads
// the pages it indexes through it.
//
// Thread-safety: as Renderer::RenderPage; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "render/renderer.h"
#include "store/records_content.h"
#include "store/store_fwd.h"
#include "util/context.h"

namespace kr::render {

// Found is false when no page resolves; Req is set once a page was found,
// so callers can read what the render recorded; OK only on success; Err for
// a failure to resolve or render.
struct StaticRender {
  std::string HTML;
  std::optional<render::Request> Req;
  bool OK = false;
  std::optional<Error> Err;
};
// `base` is the absolute base of the addresses the page writes (its
// og:url and hreflang links); "" for none.
StaticRender renderStaticReq(store::Store& st, const Renderer& r, const Context& ctx, const store::Page& site,
                             std::string_view path, std::string_view base = {});

}  // namespace kr::render
