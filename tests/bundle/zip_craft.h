// Hand-made ZIP archives for the reader's tests: stored entries whose
// central directory may declare other sizes or CRCs than the data has.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kr::bundle::testing {

struct CraftEntry {
  CraftEntry(std::string name, std::string data, std::optional<uint64_t> size = {}, std::optional<uint32_t> crc = {},
             std::optional<std::string> packed = {})
      : Name(std::move(name)), Data(std::move(data)), DeclaredSize(size), DeclaredCRC(crc), Packed(std::move(packed)) {}
  std::string Name;
  std::string Data;
  std::optional<uint64_t> DeclaredSize;  // the directory's uncompressed size
  std::optional<uint32_t> DeclaredCRC;
  // Deflated content (method 8) in place of Data: DeclaredSize and
  // DeclaredCRC then describe what it unpacks to.
  std::optional<std::string> Packed;
};

struct Deflated {
  std::string Packed;
  uint64_t Size = 0;
  uint32_t CRC = 0;
};
// `n` bytes made by `fill` (a chunk at a time, never the whole), deflated.
template <class Fill>
Deflated DeflateStream(uint64_t n, Fill fill, int level = 6) {
  Deflated out;
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string in(1 << 20, '\0'), buf(1 << 20, '\0');
  uLong crc = crc32(0, nullptr, 0);
  for (uint64_t done = 0;;) {
    const size_t len = size_t(std::min<uint64_t>(in.size(), n - done));
    fill(in.data(), len, done);
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(in.data()), len);
    done += len;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = uInt(len);
    const int flush = done == n ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = uInt(buf.size());
      rc = deflate(&z, flush);
      out.Packed.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH && rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  out.Size = n;
  out.CRC = uint32_t(crc);
  return out;
}
inline CraftEntry DeflatedEntry(std::string name, Deflated d) {
  return {std::move(name), "", d.Size, d.CRC, std::move(d.Packed)};
}

inline void put16(std::string& o, uint16_t v) { o += char(v & 0xFF), o += char(v >> 8); }
inline void put32(std::string& o, uint32_t v) { put16(o, uint16_t(v)), put16(o, uint16_t(v >> 16)); }
inline void put64(std::string& o, uint64_t v) { put32(o, uint32_t(v)), put32(o, uint32_t(v >> 32)); }

// Stored entries; a declared size above 4 GiB goes into a Zip64 extra field.
inline std::string CraftZip(const std::vector<CraftEntry>& entries) {
  std::string out, cd;
  for (const auto& e : entries) {
    const std::string& data = e.Packed ? *e.Packed : e.Data;
    const uint16_t method = e.Packed ? 8 : 0;
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
    const uint64_t offset = out.size();
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, method), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, uint32_t(data.size())), put32(out, uint32_t(data.size()));
    put16(out, uint16_t(e.Name.size())), put16(out, 0);
    out += e.Name;
    out += data;
    const uint64_t size = e.DeclaredSize.value_or(data.size());
    const bool z64 = size >= 0xFFFFFFFF;
    put32(cd, 0x02014b50);
    put16(cd, 45), put16(cd, 45), put16(cd, 0), put16(cd, method), put16(cd, 0), put16(cd, 0);
    put32(cd, e.DeclaredCRC.value_or(crc));
    put32(cd, z64 ? 0xFFFFFFFF : uint32_t(data.size()));
    put32(cd, z64 ? 0xFFFFFFFF : uint32_t(size));
    put16(cd, uint16_t(e.Name.size())), put16(cd, z64 ? 20 : 0), put16(cd, 0);
    put16(cd, 0), put16(cd, 0), put32(cd, 0), put32(cd, uint32_t(offset));
    cd += e.Name;
    if (z64) put16(cd, 1), put16(cd, 16), put64(cd, size), put64(cd, data.size());
  }
  const uint64_t cdAt = out.size();
  out += cd;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, uint16_t(entries.size())), put16(out, uint16_t(entries.size()));
  put32(out, uint32_t(cd.size())), put32(out, uint32_t(cdAt)), put16(out, 0);
  return out;
}

inline uint32_t Crc(std::string_view data) {
  return uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// One central-directory record, written as given: records may name one
// local header, or one inside another's data.
struct CraftRecord {
  std::string Name;
  uint64_t Offset = 0;  // of its local header in the body
  uint16_t Method = 0;
  uint32_t CRC = 0;
  uint64_t Packed = 0;
  uint64_t Size = 0;
};
// A local header and its data (stored, or deflated when `method` is 8).
inline std::string LocalEntry(const std::string& name, const std::string& data, uint16_t method = 0, uint32_t crc = 0) {
  std::string out;
  put32(out, 0x04034b50);
  put16(out, 20), put16(out, 0), put16(out, method), put16(out, 0), put16(out, 0);
  put32(out, crc), put32(out, uint32_t(data.size())), put32(out, 0);
  put16(out, uint16_t(name.size())), put16(out, 0);
  out += name;
  out += data;
  return out;
}
// `body` (local headers and data) followed by a directory of `records`.
inline std::string CraftDirectory(std::string body, const std::vector<CraftRecord>& records) {
  std::string cd;
  for (const auto& r : records) {
    put32(cd, 0x02014b50);
    put16(cd, 20), put16(cd, 20), put16(cd, 0), put16(cd, r.Method), put16(cd, 0), put16(cd, 0);
    put32(cd, r.CRC), put32(cd, uint32_t(r.Packed)), put32(cd, uint32_t(r.Size));
    put16(cd, uint16_t(r.Name.size())), put16(cd, 0), put16(cd, 0);
    put16(cd, 0), put16(cd, 0), put32(cd, 0), put32(cd, uint32_t(r.Offset));
    cd += r.Name;
  }
  const uint64_t cdAt = body.size();
  body += cd;
  put32(body, 0x06054b50);
  put16(body, 0), put16(body, 0), put16(body, uint16_t(records.size())), put16(body, uint16_t(records.size()));
  put32(body, uint32_t(cd.size())), put32(body, uint32_t(cdAt)), put16(body, 0);
  return body;
}

// Bombs for the reader's bounds, each with a manifest.
inline const std::string kCraftManifest = R"({"format":"korvanecms-bundle","version":1})";
inline Deflated Zeros(uint64_t n) {
  return DeflateStream(n, [](char* p, size_t len, uint64_t) { std::fill(p, p + len, '\0'); }, 9);
}
// `n` records named media/<dir>/<i>.bin over one deflate stream.
inline std::string SharedStream(const Deflated& d, int n, const std::string& dir) {
  const std::string& m = kCraftManifest;
  std::string body = LocalEntry("manifest.json", m, 0, Crc(m));
  std::vector<CraftRecord> records = {{"manifest.json", 0, 0, Crc(m), m.size(), m.size()}};
  const uint64_t at = body.size();
  body += LocalEntry("media/" + dir + "/0.bin", d.Packed, 8, d.CRC);
  for (int i = 0; i < n; ++i)
    records.push_back({"media/" + dir + "/" + std::to_string(i) + ".bin", at, 8, d.CRC, d.Packed.size(), d.Size});
  return CraftDirectory(std::move(body), records);
}
// `n` entries of `size` zeros each, each with its own header and stream.
inline std::string ManyZeros(int n, uint64_t size, const std::string& dir) {
  const Deflated d = Zeros(size);
  std::vector<CraftEntry> entries = {{"manifest.json", kCraftManifest}};
  for (int i = 0; i < n; ++i) entries.push_back(DeflatedEntry("media/" + dir + "/" + std::to_string(i) + ".bin", d));
  return CraftZip(entries);
}

}  // namespace kr::bundle::testing
