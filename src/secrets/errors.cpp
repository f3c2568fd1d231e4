/*
 * Defines the error rows for stored secrets and the ready-made Error values built from them;
 * initialisation follows definition order within a source file, so the rows must stay above the
 * values.
 */
#include "secrets/errors.h"

#include "secrets/secrets.h"

namespace kr::secrets {

const ErrorCode kSecretUndecryptable{
    "secrets", "storage.secretUndecryptable",
    "stored secret cannot be decrypted \u2013 was KR_ENCRYPTION_KEY or data/secret.key changed?", Kind::Internal};
const ErrorCode kKeyFileInvalid{"secrets", "storage.keyFileInvalid", "data/secret.key is too short or damaged",
                                Kind::Internal};
// Made here, after their rows.
const Error ErrSecretUndecryptable = Error::Of(kSecretUndecryptable);
// The 32 repeats kMinMaterial of secrets.cpp; change both together.
const Error ErrKeyFileInvalid = Error::Of(kKeyFileInvalid, {{"min", ParamInt(32)}});

}  // namespace kr::secrets
