// Sync connections to other instances.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/records_library.h"
#include "store/store.h"

namespace kr::store {

// Tokens are sealed through SecretSeal on write ("ENC:" + sealed text) and
// opened through SecretOpen on read; a token that cannot be opened reads as
// empty. Writing a non-empty token without a SecretSeal hook fails.
Result<std::vector<Connection>> ListConnections(Store& st);
Result<Connection> GetConnection(Store& st, int64_t id);
Result<void> CreateConnection(Store& st, Connection& c);
// Writes name, url and token; a changed URL forgets the sync state. A row
// whose stored token cannot be opened keeps it when c.Token is empty, so an
// edit that did not supply a new token never destroys it.
Result<void> UpdateConnection(Store& st, const Connection& c);
// Records a successful sync ("push" or "pull") with both fingerprints.
Result<void> SyncedConnection(Store& st, int64_t id, std::string_view lastSync, std::string_view localFP,
                              std::string_view remoteFP);
Result<void> DeleteConnection(Store& st, int64_t id);

}  // namespace kr::store
