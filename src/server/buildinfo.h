// What the build recorded about the source tree (generated at build time).
#pragma once

namespace kr::server {

extern const char* const kBuildRevision;  // source revision, "" when unknown
extern const char* const kBuildModified;  // "true" when the tree had changes

}  // namespace kr::server
