// Page rendering, not built yet.
#include "render/renderer.h"

#include "apierr/not_built.h"

namespace kr::render {

Result<std::string> Renderer::Render(const Context&, int64_t) { return Fail(NotBuilt("page rendering")); }

}  // namespace kr::render
