// The tags of what a render read.
#include "render/reads.h"

namespace kr::render::reads {

std::string Page(int64_t id) { return "p:" + std::to_string(id); }
std::string Collection(std::string_view slug) { return std::string(kCollectionPrefix) + std::string(slug); }
std::string File(int64_t id) { return std::string(kFilePrefix) + std::to_string(id); }

}  // namespace kr::render::reads
