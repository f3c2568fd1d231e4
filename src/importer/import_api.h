// The routes of website import jobs.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include <span>

#include "api/route.h"

namespace kr::importer {

struct ImportAPI {
  static std::span<const api::Route<ImportAPI>> Routes();
};

}  // namespace kr::importer
