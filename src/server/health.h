// Build identity of the program: the admin app's build id and the source
// revision recorded at build time.
#pragma once

#include <string>
#include <string_view>

#include "server/filetree.h"

namespace kr::server {

// The first 12 lower-case hex digits of the SHA-256 of the tree's
// "index.html"; "dev" when the tree has none.
std::string adminBuild(const FileTree* fs);

// The revision cut to 12 characters, with "-dirty" when `modified` is "true"
// and a revision is present; empty without a revision.
std::string vcsCommit(std::string_view revision, std::string_view modified);
// The same for the revision recorded when this program was built.
std::string vcsCommit();

}  // namespace kr::server
