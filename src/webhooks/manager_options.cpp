/*
 * Wires a WebhookManager to its surroundings: sealing by the keeper, the schema version from the
 * store, and a transport chosen by publicOnly.
 */
#include "collections/schema.h"
#include "safenet/safenet.h"
#include "secrets/secrets.h"
#include "webhooks/webhooks.h"

namespace kr::webhooks {

WebhookManager::Options ManagerOptions(secrets::SecretKeeper& keeper, store::Store& st, bool publicOnly) {
  WebhookManager::Options o;
  // The lambdas hold keeper and st by reference, so both must outlive every manager built from
  // these options.
  o.Seal = [&keeper](std::string_view plain) { return keeper.EncryptSecret(plain); };
  o.Open = [&keeper](std::string_view sealed) { return keeper.DecryptSecret(sealed); };
  o.SchemaVersion = [&st]() -> std::string {
    auto doc = collections::schemaSnapshot(st);
    return doc ? doc->Version : "";
  };
  o.Transport = publicOnly ? safenet::PublicTransport({}) : safenet::Transport();
  return o;
}

}  // namespace kr::webhooks
