// The admin switch: an administrator can turn the admin app off at run time
// (headless), kept in the setting "admin_disabled" ("1" off, anything else
// on) and read once at start.
//
// Thread-safety: the functions may run concurrently; the flag is atomic.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "access/answer.h"
#include "store/store_fwd.h"
#include "util/fields_fwd.h"

namespace kr::access {

extern const Error ErrHeadlessForced;    // system.headlessForced
extern const Error ErrWriteTokenNeeded;  // system.writeTokenNeeded

// The start value of the switch from the stored setting.
bool AdminOffFromSetting(std::string_view stored);
// What -enable-admin does without a running server.
Result<void> EnableAdmin(store::Store& st);

struct SystemInfo {
  bool Headless = false;     // forced by the start option
  bool MasterToken = false;  // a master token is configured
  std::string Version;
};

// Body of PUT /api/v1/system.
struct SystemRequest {
  std::optional<bool> AdminEnabled;
  static const FieldTable<SystemRequest>& Fields();
};

Answer GetSystem(store::Store& st, const SystemInfo& info, const std::atomic<bool>& adminOff);
Answer PutSystem(store::Store& st, const SystemInfo& info, std::atomic<bool>& adminOff, const SystemRequest& body);

}  // namespace kr::access
