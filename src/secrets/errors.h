// The catalogue of the sealing of stored secrets: a sealed value that does
// not open, a key file that is no key. Both are failures of this
// installation, never the client's: answered 500 without their text.
#pragma once

#include "apierr/error.h"

namespace kr::secrets {

extern const ErrorCode kSecretUndecryptable;  // storage.secretUndecryptable
extern const ErrorCode kKeyFileInvalid;       // storage.keyFileInvalid (params: min)

}  // namespace kr::secrets
