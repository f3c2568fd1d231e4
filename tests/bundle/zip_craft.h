// Hand-made ZIP archives for the reader's tests: stored entries whose
// central directory may declare other sizes or CRCs than the data has.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr::bundle::testing {

struct CraftEntry {
  std::string Name;
  std::string Data;
  std::optional<uint64_t> DeclaredSize;  // the directory's uncompressed size
  std::optional<uint32_t> DeclaredCRC;
};

inline void put16(std::string& o, uint16_t v) { o += char(v & 0xFF), o += char(v >> 8); }
inline void put32(std::string& o, uint32_t v) { put16(o, uint16_t(v)), put16(o, uint16_t(v >> 16)); }
inline void put64(std::string& o, uint64_t v) { put32(o, uint32_t(v)), put32(o, uint32_t(v >> 32)); }

// Stored entries; a declared size above 4 GiB goes into a Zip64 extra field.
inline std::string CraftZip(const std::vector<CraftEntry>& entries) {
  std::string out, cd;
  for (const auto& e : entries) {
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.Data.data()), uInt(e.Data.size())));
    const uint64_t offset = out.size();
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, uint32_t(e.Data.size())), put32(out, uint32_t(e.Data.size()));
    put16(out, uint16_t(e.Name.size())), put16(out, 0);
    out += e.Name;
    out += e.Data;
    const uint64_t size = e.DeclaredSize.value_or(e.Data.size());
    const bool z64 = size >= 0xFFFFFFFF;
    put32(cd, 0x02014b50);
    put16(cd, 45), put16(cd, 45), put16(cd, 0), put16(cd, 0), put16(cd, 0), put16(cd, 0);
    put32(cd, e.DeclaredCRC.value_or(crc));
    put32(cd, z64 ? 0xFFFFFFFF : uint32_t(e.Data.size()));
    put32(cd, z64 ? 0xFFFFFFFF : uint32_t(size));
    put16(cd, uint16_t(e.Name.size())), put16(cd, z64 ? 20 : 0), put16(cd, 0);
    put16(cd, 0), put16(cd, 0), put32(cd, 0), put32(cd, uint32_t(offset));
    cd += e.Name;
    if (z64) put16(cd, 1), put16(cd, 16), put64(cd, size), put64(cd, e.Data.size());
  }
  const uint64_t cdAt = out.size();
  out += cd;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, uint16_t(entries.size())), put16(out, uint16_t(entries.size()));
  put32(out, uint32_t(cd.size())), put32(out, uint32_t(cdAt)), put16(out, 0);
  return out;
}

}  // namespace kr::bundle::testing
