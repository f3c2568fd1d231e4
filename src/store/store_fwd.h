// Forward declaration of the store handle, for headers that only pass it on;
// store/store.h has the definition.
#pragma once

namespace kr::store {
class Store;
}  // namespace kr::store
