// Content-change events: delivery order, the empty-list rules, hop counts.
#include "api/events.h"

#include <latch>
#include <thread>

#include "support/server_fixture.h"

namespace kr::server {
namespace {

// Sets just these three fields; a test that needs a collection or a name fills it in on the
// returned value.
api::Change change(std::string kind, std::string action, int64_t id = 0) {
  api::Change c;
  c.Kind = std::move(kind);
  c.Action = std::move(action);
  c.ID = id;
  return c;
}

TEST_F(ServerTest, NewRegistersWebhooksAndSearchAsTheOnlySinks) {
  EXPECT_EQ(ServerTestAccess::sinkCount(*srv_), 2u);
}

TEST_F(ServerTest, EventsReachSinksInOrderWithTheirHop) {
  std::vector<api::Event> got;
  // The sink holds a reference to the local vector, and the checks below read it without waiting,
  // so delivery has to finish before each emitting call returns.
  srv_->OnEvent([&](const api::Event& ev) { got.push_back(ev); });

  // An empty change list emits nothing for content or schema, whereas a batch is announced even
  // with an empty list. The count therefore goes 0, 1, then 3.
  srv_->NotifyContent(Context::Background(), {});
  srv_->NotifySchema(Context::Background(), {});
  EXPECT_TRUE(got.empty());

  srv_->BatchApplied(Context::Background(), "key-1", {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "batch.applied");
  EXPECT_EQ(got[0].IdempotencyKey, "key-1");

  // The hop count travels in the context: 2 set here comes out as Hop 2, while a plain background
  // context gives 0.
  Context hop2 = api::WithWebhookHop(Context::Background(), 2);
  srv_->NotifyContent(hop2, {change("page", "updated", 7)});
  srv_->NotifySchema(Context::Background(), {change("collection", "created", 3)});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].Name, "content.changed");
  EXPECT_EQ(got[1].Hop, 2);
  ASSERT_EQ(got[1].Changes.size(), 1u);
  EXPECT_EQ(got[1].Changes[0].ID, 7);
  EXPECT_EQ(got[2].Name, "schema.changed");
  EXPECT_EQ(got[2].Hop, 0);
  EXPECT_NE(got[2].At, std::chrono::system_clock::time_point{});

}

TEST_F(ServerTest, ContentAndSchemaEventsMarkTheSearchIndexDirty) {
  // Taking the flag also clears it, so this discards anything already pending before the checks
  // begin.
  ServerTestAccess::takeSearchDirty(*srv_);
  srv_->BatchApplied(Context::Background(), "", {});
  EXPECT_FALSE(ServerTestAccess::takeSearchDirty(*srv_));
  srv_->NotifyContent(Context::Background(), {change("page", "created", 1)});
  srv_->NotifySchema(Context::Background(), {change("collection", "updated", 1)});
  EXPECT_TRUE(ServerTestAccess::takeSearchDirty(*srv_));  // two signals, one pending
  EXPECT_FALSE(ServerTestAccess::takeSearchDirty(*srv_));
}

TEST_F(ServerTest, SinksMayEmitAndSubscribeWithoutDeadlock) {
  int nested = 0, late = 0;
  // Calling back into the server from a sink would hang if the lock on the sink list were held
  // during delivery. The name check ends the recursion: content.changed adds a sink and emits
  // schema.changed, which reaches this sink (nested = 1) and the new one (late = 1). The outer
  // delivery then skips the new sink, so late stays 1.
  srv_->OnEvent([&](const api::Event& ev) {
    if (ev.Name == "content.changed") {
      srv_->OnEvent([&](const api::Event&) { ++late; });
      srv_->NotifySchema(Context::Background(), {change("collection", "updated")});
    } else {
      ++nested;
    }
  });
  srv_->NotifyContent(Context::Background(), {change("page", "created")});
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(late, 1);  // registered during delivery: sees only the nested event
}

TEST_F(ServerTest, ImportHookPurgesAndAnnouncesOneChange) {
  std::vector<api::Event> got;
  srv_->OnEvent([&](const api::Event& ev) { got.push_back(ev); });
  uint64_t gen = ServerTestAccess::cache(*srv_)->Gen();
  // Runs the hook directly, without an import; the purge shows as a higher cache generation.
  ServerTestAccess::importer(*srv_).Config().OnChange();
  EXPECT_GT(ServerTestAccess::cache(*srv_)->Gen(), gen);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "content.changed");
  EXPECT_EQ(got[0].Hop, 0);
  ASSERT_EQ(got[0].Changes.size(), 1u);
  std::string json;
  api::AppendChangeJSON(json, got[0].Changes[0]);
  EXPECT_EQ(json, R"({"kind":"import","action":"imported"})");
}

TEST(ChangeJSONTest, LeavesOutEmptyFields) {
  api::Change c = change("item", "updated", 12);
  c.Collection = "news";
  c.Name = "<b>Hi</b>";
  std::string json;
  api::AppendChangeJSON(json, c);
  EXPECT_EQ(json, R"({"kind":"item","action":"updated","id":12,"collection":"news","name":"\u003cb\u003eHi\u003c/b\u003e"})");
}

}  // namespace
}  // namespace kr::server
