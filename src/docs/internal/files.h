// The files of docs/, generated into the build as byte arrays.
#pragma once

#include <span>

#include "docs/docs.h"

namespace kr::docs::internal {

// Sorted by name.
std::span<const File> embedded();

}  // namespace kr::docs::internal
