// Delegation files as they arrive: plain or gzip, in pieces of any size.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "stats/internal/geo_file.h"

namespace kr::stats {
namespace {

// Compresses `s` into one complete gzip member. Adding 16 to MAX_WBITS makes zlib write a gzip
// header and trailer instead of its own wrapper. The 128 spare bytes leave room for them even
// where a short input doesn't shrink, so a single deflate call with Z_FINISH is enough here.
std::string gzip(const std::string& s) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(s.size() + 128, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(GeoFileTest, PlainOrGzipByTheirFirstBytes) {
  // Only `a` carries the version line; each string holds one range. The two joined therefore give
  // 2, and the version line isn't counted as a range.
  const std::string a = "2|ripencc|1|1|1|1|0\nripencc|DE|ipv4|1.2.3.0|256|1|allocated\n";
  const std::string b = "ripencc|FR|ipv4|1.2.5.0|256|1|allocated\n";
  struct Case {
    const char* name;
    std::string data;
    size_t piece;  // bytes per Feed; 0: all at once
    size_t ranges;  // 0: fails
    // Compared as a prefix, so "gzip: " accepts whatever detail follows it.
    std::string err;
  };
  const Case cases[] = {
      {"plain", a + b, 0, 2, ""},
      {"plain, a byte at a time", a + b, 1, 2, ""},
      {"gzip", gzip(a + b), 0, 2, ""},
      {"gzip, a byte at a time", gzip(a + b), 1, 2, ""},
      {"two gzip members", gzip(a) + gzip(b), 0, 2, ""},
      {"one byte", "2", 0, 0, "not an RIR delegation list"},
      {"nothing", "", 0, 0, "empty file"},
      {"a bad gzip header", std::string("\x1f\x8b\x07\x00garbage", 11), 0, 0, "gzip: "},
      {"a gzip stream that ends early", gzip(a + b).substr(0, 30), 0, 0, "gzip: unexpected end of data"},
      {"junk after the gzip stream", gzip(a + b) + "junk", 0, 0, "gzip: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GeoFile f;
    if (c.piece == 0) {
      f.Feed(c.data);
    } else {
      // substr shortens the last piece by itself when fewer than `piece` bytes are left.
      for (size_t i = 0; i < c.data.size(); i += c.piece) f.Feed(std::string_view(c.data).substr(i, c.piece));
    }
    auto p = f.Finish();
    if (c.ranges == 0) {
      ASSERT_FALSE(p);
      EXPECT_TRUE(p.error().Message().starts_with(c.err)) << p.error().Message();
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Ranges.size(), c.ranges);
  }
}

}  // namespace
}  // namespace kr::stats
