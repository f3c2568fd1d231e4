// One generated file of a website (a sitemap, a feed, a page of the static
// export): its name relative to the website root, without a leading "/",
// and its bytes. A plain value.
#pragma once

#include <string>

namespace kr::api {

struct StaticFile {
  std::string Name;
  std::string Data;
};

}  // namespace kr::api
