/*
 * Checks how SecretKeeper seals strings and opens them again, with the key taken either from the
 * Configure call or from a key file in a temporary directory. Values are sealed by one keeper and
 * then opened under the same or a different key, context or method. Refusals come back as error
 * values, so the tests check the kind of error too.
 */
#include "secrets/secrets.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace kr::secrets {
namespace {

using test::TempDir;

std::string keyFile(const TempDir& d) { return d.File("secret.key"); }

TEST(Secrets, KeyFileCreatedOnceAndReused) {
  TempDir d;
  SecretKeeper k;
  k.Configure("", d.Path().string());
  // Opening the empty value touches no key.
  EXPECT_EQ(*k.DecryptSecret(""), "");
  EXPECT_FALSE(std::filesystem::exists(keyFile(d)));

  auto a = k.EncryptSecret("hunter2");
  ASSERT_TRUE(a) << a.error().Message();
  struct stat st{};
  ASSERT_EQ(stat(keyFile(d).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 65);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto b = k.EncryptSecret("hunter2");
  EXPECT_NE(*a, *b) << "a fresh nonce each time";
  EXPECT_EQ(a->rfind("v1:", 0), 0u);

  // The second keeper shares only the directory with the first, so it must read the key back from
  // the file to open both values.
  SecretKeeper restarted;
  restarted.Configure("", d.Path().string());
  EXPECT_EQ(*restarted.DecryptSecret(*a), "hunter2");
  EXPECT_EQ(*restarted.DecryptSecret(*b), "hunter2");
}

TEST(Secrets, ShortKeyFileRefused) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Surrounding whitespace does not count towards the minimum: the first text is 37 bytes but
  // holds only 31 key characters, the second holds exactly 32 before its newline.
  const Case cases[] = {{"  \n" + std::string(31, 'a') + " \n\n", false}, {std::string(32, 'a') + "\n", true}};
  for (const auto& c : cases) {
    TempDir d;
    std::ofstream(keyFile(d)) << c.text;
    SecretKeeper k;
    k.Configure("", d.Path().string());
    auto r = k.EncryptSecret("x");
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrKeyFileInvalid));
      EXPECT_EQ(r.error().ParamsMap().at("min"), "32");
      std::ifstream in(keyFile(d));
      std::string back((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(back, c.text) << "never overwritten";
    }
  }
}

TEST(Secrets, FormsAndContextsDoNotCross) {
  SecretKeeper k;
  k.Configure(std::string(40, 'k'), "");
  auto plain = *k.EncryptSecret("s");
  auto bound = *k.EncryptBound("s", "provider-a");
  EXPECT_EQ(bound.rfind("v2:", 0), 0u);
  EXPECT_EQ(*k.DecryptBound(bound, "provider-a"), "s");
  EXPECT_EQ(*k.DecryptSecret(*k.EncryptSecret("")), "") << "the empty secret seals like any other";
  // The flag picks the opener that does not fit: the plain value goes to DecryptBound, the bound
  // one to DecryptSecret.
  const std::pair<std::string, bool> wrong[] = {{plain, true}, {bound, false}};
  for (const auto& [v, asBound] : wrong) {
    auto r = asBound ? k.DecryptBound(v, "provider-a") : k.DecryptSecret(v);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrSecretUndecryptable));
  }
  // The last two keep most of a good value: one changes only the prefix, the other only the final
  // four characters.
  const std::string damaged[] = {"v1:", "v1:!!!", "v1:AAAA", "x1:" + plain.substr(3), plain.substr(0, plain.size() - 4) + "AAA="};
  for (const auto& v : damaged) {
    auto r = k.DecryptSecret(v);
    ASSERT_FALSE(r) << v;
    EXPECT_TRUE(r.error().Is(ErrSecretUndecryptable)) << v;
  }
  auto other = k.DecryptBound(bound, "provider-b");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrSecretUndecryptable));
}

TEST(Secrets, SwitchingKeySourceGivesUndecryptable) {
  TempDir d;
  SecretKeeper k;
  k.Configure(std::string(32, 'e'), d.Path().string());
  auto sealed = *k.EncryptSecret("token");
  // Same directory, but no key passed in, so the key now comes from the file there. The failure
  // also shows that the passed key won over the directory before.
  k.Configure("", d.Path().string());
  auto r = k.DecryptSecret(sealed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSecretUndecryptable));
  SecretKeeper none;
  auto e = none.EncryptSecret("x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "no data directory for secret.key");
}

}  // namespace
}  // namespace kr::secrets
