/*
 * Tests how private media files are recognized and how time-limited links to them are signed.
 * PrivateFiles maps a requested path to its private original, including uploads still in progress.
 * MediaSigner loads or creates a secret kept sealed in the settings, signs a path together with an
 * expiry time, and checks both again when the link is used. The signer tests share a store that
 * seals secrets and a clock value they change directly.
 */
#include "access/media_sign.h"

#include <gtest/gtest.h>

#include "secrets/secrets.h"
#include "store/files.h"
#include "store/records_library.h"
#include "store/settings.h"
#include "support/store_fixture.h"
#include "util/crypto.h"
#include "seen.h"

namespace kr::access {
namespace {

TEST(PrivateFiles, LookupThroughOriginalsIgnoresCase) {
  PrivateFiles pf;
  // The candidates are possible originals of one requested file, and a match with one is enough.
  // The result has the spelling given to Rebuild, "img/Photo.jpg", not that of the candidate.
  std::vector<std::string> cands = {"img/photo.webp", "img/Photo.JPG"};
  EXPECT_FALSE(pf.Original(cands)) << "no set yet reads as empty";
  pf.Rebuild({"img/Photo.jpg", "doc/a.pdf"});
  EXPECT_EQ(pf.Original(cands), "img/Photo.jpg");
  std::vector<std::string> pub = {"img/other.jpg"};
  EXPECT_FALSE(pf.Original(pub));
}

TEST(PrivateFiles, PendingUploadsSurviveRebuildsUntilDone) {
  PrivateFiles pf;
  // An upload is added before its row exists, marked done afterwards, and dropped by the next
  // rebuild unless that rebuild lists it. Releasing it already in DonePending would leave the file
  // public until the set is read again.
  pf.AddPending("up/New.png");
  std::vector<std::string> c = {"up/new.png"};
  EXPECT_EQ(pf.Original(c), "up/New.png") << "protected before its row exists";
  pf.Rebuild({});
  EXPECT_EQ(pf.Original(c), "up/New.png") << "a rebuild keeps pending paths";
  pf.DonePending("UP/new.png");
  EXPECT_EQ(pf.Original(c), "up/New.png") << "kept until the next rebuild";
  pf.Rebuild({});
  EXPECT_FALSE(pf.Original(c));
}

// Fixture whose store seals and opens secrets through keeper_.
class MediaSign : public store::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The keeper is configured before the store is reopened with the callbacks that use it.
    keeper_.Configure("", dir_.Path().string());
    store::Store::Options o;
    o.SecretSeal = [this](std::string_view p) { return keeper_.EncryptSecret(p); };
    o.SecretOpen = [this](std::string_view s) { return keeper_.DecryptSecret(s); };
    Reopen(std::move(o));
  }
  // Takes a pointer so that changing the value later moves the clock of a signer that already
  // exists.
  MediaSigner signer(int64_t* now) {
    return MediaSigner(*store_, [now] { return *now; });
  }
  secrets::SecretKeeper keeper_;
  int64_t now_ = 1'700'000'000;
};

TEST_F(MediaSign, SecretIsSealedAndReusedAcrossRestarts) {
  auto a = signer(&now_);
  std::string secret = a.Secret();
  EXPECT_EQ(secret.size(), 32u);
  std::string stored = *store::Setting(*store_, "media_sign_secret");
  EXPECT_TRUE(stored.starts_with("v1:")) << "never stored in clear";
  EXPECT_EQ(stored.find(HexLower(secret)), std::string::npos);
  // A second signer on the same store stands for a restart. It must find the same secret, or links
  // handed out earlier would stop working.
  auto b = signer(&now_);
  EXPECT_EQ(b.Secret(), secret);
  EXPECT_EQ(b.Signature("a.jpg", 5), a.Signature("a.jpg", 5));
}

TEST_F(MediaSign, UnusableStoredSecretIsReplaced) {
  // 62 hex digits decode to 31 bytes, one too few. The other values are text that was never
  // sealed, 64 sealed characters that are not hex, and a secret of the right form stored in clear.
  // All are replaced by a new one.
  const std::string shortHex = std::string(62, 'a');
  for (std::string bad : {std::string("zz"), *keeper_.EncryptSecret(shortHex), *keeper_.EncryptSecret(std::string(64, 'g')),
                          std::string(64, 'a') /* clear text */}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(store::SetSetting(*store_, "media_sign_secret", bad));
    auto s = signer(&now_);
    EXPECT_EQ(s.Secret().size(), 32u);
    EXPECT_NE(*store::Setting(*store_, "media_sign_secret"), bad);
  }
}

