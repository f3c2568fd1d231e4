/*
 * Reports and changes whether the admin app is on, from the start option, the stored switch and an
 * atomic flag. PutSystem checks a change, stores it, then sets the flag that GetSystem reads. Both
 * reply through GetSystem, so a change answers with the resulting state.
 */
#include "access/system.h"

#include "store/settings.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/json_writer.h"

namespace kr::access {

const FieldTable<SystemRequest>& SystemRequest::Fields() {
  static const FieldTable<SystemRequest> t{{"admin_enabled", &SystemRequest::AdminEnabled}};
  return t;
}

bool AdminOffFromSetting(std::string_view stored) { return stored == "1"; }

Result<void> EnableAdmin(store::Store& st) { return store::SetSetting(st, "admin_disabled", "0"); }

Answer GetSystem(store::Store& st, const SystemInfo& info, const std::atomic<bool>& adminOff) {
  auto n = store::WriteTokenCount(st);
  if (!n) return Fail(n.error());
  JSONWriter w;
  w.BeginObject();
  w.Key("admin_enabled").Bool(!info.Headless && !adminOff.load());
  w.Key("forced").Bool(info.Headless);
  // The master token counts as one more: 2 stored write tokens plus a master token give 3.
  w.Key("write_tokens").Int(*n + (info.MasterToken ? 1 : 0));
  w.Key("version").String(info.Version);
  w.Key("master_token").Bool(info.MasterToken);
  w.EndObject();
  return JSONReply(200, w.Take());
}

Answer PutSystem(store::Store& st, const SystemInfo& info, std::atomic<bool>& adminOff, const SystemRequest& body) {
  if (!body.AdminEnabled) return GetSystem(st, info, adminOff);
  if (info.Headless) return Fail(ErrHeadlessForced);
  const bool enable = *body.AdminEnabled;
  if (!enable) {
    auto n = store::WriteTokenCount(st);
    if (!n) return Fail(n.error());
    if (*n == 0 && !info.MasterToken) return Fail(ErrWriteTokenNeeded);
  }
  // Stored before the flag changes: if the write fails, the running state stays as it was.
  if (auto s = store::SetSetting(st, "admin_disabled", enable ? "0" : "1"); !s) return Fail(s.error());
  adminOff.store(!enable);
  return GetSystem(st, info, adminOff);
}

}  // namespace kr::access
