// The block-tree passes of the usage scan.
#include "apierr/not_built.h"
#include "server/cleanup.h"
#include "server/files_usage.h"

namespace kr::server {

Result<void> blockFilePass(store::Store&, std::set<int64_t>&) { return Fail(NotBuilt("block tree walks")); }

Result<void> blockFileRefs(store::Store&, const BlockFilesVisitor&) { return Fail(NotBuilt("block tree walks")); }

std::string entryTitle(const store::Collection&, const store::Item& it) { return "#" + std::to_string(it.ID); }

}  // namespace kr::server
