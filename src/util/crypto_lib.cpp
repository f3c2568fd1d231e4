#include "util/crypto_lib.h"

#include <cstdlib>

#include "util/dynlib.h"
#include "util/log.h"

namespace kr {

namespace {

Result<CryptoLib> load() {
  // The soname of OpenSSL 3's libcrypto, that of the headers built against.
  auto lib = DynLib::Open("libcrypto.so.3");
  if (!lib) return Fail(lib.error());
  CryptoLib c{};
#define KR_CRYPTO_RESOLVE(name) \
  KR_TRY(lib->Symbol(#name, c.name));
  KR_CRYPTO_FUNCTIONS(KR_CRYPTO_RESOLVE)
#undef KR_CRYPTO_RESOLVE
  return c;
}

}  // namespace

const CryptoLib& Crypto() {
  // Loaded once, on whichever thread comes first; the others wait for it.
  // The table has no destructor, so a thread that ends after the statics
  // (its digest context freed last) still finds it.
  static const CryptoLib lib = [] {
    auto r = load();
    if (!r) {
      log::Printf("crypto: {}", r.error().Message());
      std::abort();
    }
    return *r;
  }();
  return lib;
}

}  // namespace kr
