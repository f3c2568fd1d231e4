// The server's own coded errors.
#include "server/errors.h"

namespace kr::server {

const ErrorCode kHeadless{"server", "system.headless", "not available (headless)", Kind::NotFound};

}  // namespace kr::server
