/*
 * Resolves a path within one website and renders the page it finds; a path without a page ends
 * with OK false and Err empty.
 */
#include "render/static_render.h"

#include "store/errors.h"
#include "store/pages.h"

namespace kr::render {

StaticRender renderStaticReq(store::Store& st, const Renderer& r, const Context& ctx, const store::Page& site,
                             std::string_view path, std::string_view base) {
  StaticRender out;
  auto resolved = store::ResolvePath(st, site.ID, path, true);
  if (!resolved) {
    if (!resolved.error().Is(store::ErrNotFound)) out.Err = resolved.error();
    return out;
  }
  // The reference points into the result, so the output fields RenderPage writes reach the caller
  // even when the render fails.
  Request& rq = out.Req.emplace();
  rq.Ctx = ctx;
  rq.Page = std::move(resolved->Found);
  rq.Rest = std::move(resolved->Rest);
  rq.Path = std::string(path);
  rq.Base = std::string(base);
  auto html = r.RenderPage(rq);
  if (!html) {
    if (!html.error().Is(ErrPageNotFound())) out.Err = html.error();
    return out;
  }
  if (rq.NotFound) return out;
  out.HTML = std::move(*html);
  out.OK = true;
  return out;
}

}  // namespace kr::render
