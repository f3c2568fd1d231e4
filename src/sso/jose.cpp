// JWS checks over cjose; the header is read by us first so that the
// algorithm policy holds before cjose sees the token.
#include "sso/internal/jose.h"

#include <cjose/cjose.h>

#include <optional>
#include <vector>

#include "util/crypto.h"
#include "util/dynlib.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace kr::sso::internal {

namespace {

// Headers of real tokens are a few hundred bytes; tokens carry at most a
// large group list.
constexpr size_t kMaxHeader = 4096;
constexpr size_t kMaxToken = 256 * 1024;

// cjose, loaded when the first key set is read: linked, it and the part of
// OpenSSL it uses would be mapped and relocated at every start of the
// program, for a sign-in that most sites never configure.
struct CjoseLib {
  // decltype takes each signature from cjose.h without using the symbol, so the pointers match the
  // header and nothing has to be linked.
  decltype(&::cjose_jwk_import) jwk_import;
  decltype(&::cjose_jwk_get_kty) jwk_get_kty;
  decltype(&::cjose_jwk_EC_get_curve) jwk_EC_get_curve;
  decltype(&::cjose_jwk_release) jwk_release;
  decltype(&::cjose_jws_import) jws_import;
  decltype(&::cjose_jws_verify) jws_verify;
  decltype(&::cjose_jws_get_plaintext) jws_get_plaintext;
  decltype(&::cjose_jws_release) jws_release;
};

// Opens the library and resolves all the functions above; one missing symbol fails the load, so
// callers need not test single pointers.
Result<CjoseLib> loadCjose() {
  auto lib = DynLib::Open("libcjose.so.0");
  if (!lib) return Fail(lib.error());
  CjoseLib c{};
  for (auto r : {lib->Symbol("cjose_jwk_import", c.jwk_import), lib->Symbol("cjose_jwk_get_kty", c.jwk_get_kty),
                 lib->Symbol("cjose_jwk_EC_get_curve", c.jwk_EC_get_curve),
                 lib->Symbol("cjose_jwk_release", c.jwk_release), lib->Symbol("cjose_jws_import", c.jws_import),
                 lib->Symbol("cjose_jws_verify", c.jws_verify),
                 lib->Symbol("cjose_jws_get_plaintext", c.jws_get_plaintext),
                 lib->Symbol("cjose_jws_release", c.jws_release)}) {
    if (!r) return Fail(r.error());
  }
  return c;
}

// The static is initialised once, even with several threads arriving together, and it keeps a
// failure too: a library that could not be loaded is not tried again until the process restarts.
// The pointer returned stays valid for the life of the program.
Result<const CjoseLib*> cjose() {
  static const Result<CjoseLib> lib = loadCjose();
  if (!lib) return Fail(lib.error());
  return &*lib;
}

// Only what the library made is freed, so it is loaded by then.
struct JWKFree {
  void operator()(cjose_jwk_t* k) const { (*cjose())->jwk_release(k); }
};
struct JWSFree {
  void operator()(cjose_jws_t* j) const { (*cjose())->jws_release(j); }
};

enum class Family { RSA, EC256 };

struct Key {
  std::string kid, alg;
  Family family;
  // Null only while Parse is building the key; a key stored in a set has been imported and its
  // type confirmed. The unique_ptr also makes Key move-only.
  std::unique_ptr<cjose_jwk_t, JWKFree> jwk;
};

// A missing member and one of another type both read as "". Only the latter sets wrongType, and
// nothing here resets it, so one flag can gather the result of several reads.
std::string text(const JSONView& o, std::string_view key, bool* wrongType = nullptr) {
  auto v = o.Find(key);
  if (!v) return {};
  if (v->kind() != JSONView::Kind::String) {
    if (wrongType) *wrongType = true;
    return {};
  }
  return std::string(v->AsString());
}

// A key that names an algorithm serves that one alone: an RSA key marked RS256 refuses PS256,
// while an unmarked one takes both. Any other name, such as HS256, fits no key, so a public key
// can't end up as an HMAC secret.
bool fits(const Key& k, std::string_view alg) {
  if (!k.alg.empty() && k.alg != alg) return false;
  if (alg == "RS256" || alg == "PS256") return k.family == Family::RSA;
  if (alg == "ES256") return k.family == Family::EC256;
  return false;
}

}  // namespace

