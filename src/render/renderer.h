// The page renderer: turns a stored page, its layout and snippets into HTML
// with the template engine. Not built yet: rendering answers a "not built"
// error.
//
// Thread-safety: Render may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "apierr/error.h"
#include "util/context.h"

namespace kr::render {

class Renderer {
 public:
  // The HTML of the page with `pageID`. Fails with NotBuilt.
  Result<std::string> Render(const Context& ctx, int64_t pageID);
};

}  // namespace kr::render
