// Record types of the data store. Each domain adds its records here (or in a
// header of its own included from here).
#pragma once

#include <cstdint>
#include <string>

namespace kr::store {

// A stored answer of an idempotent batch request.
struct BatchLog {
  std::string Key;
  std::string RequestHash;
  int64_t Status = 0;
  std::string Response;
  int64_t CreatedAt = 0;
};

// A page or collection entry whose scheduled publish state change is due.
struct ScheduledRef {
  std::string Kind;  // "page" or "item"
  int64_t ID = 0;
  int64_t CollectionID = 0;
};

}  // namespace kr::store

#include "store/records_content.h"
#include "store/records_material.h"
#include "store/records_library.h"
#include "store/records_accounts.h"
