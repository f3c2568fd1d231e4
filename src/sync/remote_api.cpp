#include "sync/remote_api.h"

namespace kr::sync {

std::unique_ptr<RemoteAPI> RemoteAPI::New(api::FamilyContext&) { return std::make_unique<RemoteAPI>(); }

std::span<const api::Route<RemoteAPI>> RemoteAPI::Routes() {
  using R = api::Route<RemoteAPI>;
  static constexpr R table[] = {
      R::guarded("POST", "/api/v1/connections/select", api::Access::Session, "selectConnection"),
  };
  return table;
}

}  // namespace kr::sync
