// The country table: delegation files read into merged ranges, and lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "geo/geo.h"

namespace kr::geo {
namespace {

// Parsing needs this line ahead of the records: without a header, a file is refused before its
// records count.
constexpr const char* kHeader = "2|ripencc|20240101|4|19830705|20240101|+0100\n";

std::string file(const std::string& records) { return kHeader + records; }

// The function returns a value and so cannot ASSERT. A bad address is recorded as a failure, and a
// default one is returned so that the test can go on.
IP ip(std::string_view s) {
  auto a = ParseIP(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(IP{});
}

// The first line that is neither blank nor a comment must be the header, and a valid header
// further down does not rescue the file. A good header alone is not enough either: a file that
// yields no ranges is an error of its own.
TEST(GeoParse, HeadersDecideWhetherAFileIsADelegationList) {
  // This record is valid, so when a case that contains it fails, the header must be the cause.
  const std::string rec = "ripencc|DE|ipv4|1.2.3.0|256|20100101|allocated\n";
  const std::string notList = "not an RIR delegation list (delegated-*-extended)";
  struct Case {
    const char* name;
    std::string in;
    std::string err;  // "" when it parses
    // The name is expected in lower case even when the header has it in capitals, as with ARIN.
    std::string rir;
  };
  const Case cases[] = {
      {"empty", "", "empty file", ""},
      {"comments and blank lines", "# a\n\n   \n#b\n", "empty file", ""},
      {"version 2", "2|ripencc|1|1|1|1|0\n" + rec, "", "ripencc"},
      {"version 2.3, registry in capitals", "2.3|ARIN|1|1|1|1|0\n" + rec, "", "arin"},
      {"comment and CRLF before the header", "# x\r\n  2|apnic|1|1|1|1|0\r\n" + rec, "", "apnic"},
      {"version 3", "3|ripencc|1|1|1|1|0\n" + rec, notList, ""},
      {"two fields", "2|ripencc\n" + rec, notList, ""},
      {"unknown registry", "2|iana|1|1|1|1|0\n" + rec, notList, ""},
      {"a valid header after a bad first line", "x|y|z\n2|ripencc|1|1|1|1|0\n" + rec, notList, ""},
      {"only available and reserved records",
       file("ripencc|DE|ipv4|1.2.3.0|256|1|available\nripencc|DE|ipv4|1.2.4.0|256|1|reserved\n"),
       "ripencc: no allocated address ranges found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Parse(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->RIR, c.rir);
  }
}

// A record that breaks a rule is skipped without failing the file, so the cases tell taken from
// skipped by counting ranges.
TEST(GeoParse, RecordRules) {
  struct Case {
    const char* name;
    std::string record;
    bool taken;
    Range want;
  };
  const uint64_t top = 4294967295;
  const Case cases[] = {
      {"ipv4 allocated", "ripencc|DE|ipv4|1.2.3.0|256|20100101|allocated", true, {false, 0x01020300, 0x010203FF, "DE"}},
      {"assigned with opaque id and extensions", "ripencc|de|ipv4|1.2.3.0|1|1|assigned|abc|e-stats", true,
       {false, 0x01020300, 0x01020300, "DE"}},
      {"summary line", "ripencc|*|ipv4|*|4|summary", false, {}},
      {"asn record", "ripencc|DE|asn|3333|1|1|allocated", false, {}},
      {"country ZZ", "ripencc|ZZ|ipv4|1.2.3.0|256|1|allocated", false, {}},
      {"country of three letters", "ripencc|DEU|ipv4|1.2.3.0|256|1|allocated", false, {}},
      {"country with a digit", "ripencc|D1|ipv4|1.2.3.0|256|1|allocated", false, {}},
      {"value 0", "ripencc|DE|ipv4|1.2.3.0|0|1|allocated", false, {}},
      {"value not a number", "ripencc|DE|ipv4|1.2.3.0|-5|1|allocated", false, {}},
      {"value above 64 bits", "ripencc|DE|ipv4|1.2.3.0|18446744073709551616|1|allocated", false, {}},
      {"unparsable start", "ripencc|DE|ipv4|1.2.3|256|1|allocated", false, {}},
      {"six fields", "ripencc|DE|ipv4|1.2.3.0|256|1", false, {}},
      {"status in capitals", "ripencc|DE|ipv4|1.2.3.0|256|1|ALLOCATED", false, {}},
      {"ipv4 type with an IPv6 start", "ripencc|DE|ipv4|2001:db8::|256|1|allocated", false, {}},
      {"ipv6 type with an IPv4 start", "ripencc|DE|ipv6|1.2.3.0|32|1|allocated", false, {}},
      {"255.255.255.0 with 256 addresses", "ripencc|DE|ipv4|255.255.255.0|256|1|allocated", true,
       {false, 0xFFFFFF00, top, "DE"}},
      {"255.255.255.0 with 512 addresses", "ripencc|DE|ipv4|255.255.255.0|512|1|allocated", false, {}},
      // Start + value - 1 wraps to 0 here, below the end of the space.
      {"a count that wraps around", "ripencc|DE|ipv4|1.0.0.0|18446744073692774401|1|allocated", false, {}},
      {"the largest count", "ripencc|DE|ipv4|0.0.0.1|18446744073709551615|1|allocated", false, {}},
      {"the whole space", "ripencc|DE|ipv4|0.0.0.0|4294967296|1|allocated", true, {false, 0, top, "DE"}},
      {"ipv6 /32", "ripencc|FR|ipv6|2001:db8::|32|1|allocated", true,
       {true, 0x20010db800000000, 0x20010db8FFFFFFFF, "FR"}},
      {"ipv6 /48", "ripencc|FR|ipv6|2001:db8:1::|48|1|allocated", true,
       {true, 0x20010db800010000, 0x20010db80001FFFF, "FR"}},
      {"ipv6 /64", "ripencc|FR|ipv6|2001:db8:1:2::|64|1|allocated", true,
       {true, 0x20010db800010002, 0x20010db800010002, "FR"}},
      {"ipv6 /128 covers its /64", "ripencc|FR|ipv6|2001:db8:1:2::9|128|1|allocated", true,
       {true, 0x20010db800010002, 0x20010db800010002, "FR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second record keeps the file valid when the first is skipped.
    auto p = Parse(file(c.record + "\nripencc|NL|ipv4|10.0.0.0|1|1|allocated\n"));
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_EQ(p->Ranges.size(), c.taken ? 2u : 1u);
    if (!c.taken) continue;
    const Range& r = p->Ranges.front().CC == "NL" ? p->Ranges.back() : p->Ranges.front();
    EXPECT_EQ(r.V6, c.want.V6);
    EXPECT_EQ(r.Start, c.want.Start);
    EXPECT_EQ(r.End, c.want.End);
    EXPECT_EQ(r.CC, c.want.CC);
  }
}

TEST(GeoParse, LinesUpToOneMebibyteInPiecesOfAnySize) {
  const std::string rec = "ripencc|DE|ipv4|1.2.3.0|256|1|allocated\n";
  // The # counts towards the length and the line end does not: this line has exactly kMaxLineBytes
  // bytes and passes, while the next has one more and fails. Both are comments, so the limit holds
  // even for lines that carry no data.
  const std::string longest = "#" + std::string(kMaxLineBytes - 1, 'x') + "\n";
  const std::string tooLong = "#" + std::string(kMaxLineBytes, 'x') + "\n";
  EXPECT_TRUE(Parse(file(longest + rec)));
  auto p = Parse(file(tooLong + rec));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "line longer than 1 MiB");
  // A file fed a byte at a time reads as the whole; so does one whose last
  // line has no line end.
  const std::string whole = file(rec + "ripencc|FR|ipv6|2001:db8::|32|1|allocated");
  // Feeding single bytes puts a cut at every possible place, so the parser has to carry an
  // unfinished line from one call to the next.
  Parser bytes;
  for (char c : whole) bytes.Feed(std::string_view(&c, 1));
  // The last record has no line end, so it can be taken only once Finish says that no more bytes
  // will come. Losing it would leave one range instead of two.
  auto fed = bytes.Finish();
  ASSERT_TRUE(fed) << fed.error().Message();
  EXPECT_EQ(fed->Ranges.size(), 2u);
  // A reader's failure comes back unchanged.
  auto failing = Parse([](char*, size_t) -> Result<size_t> { return Fail(Error::Plain("disk gone")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "disk gone");
}

// Ends are inclusive, so 255 and 256 are neighbours and join, while 255 and 257 leave 256
// uncovered and stay apart. The range ending at UINT64_MAX has no next address, as adding one
// would wrap to 0, yet it must still take in the range inside it.
TEST(GeoMerge, JoinsNeighboursOfOneCountryOnly) {
  struct Case {
    const char* name;
    std::vector<Range> in;
    std::vector<Range> want;
  };
  const Case cases[] = {
      {"adjacent, one country", {{false, 256, 511, "DE"}, {false, 0, 255, "DE"}}, {{false, 0, 511, "DE"}}},
      {"adjacent, two countries",
       {{false, 256, 511, "FR"}, {false, 0, 255, "DE"}},
       {{false, 0, 255, "DE"}, {false, 256, 511, "FR"}}},
      {"overlapping, one country", {{false, 0, 300, "DE"}, {false, 100, 200, "DE"}}, {{false, 0, 300, "DE"}}},
      {"a gap stays", {{false, 0, 255, "DE"}, {false, 257, 300, "DE"}},
       {{false, 0, 255, "DE"}, {false, 257, 300, "DE"}}},
      {"families stay apart, IPv4 first",
       {{true, 0, 255, "DE"}, {false, 256, 511, "DE"}, {false, 0, 255, "DE"}},
       {{false, 0, 511, "DE"}, {true, 0, 255, "DE"}}},
      {"the last address", {{true, 0, UINT64_MAX, "DE"}, {true, 5, 6, "DE"}}, {{true, 0, UINT64_MAX, "DE"}}},
      {"one start, several countries, in any order",
       {{false, 0, 10, "DE"}, {false, 0, 3, "FR"}, {false, 0, 5, "DE"}},
       {{false, 0, 10, "DE"}, {false, 0, 3, "FR"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Merge(c.in);
    // This has to be an ASSERT, because the loop below indexes the wanted list by the size of the
    // result.
    ASSERT_EQ(got.size(), c.want.size());
    EXPECT_EQ(Merge(got).size(), got.size());  // merged ranges stay as they are
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].V6, c.want[i].V6);
      EXPECT_EQ(got[i].Start, c.want[i].Start);
      EXPECT_EQ(got[i].End, c.want[i].End);
      EXPECT_EQ(got[i].CC, c.want[i].CC);
    }
  }
}

TEST(GeoTable, LookupsBelowBetweenInAndAboveRanges) {
  auto p = Parse(file(
      "ripencc|DE|ipv4|1.2.3.0|256|1|allocated\n"
      "ripencc|FR|ipv4|1.2.5.0|256|1|allocated\n"
      "ripencc|NL|ipv6|2001:db8::|32|1|allocated\n"));
  ASSERT_TRUE(p) << p.error().Message();
  auto t = NewTable(p->Ranges);
  EXPECT_EQ(t->Len(), 3u);
  struct Case {
    const char* addr;
    std::string_view cc;
  };
  const Case cases[] = {
      {"1.2.2.255", ""},         {"1.2.3.0", "DE"},       {"1.2.3.4", "DE"},      {"::ffff:1.2.3.4", "DE"},
      {"1.2.3.255", "DE"},       {"1.2.4.0", ""},         {"1.2.5.9", "FR"},      {"1.2.6.0", ""},
      {"255.255.255.255", ""},   {"0.0.0.0", ""},         {"2001:db8::1", "NL"},  {"2001:db8:ffff:ffff::1", "NL"},
      {"2001:db9::", ""},        {"2001:db7::", ""},      {"::1", ""},            {"::", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(t->Lookup(ip(c.addr)), c.cc);
  }
  // The free function accepts a null table and counts it as empty, so a caller that has no table
  // yet needs no check of its own.
  EXPECT_EQ(Len(nullptr), 0u);
  // A table without ranges must answer like one that does not cover the address.
  EXPECT_EQ(NewTable({})->Lookup(ip("1.2.3.4")), "");
}

TEST(GeoSources, FiveRegistriesInOrderOverHTTPS) {
  std::vector<std::string> rirs;
  for (const auto& s : DefaultSources()) {
    rirs.push_back(s.RIR);
    EXPECT_TRUE(s.URL.starts_with("https://")) << s.URL;
    // The registry name must also appear in the file name of the URL, so that a source cannot be
    // listed under one registry and fetch the file of another.
    EXPECT_NE(s.URL.find("delegated-" + s.RIR + "-extended-latest"), std::string::npos) << s.URL;
  }
  // The comparison pins the order as well as the names, so a registry added, dropped or moved
  // fails here.
  EXPECT_EQ(rirs, (std::vector<std::string>{"afrinic", "apnic", "arin", "lacnic", "ripencc"}));
}

}  // namespace
}  // namespace kr::geo
