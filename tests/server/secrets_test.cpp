#include <gtest/gtest.h>

#include "secrets/secrets.h"
#include "server_fixture.h"

namespace kr::server {
namespace {

TEST_F(ServerTest, StoreSealsSecretsThroughTheServerKey) {
  srv_->DataDir = dir_.Path().string();
  ASSERT_TRUE(store_->GetOptions().SecretSeal && store_->GetOptions().SecretOpen);
  auto sealed = store_->GetOptions().SecretSeal("peer-token");
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->rfind("v1:", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "secret.key"));
  EXPECT_EQ(*store_->GetOptions().SecretOpen(*sealed), "peer-token");

  auto bound = srv_->encryptBound("refresh", "provider-a");
  ASSERT_TRUE(bound);
  EXPECT_EQ(*srv_->decryptBound(*bound, "provider-a"), "refresh");

  // A changed key source makes stored secrets undecryptable, not a crash.
  srv_->EncryptionKey = std::string(40, 'z');
  auto r = store_->GetOptions().SecretOpen(*sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "storage.secretUndecryptable");
  EXPECT_TRUE(r.error().Is(secrets::ErrSecretUndecryptable));
}

}  // namespace
}  // namespace kr::server
