// Password hashing with bcrypt, and the dummy hash that makes a login for an
// unknown name cost the same as any other.
#include "store/password.h"

#include <crypt.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "util/crypto.h"
#include "util/dynlib.h"
#include "util/log.h"

namespace kr::store::password {

namespace {

constexpr size_t kMaxBytes = 72;

std::atomic<uint64_t> comparisons{0};

bool usable(std::string_view pw) { return pw.find('\0') == std::string_view::npos; }

// libxcrypt, loaded by the first hash or comparison rather than by every
// start (most never check a password).
struct CryptLib {
  decltype(&::crypt_rn) crypt_rn;
  decltype(&::crypt_gensalt_rn) crypt_gensalt_rn;
};

const CryptLib& cryptLib() {
  // Without it no password can be checked: as with libcrypto, a broken
  // installation stops the program rather than refusing every login.
  static const CryptLib lib = [] {
    CryptLib c{};
    auto l = DynLib::Open("libcrypt.so.1");
    Result<void> r = l ? l->Symbol("crypt_rn", c.crypt_rn) : Fail(l.error());
    if (r) r = l->Symbol("crypt_gensalt_rn", c.crypt_gensalt_rn);
    if (!r) {
      log::Printf("password: {}", r.error().Message());
      std::abort();
    }
    return c;
  }();
  return lib;
}

// crypt_rn over a C string copy of both inputs; empty on failure.
std::string cryptWith(std::string_view pw, std::string_view setting) {
  auto data = std::make_unique<crypt_data>();
  std::string p(pw), s(setting);
  const char* out = cryptLib().crypt_rn(p.c_str(), s.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

Result<std::string> makeHash(std::string_view pw) {
  if (pw.size() > kMaxBytes) return Fail(Error::Plain("bcrypt: password length exceeds 72 bytes"));
  if (!usable(pw)) return Fail(Error::Plain("bcrypt: password contains a NUL byte"));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Null random bytes: libxcrypt draws them from the system's secure source.
  if (cryptLib().crypt_gensalt_rn("$2b$", kCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return Fail(Error::Plain("bcrypt: cannot make a salt"));
  }
  std::string h = cryptWith(pw, salt);
  if (h.empty()) return Fail(Error::Plain("bcrypt: hashing failed"));
  return h;
}

// bcrypt of the fixed public word "korvane timing guard" at kCost (the test
// pins both), written out: making it costs a full bcrypt run, which every
// start would pay before reading its flags. A comparison against it costs
// the same either way.
const std::string dummyHash = "$2b$10$rXLcZx/nnUGbCkGVIBaCs.feRCH.5wt5imI4XAtlovf99WSMlZYC.";

}  // namespace

Result<std::string> Hash(std::string_view pw) { return makeHash(pw); }

bool Matches(std::string_view pw, std::string_view hash) {
  comparisons.fetch_add(1, std::memory_order_relaxed);
  if (hash.empty() || !usable(hash)) return false;
  // Always spend the bcrypt work, even for an unusable password.
  std::string got = cryptWith(usable(pw) ? pw : std::string_view(), hash);
  return !got.empty() && usable(pw) && ConstantTimeEqual(got, hash);
}

const std::string& DummyHash() { return dummyHash; }

uint64_t Comparisons() { return comparisons.load(std::memory_order_relaxed); }

}  // namespace kr::store::password
