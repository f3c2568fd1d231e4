/*
 * Checks how the store keeps IP address ranges per registry, next to one state row per registry
 * with its ETag, times, error and range count. Tests write through ReplaceGeoRanges, which swaps a
 * registry's ranges and state together, or through SetGeoSourceState, which records a check alone.
 * They then read back through GeoRanges and GeoSources, or with plain SQL where the stored form
 * matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include "store/geo.h"
#include "store/records_accounts.h"
#include "support/store_fixture.h"
#include "util/fields.h"

namespace kr::store {
namespace {

using GeoTest = StoreTest;

// UpdatedAt and CheckedAt differ (100 and 101), so that a mix-up of the two columns would show in
// the tests that compare them.
GeoSource source(const std::string& rir) {
  GeoSource s;
  s.RIR = rir;
  s.ETag = "\"etag-" + rir + "\"";
  s.LastModified = "Mon, 01 Jan 2024 00:00:00 GMT";
  s.UpdatedAt = 100;
  s.CheckedAt = 101;
  return s;
}

// Orders by every field compared later, so that two lists with the same ranges line up index by
// index whatever order the store returns.
bool less(const Range& a, const Range& b) {
  return std::tie(a.V6, a.Start, a.End, a.CC) < std::tie(b.V6, b.Start, b.End, b.CC);
}

// SQLite integers are signed 64-bit while bounds are unsigned, so the upper half of the range has
// to survive a cast both ways. The cases sit on both sides of the sign change, at 2^63 - 1 and
// 2^63.
TEST_F(GeoTest, BoundsAreStoredBitForBit) {
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  const std::vector<Range> ranges = {
      {false, 0x01000000, 0x010000FF, "AU"},
      {false, 0, 0xFFFFFFFF, "ZZ"},
      {true, 0x2001'0db8'0000'0000, 0x2001'0db8'ffff'ffff, "DE"},
      {true, 0x8000'0000'0000'0000, 0x8000'0000'0000'0000, "XA"},  // 2^63 exactly
      {true, 0xff00'0000'0000'0000, top, "XB"},                    // the top of the IPv6 space
      {true, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), top - 1, "XC"},
  };
  ASSERT_TRUE(store::ReplaceGeoRanges(*store_, source("ripencc"), ranges));

  // Values of 2^63 and above appear negative in the table.
  EXPECT_EQ(*Q().QueryInt("SELECT start FROM geo_ranges WHERE cc = 'XA'"), std::numeric_limits<int64_t>::min());
  // END is an SQL keyword, so the column name needs quotes. All 64 bits set read as signed give
  // -1.
  EXPECT_EQ(*Q().QueryInt("SELECT \"end\" FROM geo_ranges WHERE cc = 'XB'"), -1);
  EXPECT_EQ(*Q().QueryInt("SELECT v6 FROM geo_ranges WHERE cc = 'AU'"), 0);

  auto got = store::GeoRanges(*store_);
  ASSERT_TRUE(got);
  auto want = ranges;
  std::sort(got->begin(), got->end(), less);
  std::sort(want.begin(), want.end(), less);
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].CC);
    EXPECT_EQ((*got)[i].V6, want[i].V6);
    EXPECT_EQ((*got)[i].Start, want[i].Start);
    EXPECT_EQ((*got)[i].End, want[i].End);
    EXPECT_EQ((*got)[i].CC, want[i].CC);
  }
}

TEST_F(GeoTest, ReplaceOneRegistryAndRecordItsState) {
  ASSERT_TRUE(store::ReplaceGeoRanges(*store_, source("arin"), {{false, 1, 2, "US"}, {false, 3, 4, "CA"}}));
  GeoSource ripe = source("ripencc");
  ripe.Error = "stale error";
  ripe.Ranges = 77;  // not used
  ASSERT_TRUE(store::ReplaceGeoRanges(*store_, ripe, {{false, 5, 6, "DE"}}));
  // The second call for ripencc drops DE and stores three rows, so the state must count 3 and
  // carry the empty error of this source.
  ASSERT_TRUE(store::ReplaceGeoRanges(*store_, source("ripencc"),
                                      {{false, 7, 8, "FR"}, {false, 9, 9, "NL"}, {true, 1, 1, "BE"}}));

  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM geo_ranges WHERE rir = 'arin'"), 2) << "other registries untouched";
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM geo_ranges WHERE cc = 'DE'"), 0);
  auto sources = store::GeoSources(*store_);
  ASSERT_TRUE(sources);
  ASSERT_EQ(sources->size(), 2u);
  EXPECT_EQ((*sources)[0].RIR, "arin");
  const GeoSource& r = (*sources)[1];
  EXPECT_EQ(r.RIR, "ripencc");
  EXPECT_EQ(r.Ranges, 3);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.ETag, "\"etag-ripencc\"");
  EXPECT_EQ(r.UpdatedAt, 100);
  EXPECT_EQ(r.CheckedAt, 101);
  EXPECT_EQ(ToJSON(r), R"({"rir":"ripencc","ranges":3,"updated_at":100,"checked_at":101,"error":""})");
}

TEST_F(GeoTest, FailedReplacementKeepsRangesAndState) {
  ASSERT_TRUE(store::ReplaceGeoRanges(*store_, source("apnic"), {{false, 1, 2, "JP"}}));
  // RAISE(ABORT) undoes just the failing statement. The removal of JP and the earlier insert of CN
  // are undone only if the whole replacement is one transaction.
  ASSERT_TRUE(Q().Exec("CREATE TRIGGER no_bad BEFORE INSERT ON geo_ranges WHEN NEW.cc = 'XX'"
                       " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  GeoSource next = source("apnic");
  next.ETag = "\"new\"";
  EXPECT_FALSE(store::ReplaceGeoRanges(*store_, next, {{false, 3, 4, "CN"}, {false, 5, 6, "XX"}}));
  auto got = store::GeoRanges(*store_);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].CC, "JP");
  EXPECT_EQ((*store::GeoSources(*store_))[0].ETag, "\"etag-apnic\"");
}

// Recording a check creates the state row if there is none, with no ranges and empty validators.
// On an existing row it changes the check time and the error, and leaves ranges, ETag and
// UpdatedAt alone.
TEST_F(GeoTest, CheckStateWithoutRanges) {
  ASSERT_TRUE(store::SetGeoSourceState(*store_, "lacnic", 500, ""));
  auto fresh = store::GeoSources(*store_);
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ((*fresh)[0].Ranges, 0);
  EXPECT_EQ((*fresh)[0].ETag, "");
  EXPECT_EQ((*fresh)[0].LastModified, "");
  EXPECT_EQ((*fresh)[0].CheckedAt, 500);

  ASSERT_TRUE(store::ReplaceGeoRanges(*store_, source("afrinic"), {{false, 1, 2, "ZA"}, {false, 3, 4, "KE"}}));
  ASSERT_TRUE(store::SetGeoSourceState(*store_, "afrinic", 900, "download failed: 503"));
  auto after = store::GeoSources(*store_);
  // Sources come sorted by registry name: afrinic is first although lacnic was stored before it.
  const GeoSource& a = (*after)[0];
  EXPECT_EQ(a.RIR, "afrinic");
  EXPECT_EQ(a.Ranges, 2);
  EXPECT_EQ(a.ETag, "\"etag-afrinic\"");
  EXPECT_EQ(a.UpdatedAt, 100);
  EXPECT_EQ(a.CheckedAt, 900);
  EXPECT_EQ(a.Error, "download failed: 503");
  EXPECT_EQ(store::GeoRanges(*store_)->size(), 2u);
}

}  // namespace
}  // namespace kr::store