TEST_F(MediaSign, SignatureChecks) {
  auto s = signer(&now_);
  auto [q, exp] = s.SignedQuery("img/a.jpg", 100);
  // The expiry is an absolute time, so it can be signed and later compared with the clock without
  // storing anything.
  EXPECT_EQ(exp, now_ + 100);
  std::string sig = s.Signature("img/a.jpg", exp);
  EXPECT_EQ(sig.size(), 32u);
  EXPECT_EQ(q, "exp=" + std::to_string(exp) + "&sig=" + sig);

  using Q = std::vector<std::pair<std::string, std::string>>;
  std::string e = std::to_string(exp);
  // The query is a list of pairs because names may repeat, and the first value of a name counts.
  // The tampered row swaps the first character for A, or for B if it is already A, so it is sure
  // to differ.
  struct C {
    const char* name;
    Q query;
    bool ok;
  } cases[] = {
      {"valid", {{"exp", e}, {"sig", sig}}, true},
      {"first values count", {{"sig", sig}, {"exp", e}, {"sig", "x"}, {"exp", "1"}}, true},
      {"tampered sig", {{"exp", e}, {"sig", std::string(sig).replace(0, 1, sig[0] == 'A' ? "B" : "A")}}, false},
      {"31 chars", {{"exp", e}, {"sig", sig.substr(0, 31)}}, false},
      {"33 chars", {{"exp", e}, {"sig", sig + "A"}}, false},
      {"other exp", {{"exp", std::to_string(exp + 1)}, {"sig", sig}}, false},
      {"bad exp", {{"exp", e + "x"}, {"sig", sig}}, false},
      {"no sig", {{"exp", e}}, false},
      {"empty sig", {{"exp", e}, {"sig", ""}}, false},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.Valid("img/a.jpg", c.query), c.ok);
  }
  EXPECT_FALSE(s.Valid("img/b.jpg", Q{{"exp", e}, {"sig", sig}})) << "bound to the path";
  // A link works while now is below exp: the last valid second is exp - 1.
  now_ = exp - 1;
  EXPECT_TRUE(s.Valid("img/a.jpg", Q{{"exp", e}, {"sig", sig}}));
  now_ = exp;
  EXPECT_FALSE(s.Valid("img/a.jpg", Q{{"exp", e}, {"sig", sig}})) << "expires at exp itself";
}

TEST_F(MediaSign, PreviewURLsStableWithinTheHour) {
  auto s = signer(&now_);
  // The expiry is the start of the current hour plus 7200 seconds, so a link lasts between one and
  // two hours and its URL stays cacheable. Offsets 10 and 3510 fall in the same hour; 3610 falls
  // in the next and gives a new URL.
  now_ = 7200 * 1000 + 10;  // just after a full hour
  std::string a = s.PreviewSign("img/a.jpg", "img/a-w400.jpg");
  now_ += 3500;
  EXPECT_EQ(s.PreviewSign("img/a.jpg", "img/a-w400.jpg"), a);
  const int64_t exp = 7200 * 1000 + 7200;
  // The URL names the preview, but the signature is made for the original's path.
  EXPECT_EQ(a, "/media/img/a-w400.jpg?exp=" + std::to_string(exp) + "&sig=" + s.Signature("img/a.jpg", exp));
  now_ += 100;
  EXPECT_NE(s.PreviewSign("img/a.jpg", "img/a-w400.jpg"), a);
}

TEST_F(MediaSign, SignedURLEndpoint) {
  store::File f;
  f.Name = "a.jpg";
  f.Path = "img/a.jpg";
  f.Mime = "image/jpeg";
  ASSERT_TRUE(store::CreateFile(*store_, f));
  auto s = signer(&now_);

  Seen a = CreateSignedURL(*store_, s, f.ID, {});
  ASSERT_EQ(a.Status, 200);
  // Without a requested lifetime the link lasts one day.
  const int64_t exp = now_ + 86400;
  EXPECT_EQ(a.Body, R"({"url":"/media/img/a.jpg?exp=)" + std::to_string(exp) + "\\u0026sig=" + s.Signature(f.Path, exp) +
                        R"(","expires_at":)" + std::to_string(exp) + "}");

  // The lifetime must be from 60 seconds to 30 days, 30 * 86400 = 2592000. An explicit 0 is
  // refused and does not mean the default.
  for (int64_t ttl : {59, 2592001, 0}) {
    SCOPED_TRACE(ttl);
    Seen bad = CreateSignedURL(*store_, s, f.ID, {ttl});
    EXPECT_EQ(bad.Status, 400);
    EXPECT_TRUE(bad.Err->Is(ErrTTLInvalid));
  }
  for (int64_t ttl : {60, 2592000}) EXPECT_EQ(Seen(CreateSignedURL(*store_, s, f.ID, {ttl})).Status, 200);

  Seen missing = CreateSignedURL(*store_, s, f.ID + 99, {});
  EXPECT_EQ(missing.Status, 404);
  EXPECT_TRUE(missing.Err->Is(store::ErrNotFound));
}

}  // namespace
}  // namespace kr::access
