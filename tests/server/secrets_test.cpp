// Stored secrets: the store seals through the keeper the server was given.
#include <gtest/gtest.h>

#include "secrets/secrets.h"
#include "support/server_fixture.h"

namespace kr::server {
namespace {

TEST_F(ServerTest, StoreSealsSecretsThroughTheServerKey) {
  ASSERT_TRUE(store_->GetOptions().SecretSeal && store_->GetOptions().SecretOpen);
  auto sealed = store_->GetOptions().SecretSeal("peer-token");
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->rfind("v1:", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "secret.key"));
  EXPECT_EQ(*store_->GetOptions().SecretOpen(*sealed), "peer-token");
  EXPECT_EQ(*srv_->DecryptSecret(*sealed), "peer-token");

  auto bound = srv_->EncryptBound("refresh", "provider-a");
  ASSERT_TRUE(bound);
  EXPECT_EQ(*srv_->DecryptBound(*bound, "provider-a"), "refresh");

  // A changed key source makes stored secrets undecryptable, not a crash.
  secrets::SecretKeeper other;
  other.Configure(std::string(40, 'z'), dir_.Path().string());
  auto r = other.DecryptSecret(*sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "storage.secretUndecryptable");
  EXPECT_TRUE(r.error().Is(secrets::ErrSecretUndecryptable));
}

}  // namespace
}  // namespace kr::server
