// The entry input: its publication schedule under the manual switch rule.
#include <gtest/gtest.h>

#include "collections/item_input.h"
#include "store/errors.h"

namespace kr::collections {
namespace {

// Parses a JSON body into an ItemInput, then applies its times to a stored state at a fixed clock
// value, so no row depends on when the test runs. A wrongly typed field already fails in parsed,
// which passes on the error of either step; contradictory times parse and are refused by
// applySchedule.
Result<ItemInput> parsed(std::string_view text) {
  auto body = api::Body::Parse(std::string(text));
  if (!body) return Fail(body.error());
  return ItemInput::From(*body);
}

TEST(ItemInput, TheScheduleFollowsTheManualSwitchRule) {
  const int64_t now = 1'000'000;
  struct Case {
    const char* body;
    store::Item before;
    bool published;
    int64_t publishAt, unpublishAt;
    int status;  // 0: applied
  };
  store::Item pending;
  pending.PublishAt = now + 100;
  store::Item live;
  live.Published = true;
  live.UnpublishAt = now + 100;
  // With now at 1000000, 2000000 lies ahead and 5 is past. Switching by hand clears the pending
  // time, but a future publish_at in the same body wins over published true. A body with neither
  // leaves the schedule as it was.
  const Case cases[] = {
      {R"({"published":true})", pending, true, 0, 0, 0},
      {R"({"published":false})", live, false, 0, 0, 0},
      {R"({"published":true,"publish_at":2000000})", pending, false, 2000000, 0, 0},
      {R"({"publish_at":2000000,"unpublish_at":1500000})", {}, false, 0, 0, 400},
      {R"({"publish_at":5})", {}, true, 0, 0, 0},
      {R"({"data":null})", live, true, 0, now + 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto in = parsed(c.body);
    ASSERT_TRUE(in) << in.error().Message();
    store::Item it = c.before;
    auto r = in->applySchedule(it, now);
    if (c.status) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(store::ErrUnpublishBeforePublish));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(it.Published, c.published);
    EXPECT_EQ(it.PublishAt, c.publishAt);
    EXPECT_EQ(it.UnpublishAt, c.unpublishAt);
  }
  EXPECT_FALSE(parsed(R"({"published":"yes"})"));
}

}  // namespace
}  // namespace kr::collections
