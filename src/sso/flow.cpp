/*
 * Turns a Flow into an encrypted cookie value and back. seal writes the fields as JSON, encrypts
 * them and puts the nonce in front; open undoes these steps in reverse and gives the same plain
 * error for each failure. Both need the same key and cookie name, so a value moved to a cookie of
 * another name does not open.
 */
#include "sso/internal/flow.h"

#include "secrets/secrets.h"
#include "util/crypto.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace kr::sso::internal {

namespace {

constexpr std::string_view kLabel = "korvane sso flow cookie";  // 23 bytes, fixed forever
static_assert(kLabel.size() == 23);
constexpr size_t kNonce = 12;

Error invalid() { return Error::Plain("invalid"); }

}  // namespace

// Hashing gives the 32 bytes AES-256 needs, whatever the length of key.
FlowCipher::FlowCipher(std::string_view key, std::string cookieName)
    : key_(Sha256(std::string(kLabel) + std::string(key))), name_(std::move(cookieName)) {}

Result<std::string> FlowCipher::seal(const Flow& f) const {
  JSONWriter w;
  w.BeginObject();
  w.Key("p").String(f.p).Key("s").String(f.s).Key("n").String(f.n).Key("v").String(f.v).Key("r").String(f.r);
  if (!f.d.empty()) w.Key("d").String(f.d);
  w.Key("e").Int(f.e).EndObject();
  // GCM loses its protection when a nonce repeats under one key, so each seal draws a new one.
  auto nonce = RandomBytes(kNonce);
  if (!nonce) return Fail(nonce.error());
  std::string sealed;
  if (!secrets::AesGcmSeal(key_, *nonce, w.str(), name_, sealed)) return Fail(Error::Plain("flow cookie: sealing failed"));
  return Base64URL(*nonce + sealed);
}

Result<Flow> FlowCipher::open(std::string_view value) const {
  std::string raw;
  if (!DecodeBase64URL(value, raw) || raw.size() < kNonce) return Fail(invalid());
  std::string plain;
  if (!secrets::AesGcmOpen(key_, std::string_view(raw).substr(0, kNonce), std::string_view(raw).substr(kNonce), name_,
                           plain))
    return Fail(invalid());
  auto doc = JSONDoc::Parse(plain);
  if (!doc || doc->Root().kind() != JSONView::Kind::Object) return Fail(invalid());
  Flow f;
  const JSONView o = doc->Root();
  // An absent string stays empty, which is how the d that seal leaves out is read back.
  for (auto [key, field] : {std::pair{"p", &f.p}, {"s", &f.s}, {"n", &f.n}, {"v", &f.v}, {"r", &f.r}, {"d", &f.d}}) {
    auto v = o.Find(key);
    if (!v) continue;
    if (v->kind() != JSONView::Kind::String) return Fail(invalid());
    *field = std::string(v->AsString());
  }
  auto e = o.Find("e");
  if (!e || e->kind() != JSONView::Kind::Int) return Fail(invalid());
  // The expiry is read but not enforced: an expired flow opens too, and comparing e with the clock
  // is up to the caller.
  f.e = e->AsInt();
  return f;
}

}  // namespace kr::sso::internal
