// Key-set parsing and the signature check's key choice.
#include <gtest/gtest.h>

#include "fake_provider.h"
#include "sso/internal/jose.h"

namespace kr::sso::internal {
namespace {

using test::Jwk;
using test::Sign;

// Entries are pasted in as raw text, so a case can pass any JSON value. The comma is skipped only
// while the text still ends in '[', which is true just before the first entry.
std::string set(std::initializer_list<std::string> keys) {
  std::string s = "{\"keys\":[";
  for (const auto& k : keys) s += (s.back() == '[' ? "" : ",") + k;
  return s + "]}";
}

// A public key text with one member replaced or removed (value "" removes).
std::string edit(std::string key, const std::string& member, const std::string& value) {
  // Works on the text, not on parsed JSON: it finds only string members written without spaces, as
  // in "kid":"k1".
  auto at = key.find("\"" + member + "\":\"");
  // An absent member is added before the closing brace, even when the value is "".
  if (at == std::string::npos) return key.substr(0, key.size() - 1) + ",\"" + member + "\":\"" + value + "\"}";
  // The offset skips the name, its two quotes, the colon and the value's opening quote: for kid at
  // 0 the value starts at 7, and with k1 the closing quote is at 9.
  auto end = key.find('"', at + member.size() + 4);
  if (value.empty()) {
    // One comma has to go with the member: the one before it, or for a first member the one after
    // it, so a first member needs another behind it.
    size_t from = key[at - 1] == ',' ? at - 1 : at, to = key[at - 1] == ',' ? end + 1 : end + 2;
    return key.erase(from, to - from);
  }
  return key.replace(at, end + 1 - at, "\"" + member + "\":\"" + value + "\"");
}

TEST(KeySet, Parse) {
  const std::string rsa = Jwk::SharedRSA("k1").Public(), ec = Jwk::SharedEC("e1").Public();
  struct Case {
    const char* name;
    std::string json;
    int keys;  // -1 = the text fails
  };
  // A count of 0 means the text parsed but no entry was kept: one unusable key doesn't fail the
  // whole set.
  const Case cases[] = {
      {"rsa and ec", set({rsa, ec}), 2},
      {"not JSON", "{", -1},
      {"no list", R"({"keys":{}})", -1},
      {"not an object", "[]", -1},
      {"junk entries", R"({"keys":[1,"x",null,{}]})", 0},
      {"unknown type", set({R"({"kty":"OKP","crv":"Ed25519","x":"AAAA"})"}), 0},
      {"symmetric", set({R"({"kty":"oct","k":"c2VjcmV0"})"}), 0},
      {"rsa without n", set({edit(rsa, "n", "")}), 0},
      {"ec on another curve", set({edit(ec, "crv", "P-384")}), 0},
      {"ec with a broken point", set({edit(ec, "x", "AAAA")}), 0},
      {"encryption key", set({edit(rsa, "use", "enc")}), 0},
      {"rsa claiming ES256", set({edit(rsa, "alg", "ES256")}), 0},
      {"rsa claiming HS256", set({edit(rsa, "alg", "HS256")}), 0},
      {"kid of another type, and a key without kid", set({edit(rsa, "kid", "") .insert(1, R"("kid":5,)"), edit(ec, "kid", "")}), 1},
      // cjose aborts the process on some such members; they never reach it.
      {"rsa with a broken exponent", set({R"({"kty":"RSA","e":"A=AB","n":"AQAB"})", edit(rsa, "e", "A=AB")}), 0},
      {"rsa with a tiny modulus", set({R"({"kty":"RSA","e":"AQAB","n":"AQAB"})"}), 0},
      {"ec with a broken y", set({edit(ec, "y", "x_FEzRu9m36HLN_tue659LNp=W6pCyStikYjKIWI5a0")}), 0},
      {"private members dropped", set({rsa.substr(0, rsa.size() - 1) + R"(,"d":"A=AB","p":"!!"})"}), 1},
      {"duplicate ids", set({rsa, edit(Jwk::SharedRSA("k9").Public(), "kid", "k1")}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ks = KeySet::Parse(c.json);
    if (c.keys < 0) {
      EXPECT_FALSE(ks.has_value());
      continue;
    }
    ASSERT_TRUE(ks.has_value()) << ks.error().Message();
    EXPECT_EQ(ks->Size(), size_t(c.keys));
  }
}

TEST(VerifyJWS, KeyChoice) {
  const Jwk a = Jwk::SharedRSA("k1"), b = Jwk::SharedRSA("k9"), e = Jwk::SharedEC("e1");
  // Two keys under one id: each signature is checked against both.
  auto dup = KeySet::Parse(set({a.Public(), edit(b.Public(), "kid", "k1")}));
  ASSERT_TRUE(dup.has_value());
  // Starts as true, so the check below proves that the call cleared it.
  bool unknown = true;
  // The kid is left out because b's own id, k9, is not in the set, where its key is listed as k1.
  auto signedByB = Sign(b, "RS256", "{}", false);
  // Without a kid every fitting key is tried.
  EXPECT_TRUE(verifyJWS(*dup, signedByB, &unknown).has_value());
  EXPECT_FALSE(unknown);
  // An alg the key states otherwise is refused.
  auto rsOnly = KeySet::Parse(set({edit(a.Public(), "alg", "RS256")}));
  // The signature is genuine and from the right key; only the algorithm differs, as the RS256
  // token accepted next confirms.
  EXPECT_FALSE(verifyJWS(*rsOnly, Sign(a, "PS256", "{}"), &unknown).has_value());
  EXPECT_TRUE(verifyJWS(*rsOnly, Sign(a, "RS256", "{}"), &unknown).has_value());
  auto ecSet = KeySet::Parse(set({e.Public()}));
  EXPECT_FALSE(verifyJWS(*ecSet, Sign(a, "RS256", "{}"), &unknown).has_value());
  EXPECT_TRUE(unknown);  // k1 is not in this set
  auto tampered = Sign(e, "ES256", R"({"a":1})");
  // Flips the low bit of the payload's second character: eyJ... becomes exJ..., still valid
  // base64url, but no longer the text that was signed.
  tampered[tampered.find('.') + 2] ^= 1;
  EXPECT_FALSE(verifyJWS(*ecSet, tampered, &unknown).has_value());
  EXPECT_FALSE(verifyJWS(*ecSet, R"(eyJhbGciOiJFUzI1NiIsImNyaXQiOlsiZXhwIl19.e30.AA)", &unknown).has_value());  // crit
}

}  // namespace
}  // namespace kr::sso::internal
