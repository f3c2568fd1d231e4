// The content server's helpers: the media type of a name.
#include "http/content.h"

#include <gtest/gtest.h>

namespace kr::http {
namespace {

TEST(Content, TypesComeFromTheExtensionOfTheLastPathElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025/03/Photo-1a2b.JPG", "image/jpeg"},
      {"media/clip.mp4", "video/mp4"},
      {"a/b.html", "text/html; charset=utf-8"},
      {"dir.jpg/file", ""},
      {"noext", ""},
      {"x.unknown", ""},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TypeByName(name), want);
  }
}

}  // namespace
}  // namespace kr::http
