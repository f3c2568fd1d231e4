// Fuzz target: what a browser or a provider hands the sign-in client. The
// first byte picks the parser: the flow cookie's open, the key-set parser,
// the token check against a fixed key set (and against the key set the
// input itself gives), the claims reading. Any bytes parse or fail; a
// forged cookie or token is never accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sso/internal/flow.h"
#include "sso/internal/jose.h"
#include "sso/provider.h"

namespace {

// A public RSA key and a P-256 key; nothing in the input is signed by them.
constexpr std::string_view kKeys =
    R"({"keys":[{"kty":"RSA","kid":"k1","use":"sig","alg":"RS256","e":"AQAB",)"
    R"("n":"sXchDaQebHnPiGvyDOAT4saGEUetSyo9MKLOoWFsueri23bOdgWp4Dy1WlUzewbgBHod5pcM9H95GQRV3JDXboIRROSBigeC5yjU1hGzHHyXss8UDprecbAYxknTcQkhslANGRUZmdTOQ5qTRsLAt6BTYuyvVRdhS8exSZEy_c4gs_7svlJJQ4H9_NxsiIoLwAEk7-Q3UXERGYw_75IDrGA84-lA_-Ct4eTlXHBIY2EaV7t7LjJaynVJCpkv4LKjTTAumiGUIuQhrNhZLuF_RJLqHpM2kgWFLU7-VTdL1VbC2tejvcI2BlMkEpk1BzBZI0KQB0GaDWFLN-aEAw3vRw"},)"
    R"({"kty":"EC","kid":"e1","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
    R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      static const kr::sso::internal::FlowCipher cipher(std::string(32, 'k'), "kr_sso");
      if (cipher.open(in).has_value()) std::abort();  // nothing unsealed here opens
      break;
    }
    case 1: {
      auto ks = kr::sso::internal::KeySet::Parse(in);
      if (ks) (void)ks->HasKid("k1");
      break;
    }
    case 2: {
      static const auto keys = *kr::sso::internal::KeySet::Parse(kKeys);
      bool unknown = false;
      if (kr::sso::internal::verifyJWS(keys, in, &unknown).has_value()) std::abort();
      break;
    }
    case 3: {
      // The input as a key set line and a token, split at the first newline.
      const size_t nl = in.find('\n');
      if (nl == std::string_view::npos) break;
      auto ks = kr::sso::internal::KeySet::Parse(in.substr(0, nl));
      bool unknown = false;
      if (ks) (void)kr::sso::internal::verifyJWS(*ks, in.substr(nl + 1), &unknown);
      break;
    }
    default: {
      auto id = kr::sso::identityFrom("p", in);
      kr::sso::Provider p;
      (void)p.Check(id);
      break;
    }
  }
  return 0;
}
