// Fuzz target: the bundle reader's central directory. The input describes
// local entries (stored, or deflated from a repeated run, so that bombs
// come easily) and directory records over them: records may name one local
// header, point inside another entry's data, repeat a name or declare other
// sizes, and the limits are small. Whatever the reader accepts has names
// that never repeat, entries whose bytes never overlap, as many records as
// allowed and an unpacked total within the ratio; what it unpacks is what
// the directory declared.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "bundle/zip_craft.h"

namespace {

using kr::bundle::testing::CraftDirectory;
using kr::bundle::testing::CraftRecord;
using kr::bundle::testing::Crc;
using kr::bundle::testing::LocalEntry;

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
  std::string bytes(size_t k) {
    k = std::min(k, n);
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k, n -= k;
    return s;
  }
};

std::string rawDeflate(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(in.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

const char* const kNames[] = {"manifest.json", "tables/pages.json", "media/a", "media/b", "media/a/b", "other"};

struct Local {
  uint64_t at;
  std::string name;
  uint16_t method;
  uint32_t crc;
  uint64_t packed, size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kr::bundle;
  Input in{data, size};
  ArchiveLimits lim;
  lim.MaxEntries = 1 + in.u8() % 64;
  lim.MaxDirectory = 64 + in.u16();
  lim.MaxRatio = 1 + in.u8() % 200;
  lim.RatioFloor = uint64_t(in.u16()) * 16;

  std::string body;
  std::vector<Local> locals;
  const size_t nLocal = 1 + in.u8() % 8;
  for (size_t i = 0; i < nLocal; ++i) {
    Local l;
    l.at = body.size();
    l.name = kNames[in.u8() % 6];
    const uint8_t how = in.u8();
    std::string plain;
    if (how % 4 == 0) {
      plain = kr::bundle::testing::kCraftManifest;
    } else {
      const std::string run = in.bytes(in.u8() % 32);
      const size_t times = how % 4 == 3 ? 1 + in.u16() % 4096 : 1;
      for (size_t t = 0; t < times; ++t) plain += run;
    }
    l.method = (how & 4) ? 8 : 0;
    const std::string stored = l.method == 8 ? rawDeflate(plain) : plain;
    l.crc = Crc(plain);
    l.packed = stored.size();
    l.size = plain.size();
    body += LocalEntry(l.name, stored, l.method, l.crc);
    locals.push_back(std::move(l));
  }
  std::vector<CraftRecord> records;
  const size_t nRec = in.u8() % 48;
  for (size_t i = 0; i < nRec && in.n > 0; ++i) {
    const Local& l = locals[in.u8() % locals.size()];
    CraftRecord r{l.name, l.at, l.method, l.crc, l.packed, l.size};
    const uint8_t how = in.u8();
    if (how & 1) r.Name = kNames[in.u8() % 6];
    if (how & 2) r.Offset += in.u8();  // into the header or the data
    if (how & 4) r.Size = in.u32();
    if (how & 8) r.Packed = in.u16();
    if (how & 16) r.CRC = in.u32();
    records.push_back(std::move(r));
  }
  const std::string zip = CraftDirectory(std::move(body), records);

  auto a = Archive::Open(MemorySource(zip), lim);
  if (!a) return 0;
  if (a->Refusal()) {
    if (!a->Entries().empty() || !IsInvalidBundle(*a->Refusal())) std::abort();
    if (ReadManifest(*a, 47)) std::abort();
    return 0;
  }
  const auto& es = a->Entries();
  if (es.size() > lim.MaxEntries) std::abort();
  std::set<std::string> names;
  for (size_t i = 0; i < es.size(); ++i) {
    if (!names.insert(es[i].Name).second) std::abort();
    for (size_t j = i + 1; j < es.size(); ++j) {
      const Entry &x = es[i], &y = es[j];
      if (x.Offset < y.DataOffset + y.CompressedSize && y.Offset < x.DataOffset + x.CompressedSize) std::abort();
    }
  }
  // Past the size checks (a later check may still refuse it): the bounds
  // hold and the entries unpack to what they declare.
  auto m = ReadManifest(*a, 47);
  if (!m && m.error().As()) {
    const std::string& code = m.error().As()->Code();
    if (code == "bundle.tooLarge" || code == "bundle.ratioTooHigh" || code == "bundle.entryTooLarge") return 0;
  }
  uint64_t declared = 0, unpacked = 0;
  for (const Entry& e : es) declared += e.Size;
  if (declared > std::max<uint64_t>(lim.RatioFloor, lim.MaxRatio * zip.size())) std::abort();
  for (const Entry& e : es) {
    auto body = a->ReadAll(e, kMaxEntry);
    if (!body) continue;
    if (body->size() != e.Size) std::abort();
    unpacked += body->size();
  }
  if (unpacked > declared) std::abort();
  return 0;
}
