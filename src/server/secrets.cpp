#include "server/server.h"

namespace kr::server {

// The start fields are set by main after New; the keeper follows them, so a
// secret sealed before or after they are applied always uses the current key
// source.
secrets::SecretKeeper& Server::secretKeeper() {
  std::lock_guard lock(encMu);
  if (!keeperSet || keeperKey != EncryptionKey || keeperDir != DataDir) {
    keeper.Configure(EncryptionKey, DataDir);
    keeperKey = EncryptionKey;
    keeperDir = DataDir;
    keeperSet = true;
  }
  return keeper;
}

Result<std::string> Server::encKey() { return secretKeeper().Key(); }
Result<std::string> Server::encryptSecret(std::string_view plain) { return secretKeeper().EncryptSecret(plain); }
Result<std::string> Server::decryptSecret(std::string_view sealed) { return secretKeeper().DecryptSecret(sealed); }
Result<std::string> Server::encryptBound(std::string_view plain, std::string_view context) {
  return secretKeeper().EncryptBound(plain, context);
}
Result<std::string> Server::decryptBound(std::string_view sealed, std::string_view context) {
  return secretKeeper().DecryptBound(sealed, context);
}

}  // namespace kr::server