struct KeySet::Impl {
  std::vector<Key> keys;
};

// Reads the set key by key. Each continue drops one key and leaves the rest usable, so a set can
// succeed with no keys at all; Size tells the caller.
Result<KeySet> KeySet::Parse(std::string_view json) {
  auto doc = JSONDoc::Parse(json);
  if (!doc) return Fail(Error::Plain("key set: " + doc.error().Message()));
  auto list = doc->Root().kind() == JSONView::Kind::Object ? doc->Root().Find("keys") : std::nullopt;
  if (!list || list->kind() != JSONView::Kind::Array) return Fail(Error::Plain("key set: no keys list"));
  auto cj = cjose();
  if (!cj) return Fail(Error::WithCause("key set: " + cj.error().Message(), cj.error()));
  auto impl = std::make_shared<Impl>();
  for (size_t i = 0; i < list->Size(); i++) {
    JSONView o = list->Item(i);
    if (o.kind() != JSONView::Kind::Object) continue;
    bool bad = false;
    const std::string kty = text(o, "kty", &bad), use = text(o, "use", &bad), crv = text(o, "crv", &bad);
    // RSA is a placeholder here; the kty test below sets the real family or drops the key.
    Key k{text(o, "kid", &bad), text(o, "alg", &bad), Family::RSA, nullptr};
    if (bad || (!use.empty() && use != "sig")) continue;
    if (kty == "RSA") {
      k.family = Family::RSA;
    } else if (kty == "EC" && crv == "P-256") {
      k.family = Family::EC256;
    } else {
      continue;  // symmetric keys never verify a provider's token
    }
    // With its own alg passed in, the first test in fits can't fail, so this compares alg with the
    // family: an RSA key marked ES256 is dropped.
    if (!k.alg.empty() && !fits(k, k.alg)) continue;
    // cjose asserts (aborts the process) on some malformed members: it is
    // handed only the public members, checked and re-encoded by us.
    auto member = [&](std::string_view key, size_t min, size_t max) -> std::optional<std::string> {
      std::string raw;
      auto v = o.Find(key);
      if (!v || v->kind() != JSONView::Kind::String || !DecodeBase64URL(v->AsString(), raw) || raw.size() < min ||
          raw.size() > max)
        return std::nullopt;
      return Base64URL(raw);
    };
    JSONWriter kw;
    kw.BeginObject();
    if (k.family == Family::RSA) {
      // The limits are in decoded bytes: a modulus of 64 to 2048 bytes is about 512 to 16384 bits.
      auto n = member("n", 64, 2048), e = member("e", 1, 8);
      if (!n || !e) continue;
      kw.Key("kty").String("RSA").Key("n").String(*n).Key("e").String(*e);
    } else {
      // P-256 coordinates are 256-bit numbers written at full width, leading zeros included, hence
      // exactly 32 bytes.
      auto x = member("x", 32, 32), y = member("y", 32, 32);
      if (!x || !y) continue;
      kw.Key("kty").String("EC").Key("crv").String("P-256").Key("x").String(*x).Key("y").String(*y);
    }
    const std::string keyText = kw.EndObject().Take();
    cjose_err err{};
    k.jwk.reset((*cj)->jwk_import(keyText.data(), keyText.size(), &err));
    if (!k.jwk) continue;
    // fits judges by family alone, so the type and curve cjose made of the key must agree with it
    // before the key is stored.
    const cjose_jwk_kty_t got = (*cj)->jwk_get_kty(k.jwk.get(), &err);
    if ((k.family == Family::RSA && got != CJOSE_JWK_KTY_RSA) ||
        (k.family == Family::EC256 &&
         (got != CJOSE_JWK_KTY_EC || (*cj)->jwk_EC_get_curve(k.jwk.get(), &err) != CJOSE_JWK_EC_P_256)))
      continue;
    impl->keys.push_back(std::move(k));
  }
  return KeySet(std::move(impl));
}

size_t KeySet::Size() const { return d_->keys.size(); }

// Sees only the keys Parse kept: the id of a skipped key counts as unknown.
bool KeySet::HasKid(std::string_view kid) const {
  for (const auto& k : d_->keys)
    if (k.kid == kid) return true;
  return false;
}

