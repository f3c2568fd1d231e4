/*
 * Hashing, random bytes and the hex, Base32 and Base64 text forms. Libcrypto is reached through
 * the table Crypto() returns; a digest goes through init, update and final on an EVP context,
 * which the one-shot functions reuse per thread and each stream owns for itself. The text encoders
 * and decoders shift bits without the library, and random bytes come straight from the kernel.
 */
#include "util/crypto.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "util/crypto_lib.h"
#include "util/hex.h"

namespace kr {

namespace {
// SHA256() looks the digest up in the provider registry on every call (a
// locked fetch); a token check hashes on every request, so the digest is
// fetched once and each thread keeps its context.
const EVP_MD* sha256Digest() {
  // Initialised once even when threads race here. A failed fetch stays null for the life of the
  // process: Sha256() then takes its one-call path and Sha256Stream reports an error from Hex().
  static EVP_MD* md = Crypto().EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
struct DigestCtx {
  EVP_MD_CTX* ctx = Crypto().EVP_MD_CTX_new();
  ~DigestCtx() { Crypto().EVP_MD_CTX_free(ctx); }
};
}  // namespace

std::string Sha256(std::string_view data) { return Sha256(std::span<const std::string_view>(&data, 1)); }

// The parts are hashed as one run of bytes with no separator, so {"ab", "c"} and {"a", "bc"} give
// the same digest.
std::string Sha256(std::span<const std::string_view> parts) {
  const CryptoLib& c = Crypto();
  unsigned char md[SHA256_DIGEST_LENGTH];
  thread_local DigestCtx d;
  const EVP_MD* type = sha256Digest();
  unsigned int len = 0;
  // Init resets the thread's context, so whatever an earlier call left in it, finished or failed,
  // does not reach this digest.
  bool ok = type != nullptr && d.ctx != nullptr && c.EVP_DigestInit_ex2(d.ctx, type, nullptr) == 1;
  for (std::string_view p : parts) ok = ok && c.EVP_DigestUpdate(d.ctx, p.data(), p.size()) == 1;
  if (!(ok && c.EVP_DigestFinal_ex(d.ctx, md, &len) == 1 && len == sizeof md)) {
    // The one-call function takes a single buffer, so the parts are joined first; the result is
    // the same digest.
    std::string all;
    for (std::string_view p : parts) all += p;
    c.SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), md);
  }
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string Sha256Hex(std::string_view data) { return HexLower(Sha256(data)); }

struct Sha256Stream::Impl {
  DigestCtx d;
  bool ok = false;
};

Sha256Stream::Sha256Stream() : d_(std::make_unique<Impl>()) {
  const EVP_MD* type = sha256Digest();
  d_->ok = type != nullptr && d_->d.ctx != nullptr && Crypto().EVP_DigestInit_ex2(d_->d.ctx, type, nullptr) == 1;
}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Add(std::string_view data) {
  // A failure sticks: once ok is false, later data is skipped and Hex() returns the error, so
  // callers need to check only there.
  d_->ok = d_->ok && Crypto().EVP_DigestUpdate(d_->d.ctx, data.data(), data.size()) == 1;
}

Result<std::string> Sha256Stream::Hex() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  // Finalising ends the digest, so Hex() has to be the last call on a stream.
  if (!(d_->ok && Crypto().EVP_DigestFinal_ex(d_->d.ctx, md, &len) == 1 && len == sizeof md))
    return Fail(Error::Plain("sha-256: the digest failed"));
  return HexLower(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const CryptoLib& c = Crypto();
  c.HMAC(c.EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexLower[b >> 4];
    out[2 * i + 1] = kHexLower[b & 15];
  }
  return out;
}

const Error ErrRandomSource = Error::Plain("secure random source failed");

namespace {
// A count rather than a flag, so RandomSourceFault objects may overlap: RandomBytes() fails until
// the last of them is destroyed.
std::atomic<int> randomFaults{0};
}  // namespace

RandomSourceFault::RandomSourceFault() { randomFaults.fetch_add(1); }
RandomSourceFault::~RandomSourceFault() { randomFaults.fetch_sub(1); }

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (randomFaults.load() > 0) return Fail(ErrRandomSource);
  // The kernel's generator, which OpenSSL's would seed from anyway: a start
  // that makes a setup code then needs no libcrypto.
  for (size_t got = 0; got < n;) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what has arrived.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Fail(ErrRandomSource);
    got += static_cast<size_t>(r);
  }
  return out;
}

// The alphabet must hold at least 32 characters, and no padding is written. The length is rounded
// up: one byte gives (8 + 4) / 5 = 2 characters.
std::string Base32(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // At most 4 unused bits remain from the previous byte, so 12 bits matter here; older ones may
    // shift out of acc unnoticed.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
  }
  // The last bits are filled with zeros on the right: the byte 0xFF gives 31, then its 3 remaining
  // bits become 11100, which is 28.
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes can remain. A single one gives two characters, the second filled with four
  // zero bits: "M" (0x4D) gives 19 and 16, so "TQ==" when padded.
  if (i + 1 == in.size()) {
    uint32_t v = at(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// The contents of out count only when this returns true, as a bad character can stop the loop
// after some bytes are written. Each byte string has one accepted text: "TQ==" decodes to "M", but
// "TR==" is refused because its four spare bits are 0001.
bool decode64(std::string_view in, const char* alphabet, bool padded, std::string& out) {
  int map[256];
  for (int& m : map) m = -1;
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(alphabet[k])] = k;
  if (padded) {
    if (in.size() % 4 != 0) return false;
    size_t pads = 0;
    // At most two '=' are removed; a third stays in the text and fails the table lookup, as it
    // does anywhere else.
    while (!in.empty() && in.back() == '=' && pads < 2) {
      in.remove_suffix(1);
      ++pads;
    }
  }
  // One character beyond a group of four carries only 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return false;
  out.clear();
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int v = map[c];
    if (v < 0) return false;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits must be zero, or the text is not canonical.
  return (acc & ((1u << bits) - 1)) == 0;
}
}  // namespace

std::string Base64Std(std::string_view bytes) { return encode64(bytes, kStd, true); }
std::string Base64URL(std::string_view bytes) { return encode64(bytes, kURL, false); }
bool DecodeBase64Std(std::string_view in, std::string& out) { return decode64(in, kStd, true, out); }
bool DecodeBase64URL(std::string_view in, std::string& out) { return decode64(in, kURL, false, out); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Equal lengths are required before the call below, which reads a.size() bytes from both sides
  // and does not stop at the first difference.
  if (a.size() != b.size()) return false;
  return Crypto().CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kr
