#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <map>

#include "util/zip.h"

namespace kr {
namespace {

uint16_t le16(const std::string& s, size_t at) {
  return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}

// Each central directory entry's name with its general-purpose flags.
std::map<std::string, uint16_t> centralFlags(const std::string& zip) {
  std::map<std::string, uint16_t> out;
  const std::string sig("PK\x01\x02", 4);
  for (size_t at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 4)) {
    if (at + 46 > zip.size()) break;
    out[zip.substr(at + 46, le16(zip, at + 28))] = le16(zip, at + 8);
  }
  return out;
}

// Names are UTF-8 under any locale, so readers must be told so (bit 11) for
// those that are not plain ASCII; plain names keep the flags they had.
TEST(ZipWriter, NonASCIINamesCarryTheUTF8FlagUnderTheCLocale) {
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  std::string out;
  const ZipWriter::Sink sink = [&](std::string_view b) {
    out.append(b);
    return true;
  };
  ZipWriter z(sink);
  ASSERT_TRUE(z.Open());
  const std::string names[] = {"media/\xC3\xBC" "ber-\xC3\xA4.txt", "plain.txt", "tables/\xE6\x97\xA5.json"};
  for (const auto& n : names) {
    const bool deflate = n.ends_with(".json");
    ASSERT_TRUE(z.Begin(n, 2, 1700000000, deflate));
    ASSERT_TRUE(z.Data(n, "hi", 2));
  }
  ASSERT_TRUE(z.Close());
  auto flags = centralFlags(out);
  ASSERT_EQ(flags.size(), 3u);
  EXPECT_EQ(flags.at(names[0]), 0x0808);
  EXPECT_EQ(flags.at(names[1]), 0x0008);
  EXPECT_EQ(flags.at(names[2]) & 0x0800, 0x0800);
}

}  // namespace
}  // namespace kr