// Goes from cheap checks to costly ones: size and segments, then the header and its algorithm,
// then the choice of keys, and cjose last. The payload is returned only after a key has verified
// the signature.
Result<std::string> verifyJWS(const KeySet& keys, std::string_view compact, bool* unknownKid) {
  if (unknownKid) *unknownKid = false;
  if (compact.size() > kMaxToken) return Fail(Error::Plain("token too large"));
  const size_t d1 = compact.find('.');
  // A missing first dot is passed on as npos, so the next test covers both cases; npos + 1 would
  // wrap to 0 and search from the start. For "a.b", d1 is 1 and d2 is npos, and the token is
  // refused.
  const size_t d2 = d1 == std::string_view::npos ? d1 : compact.find('.', d1 + 1);
  if (d2 == std::string_view::npos || compact.find('.', d2 + 1) != std::string_view::npos)
    return Fail(Error::Plain("malformed token: not three segments"));
  const std::string_view head = compact.substr(0, d1);
  if (head.size() > kMaxHeader) return Fail(Error::Plain("malformed token: header too large"));
  std::string headJSON;
  if (head.empty() || !DecodeBase64URL(head, headJSON)) return Fail(Error::Plain("malformed token: bad header"));
  auto hdoc = JSONDoc::Parse(headJSON);
  if (!hdoc || hdoc->Root().kind() != JSONView::Kind::Object) return Fail(Error::Plain("malformed token: bad header"));
  bool bad = false;
  const std::string alg = text(hdoc->Root(), "alg", &bad), kid = text(hdoc->Root(), "kid", &bad);
  // A kid of the wrong type must not pass for a missing one, which would let every fitting key be
  // tried.
  if (bad) return Fail(Error::Plain("malformed token: bad header"));
  // JWS requires a token to be refused when it marks an extension critical that the reader doesn't
  // support; none is supported here, so the member's presence is enough.
  if (hdoc->Root().Find("crit")) return Fail(Error::Plain("token header names critical extensions"));
  // The name comes from the token, so the message takes at most 16 bytes of it.
  if (alg != "RS256" && alg != "PS256" && alg != "ES256")
    return Fail(Error::Plain("algorithm \"" + alg.substr(0, 16) + "\" not allowed"));

  // Without a kid, each key that fits the algorithm is a candidate. The pointers lead into the
  // shared set, which keys holds for the whole call.
  std::vector<const Key*> candidates;
  for (const auto& k : keys.d_->keys)
    if ((kid.empty() || k.kid == kid) && fits(k, alg)) candidates.push_back(&k);
  if (candidates.empty()) {
    // Only an id absent from the set raises unknownKid. A known id whose key doesn't fit the
    // algorithm gets the other message, without the hint to fetch again.
    if (!kid.empty() && !keys.HasKid(kid)) {
      if (unknownKid) *unknownKid = true;
      return Fail(Error::Plain("no key with the token's key id"));
    }
    return Fail(Error::Plain("no key fits algorithm " + alg));
  }

  // Every segment must be clean base64url before cjose decodes it.
  std::string scratch;
  // For "aa.bbb.cc", d1 is 2 and d2 is 6, so the payload starts at 3 and is 6 - 2 - 1 = 3 long.
  // The decoded bytes are discarded; only the validity counts.
  if (!DecodeBase64URL(compact.substr(d1 + 1, d2 - d1 - 1), scratch) || !DecodeBase64URL(compact.substr(d2 + 1), scratch))
    return Fail(Error::Plain("malformed token: bad encoding"));
  auto cj = cjose();
  if (!cj) return Fail(cj.error());
  cjose_err err{};
  std::unique_ptr<cjose_jws_t, JWSFree> jws((*cj)->jws_import(compact.data(), compact.size(), &err));
  if (!jws) return Fail(Error::Plain("malformed token"));
  // Several keys may share an id or the token may name none, so a failed check just moves on to
  // the next key.
  for (const Key* k : candidates) {
    if (!(*cj)->jws_verify(jws.get(), k->jwk.get(), &err)) continue;
    uint8_t* plain = nullptr;
    size_t len = 0;
    if (!(*cj)->jws_get_plaintext(jws.get(), &plain, &len, &err)) break;
    // The buffer belongs to jws, which is released on return, so the payload is copied out.
    return std::string(reinterpret_cast<const char*>(plain), len);
  }
  return Fail(Error::Plain("signature invalid"));
}

}  // namespace kr::sso::internal
