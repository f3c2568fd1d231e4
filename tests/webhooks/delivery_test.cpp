// The dispatcher driven with events against a loopback receiver, with short
// delays and an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <boost/json/parse.hpp>

#include "api/events.h"
#include "secrets/secrets.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/store_fixture.h"
#include "util/crypto.h"
#include "webhooks/receiver.h"
#include "webhooks/webhook_rules.h"
#include "webhooks/webhooks.h"

namespace kr::webhooks {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The manager under test holds a reference to the store and callbacks that capture the fixture, so
// the order is fixed: SetUp opens the store, a test calls make() and then addHook(), and the
// manager goes away before whatever it uses.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keeper_.Configure("", dir_.Path().string());
    // Working on a copy in the test's own directory keeps saved webhooks from reaching another
    // test through the template file.
    std::filesystem::copy_file(store::MigratedTemplate(), dir_.File("korvane.db"));
    auto st = store::Store::Open(dir_.File("korvane.db"));
    ASSERT_TRUE(st) << st.error().Message();
    store_ = std::move(*st);
  }
  void TearDown() override { m_.reset(); }

  // A manager with test delays and no webhooks; `change` adjusts them.
  WebhookManager& make(const std::function<void(WebhookManager::Options&)>& change = {}) {
    // The old manager ends before the setting is cleared and the new one built, so two managers
    // never work on the same store at once.
    m_.reset();
    // A new manager reads its list from this setting. Tests that call make() several times would
    // otherwise start with the hooks of the previous pass.
    EXPECT_TRUE(store::SetSetting(*store_, "webhooks", ""));
    WebhookManager::Options o;
    o.Seal = [this](std::string_view p) { return keeper_.EncryptSecret(p); };
    o.Open = [this](std::string_view s) { return keeper_.DecryptSecret(s); };
    o.SchemaVersion = [] { return std::string("0123456789abcdef"); };
    o.NoteDelivery = [this](std::string_view id) {
      // The callback comes from the manager's threads while the test thread reads the list, so
      // both sides take this lock.
      std::lock_guard lock(notedMu_);
      noted_.emplace_back(id);
    };
    o.Transport = http::ClientOptions{};
    // fetch_add returns the old value: the first call gives 1'700'000'000 and the next one second
    // more. Two attempts therefore never share a timestamp, however quickly they follow each
    // other.
    o.Now = [this] { return Clock::time_point(std::chrono::seconds(now_.fetch_add(1))); };
    o.BundleDelay = 150ms;
    // Three waits allow four attempts: the first one at once, then one after each wait.
    o.Backoff = {40ms, 80ms, 120ms};
    o.RequestTimeout = 2s;
    // Runs after the defaults are set, so a test names just the options it wants to differ.
    if (change) change(o);
    m_ = std::make_unique<WebhookManager>(*store_, std::move(o));
    return *m_;
  }

  // Adds an enabled webhook; its id.
  std::string addHook(const std::string& url, std::vector<std::string> events = {"content.changed"},
                      std::string secret = "", bool enabled = true) {
    // save() replaces the whole list, so the current hooks are read first and the new one is
    // appended. Tests rely on this order when they pick a hook by index.
    auto hooks = m_->list();
    WebhookConf h;
    h.ID = *newWebhookID();
    h.URL = url;
    h.Events = std::move(events);
    h.Enabled = enabled;
    // Sealed by the same keeper that the Open callback uses. With no secret the field stays unset,
    // which is the unsigned case.
    if (!secret.empty()) h.SecretEnc = *keeper_.EncryptSecret(secret);
    hooks.push_back(h);
    EXPECT_TRUE(m_->save(hooks));
    return h.ID;
  }

  // Waits until the newest delivery of `id` is final.
  WebhookDelivery final(const std::string& id, size_t count = 1) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto ds = m_->deliveries(id);
      // The size check is needed because all_of is true for an empty log: without it, a call made
      // before the delivery is recorded would return front() of nothing. The log is newest first,
      // so front() is the latest entry.
      if (ds.size() >= count && std::all_of(ds.begin(), ds.end(), [](auto& d) { return d.State != "pending"; }))
        return ds.front();
      std::this_thread::sleep_for(2ms);
    }
    // A fatal assertion can't be used in a function that returns a value. The failure is recorded
    // and the caller goes on with a default delivery.
    ADD_FAILURE() << "no final delivery";
    return {};
  }

  static api::Event content(int hop, std::vector<api::Change> changes, int64_t at = 1000) {
    api::Event ev;
    ev.Name = api::kContentChanged;
    ev.At = Clock::time_point(std::chrono::seconds(at));
    ev.Changes = std::move(changes);
    ev.Hop = hop;
    return ev;
  }
  static api::Event batch() {
    api::Event ev;
    ev.Name = api::kBatchApplied;
    ev.At = Clock::time_point(1000s);
    ev.IdempotencyKey = "k1";
    return ev;
  }
  // The positions are kind, action, id, collection, slug and name. Fields left empty don't appear
  // in the JSON body.
  static api::Change page(int64_t id) { return {"page", "updated", id, "", "", ""}; }

  store::TempDir dir_;
  secrets::SecretKeeper keeper_;
  std::unique_ptr<store::Store> store_;
  std::atomic<int64_t> now_{1'700'000'000};
  std::mutex notedMu_;
  std::vector<std::string> noted_;
  // Declared last and so destroyed first, even if TearDown did not run; the members above it must
  // outlive it.
  std::unique_ptr<WebhookManager> m_;
};

boost::json::object parse(const std::string& s) { return boost::json::parse(s).as_object(); }

// All three events fall within one BundleDelay. The two at hop 0 merge: page 1 is listed once and
// "at" stays 1000, the time of the first event. The event at hop 1 gets its own request. The
// header carries the event's hop plus one, hence "1" and "2".
TEST_F(DeliveryTest, ContentIsBundledPerHopWithoutDuplicates) {
  Receiver rx;
  make();
  addHook(rx.URL());
  m_->onEvent(content(0, {page(1)}, 1000));
  m_->onEvent(content(0, {page(1), page(2)}, 1001));
  m_->onEvent(content(1, {page(3)}, 1002));
  auto got = rx.Wait(2);
  // Wait returns as soon as two requests are in; the pause gives a wrongly sent third one time to
  // show up.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(rx.Got().size(), 2u);
  std::map<std::string, std::string> byHop;
  // Keyed by hop because the two bundles may arrive in either order.
  for (const auto& r : got) byHop[std::string(r.Header.Get("X-KR-Webhook-Hop"))] = r.Body;
  EXPECT_EQ(byHop["1"],
            R"({"at":1000,"changes":[{"action":"updated","id":1,"kind":"page"},{"action":"updated","id":2,"kind":"page"}],"event":"content.changed"})");
  EXPECT_EQ(byHop["2"], R"({"at":1002,"changes":[{"action":"updated","id":3,"kind":"page"}],"event":"content.changed"})");
}

TEST_F(DeliveryTest, ABundleHoldsAtMost1000Changes) {
  struct Case {
    int first, second;
    bool truncated;
  } cases[] = {{1000, 500, true}, {600, 400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + c.second);
    Receiver rx;
    make();
    std::string id = addHook(rx.URL());
    std::vector<api::Change> a, b;
    for (int i = 0; i < c.first; ++i) a.push_back(page(i + 1));
    // The ids continue after the first event's, so no change is dropped as a duplicate: 1000 + 500
    // passes the limit and is cut, while 600 + 400 meets it exactly and must not be marked as
    // truncated.
    for (int i = 0; i < c.second; ++i) b.push_back(page(c.first + i + 1));
    m_->onEvent(content(0, a));
    m_->onEvent(content(0, b));
    auto body = parse(rx.Wait(1)[0].Body);
    EXPECT_EQ(body["changes"].as_array().size(), 1000u);
    EXPECT_EQ(body.contains("truncated"), c.truncated);
    if (c.truncated) {
      EXPECT_EQ(body["truncated"], true);
    }
    // The log counts the changes that were sent, so it shows 1000 even where 1500 came in.
    EXPECT_EQ(final(id).Changes, 1000);
  }
}

TEST_F(DeliveryTest, AnEventAtHopThreeIsSkipped) {
  Receiver rx;
  LogLines logs;
  make();
  std::string id = addHook(rx.URL("/hook?token=abc"), {"schema.changed"});
  api::Event ev = content(3, {page(1)});
  ev.Name = api::kSchemaChanged;
  m_->onEvent(ev);
  WebhookDelivery d = final(id);
  EXPECT_EQ(d.State, "skipped");
  EXPECT_EQ(d.Hop, 3);
  EXPECT_EQ(d.Attempts, 0);
  EXPECT_EQ(d.ErrorCode, "webhook.nestedTooDeep");
  EXPECT_EQ(d.ErrorParams, R"({"max":3})");
  EXPECT_EQ(d.Error, "not delivered: triggered by 3 webhook deliveries in a row (loop protection)");
  EXPECT_TRUE(logs.Has("webhook " + rx.URL("/hook") + ": schema.changed skipped (nested too deeply)"));
  // The query of a webhook URL may carry a credential, so log lines show the URL without it.
  for (const auto& l : logs.All()) EXPECT_EQ(l.find("token=abc"), std::string::npos) << l;
  EXPECT_TRUE(rx.Got().empty());
}

// Retries only for what may pass later, with the back-off spacing; every
// attempt is signed afresh with the same delivery id.
TEST_F(DeliveryTest, RetriesFollowTheStatusAndKeepTheDeliveryID) {
  struct Case {
    int status;
    size_t attempts;
  } cases[] = {{503, 4}, {429, 4}, {404, 1}, {302, 1}};
  const std::string secret = "a-secret-of-some-length";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The receiver repeats its last step, so this single one answers all attempts.
    Receiver rx(std::vector<Step>{Step{c.status}});
    LogLines logs;
    make();
    std::string id = addHook(rx.URL("/hook?token=abc"), {"batch.applied"}, secret);
    m_->onEvent(batch());
    WebhookDelivery d = final(id);
    auto got = rx.Got();
    // A followed redirect would reach the same receiver at /elsewhere and be counted as a second
    // request, so one request for 302 also shows that redirects aren't followed.
    ASSERT_EQ(got.size(), c.attempts);
    EXPECT_EQ(d.State, "failed");
    EXPECT_EQ(d.Status, c.status);
    EXPECT_EQ(d.Attempts, static_cast<int>(c.attempts));
    EXPECT_EQ(d.ErrorCode, "webhook.httpStatus");
    EXPECT_EQ(d.Error, "receiver answered HTTP " + std::to_string(c.status));
    std::set<std::string> stamps;
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& r = got[i];
      EXPECT_EQ(r.Header.Get("X-KR-Delivery"), d.ID);
      EXPECT_EQ(r.Header.Get("X-KR-Event"), "batch.applied");
      EXPECT_EQ(r.Header.Get("Content-Type"), "application/json");
      EXPECT_EQ(r.Header.Get("User-Agent"), "KorvaneCMS-Webhook/1.0");
      std::string ts(r.Header.Get("X-KR-Timestamp"));
      stamps.insert(ts);
      EXPECT_EQ(r.Header.Get("X-KR-Signature"), "sha256=" + HexLower(HmacSha256(secret, r.Body)));
      // The first signature covers the body alone and is the same on all attempts. This one covers
      // the timestamp, a dot and the body, so it changes with the timestamp.
      EXPECT_EQ(r.Header.Get("X-KR-Signature-V2"), "sha256=" + HexLower(HmacSha256(secret, ts + "." + r.Body)));
      if (i > 0) {
        // The gap before attempt i + 1 is at least 40, 80 or 120 ms for i = 1, 2, 3, matching
        // Backoff. There is no upper bound, as a busy machine may run late.
        EXPECT_GE(r.At - got[i - 1].At, std::chrono::milliseconds(40 * i)) << "attempt " << i + 1;
      }
    }
    EXPECT_EQ(stamps.size(), got.size()) << "a fresh timestamp per attempt";
    {
      std::lock_guard lock(notedMu_);
      EXPECT_EQ(noted_.size(), c.attempts);
      EXPECT_EQ(noted_.back(), d.ID);
      // The fixture lives through all cases; without this the second one would count 8 notes
      // instead of 4.
      noted_.clear();
    }
    EXPECT_TRUE(logs.Has("webhook " + rx.URL("/hook") + ": batch.applied delivery " + d.ID +
                         " failed: receiver answered HTTP " + std::to_string(c.status)));
    for (const auto& l : logs.All()) EXPECT_EQ(l.find("token"), std::string::npos) << l;
    // Ends the manager while this pass's receiver and log capture still exist.
    m_.reset();
  }
}

// Receivers that stall, reset, redirect or answer huge bodies cost one
// bounded attempt each.
TEST_F(DeliveryTest, BadReceiversCostBoundedAttempts) {
  {
    SCOPED_TRACE("stall, then success");
    // The first answer takes 400 ms against a timeout of 150 ms, so attempt 1 fails; the second
    // request gets the next step and succeeds at once.
    Receiver rx(std::vector<Step>{{200, 400ms}, {200}});
    make([](auto& o) { o.RequestTimeout = 150ms; });
    std::string id = addHook(rx.URL(), {"batch.applied"});
    m_->onEvent(batch());
    WebhookDelivery d = final(id);
    EXPECT_EQ(d.State, "ok");
    EXPECT_EQ(d.Attempts, 2);
    EXPECT_EQ(d.Status, 200);
    // Success leaves no trace of the earlier timeout in the entry.
    EXPECT_TRUE(d.Error.empty());
  }
  {
    SCOPED_TRACE("stall every time");
    Receiver rx(std::vector<Step>{{200, 250ms}});
    make([](auto& o) {
      o.RequestTimeout = 60ms;
      o.Backoff = {1ms, 1ms, 1ms};
    });
    std::string id = addHook(rx.URL(), {"batch.applied"});
    m_->onEvent(batch());
    WebhookDelivery d = final(id);
    EXPECT_EQ(d.State, "failed");
    EXPECT_EQ(d.Attempts, 4);
    EXPECT_EQ(d.ErrorCode, "webhook.timeout");
  }
  {
    SCOPED_TRACE("a huge answer is drained only in part");
    // 8 << 20 is 8 MiB. The size of the answer must neither fail the delivery nor cause a retry.
    Receiver rx(std::vector<Step>{{200, 0ms, 8 << 20}});
    make();
    std::string id = addHook(rx.URL(), {"batch.applied"});
    m_->onEvent(batch());
    WebhookDelivery d = final(id);
    EXPECT_EQ(d.State, "ok");
    EXPECT_EQ(d.Attempts, 1);
    EXPECT_EQ(d.Status, 200);
  }
  {
    SCOPED_TRACE("nobody listens");
    make([](auto& o) { o.Backoff = {1ms, 1ms, 1ms}; });
    std::string id = addHook("http://127.0.0.1:1/hook?token=abc", {"batch.applied"});
    m_->onEvent(batch());
    WebhookDelivery d = final(id);
    EXPECT_EQ(d.State, "failed");
    EXPECT_EQ(d.Attempts, 4);
    EXPECT_EQ(d.ErrorCode, "webhook.requestFailed");
    EXPECT_TRUE(d.Error.starts_with("request failed: ")) << d.Error;
    // The error text is stored in the log entry, so it must not repeat the target's path or query.
    EXPECT_EQ(d.Error.find("127.0.0.1:1/hook"), std::string::npos) << d.Error;
    EXPECT_EQ(d.Error.find("token"), std::string::npos) << d.Error;
  }
}

// The dispatcher's threads among the process's.
size_t webhookThreads() {
  size_t n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    // Threads are recognised by name through Linux's /proc. One that ends between the listing and
    // the read fails getline and isn't counted.
    if (std::getline(comm, name) && name == "webhooks") ++n;
  }
  return n;
}

// A receiver that never answers holds its webhook's share of the workers and
// of the queue, no more: the other webhook's deliveries and a test ping go
// through, and no thread is started per event or delivery.
TEST_F(DeliveryTest, AStalledReceiverHoldsOnlyItsShare) {
  Receiver stalled(std::vector<Step>{{.Hold = true}});
  Receiver healthy;
  make([](auto& o) {
    o.MaxInFlight = 4;
    o.HookInFlight = 2;
    // This limit includes deliveries already in flight: with two held by the receiver, three more
    // can wait.
    o.HookQueued = 5;
    o.RequestTimeout = 60s;  // longer than the test: the stall is the receiver's
  });
  std::string slow = addHook(stalled.URL(), {"batch.applied"});
  std::string fine = addHook(healthy.URL(), {"batch.applied"});
  // Until the stalled receiver holds its two workers.
  size_t sent = 0;
  while (stalled.Got().size() < 2 && sent < 10) {
    m_->onEvent(batch());
    // Waiting for the healthy receiver after each event keeps that webhook's own queue from
    // filling up, so a refusal can come only from the stalled one.
    healthy.Wait(++sent);
  }
  ASSERT_EQ(stalled.Wait(2).size(), 2u);
  EXPECT_EQ(webhookThreads(), 5u);  // four workers and the dispatcher
  // At least two events went out before, so these eight bring the total to ten or more and
  // overflow the stalled webhook's five places.
  for (int i = 0; i < 8; ++i) {
    m_->onEvent(batch());
    healthy.Wait(++sent);
  }
  EXPECT_EQ(final(fine, sent).State, "ok");
  for (const auto& d : m_->deliveries(fine)) EXPECT_EQ(d.State, "ok");

  auto ping = std::make_shared<WebhookDelivery>();
  ping->ID = "ping-1";
  ping->Event = kPing;
  ping->State = "pending";
  // Hooks keep the order in which they were added, so index 1 is the healthy one.
  WebhookConf pinged = m_->list().at(1);
  EXPECT_EQ(m_->deliver(ping, pingBody(1000, fine), pinged).State, "ok");

  EXPECT_EQ(stalled.Got().size(), 2u);
  auto log = m_->deliveries(slow);
  // Refused deliveries are logged as well, so the log has one entry per event.
  ASSERT_EQ(log.size(), sent);
  size_t pending = 0, refused = 0;
  for (const auto& d : log) {
    if (d.State == "pending") ++pending;
    if (d.ErrorCode == "webhook.queueFull") {
      ++refused;
      EXPECT_EQ(d.State, "failed");
      EXPECT_EQ(d.Attempts, 0);
      EXPECT_EQ(d.ErrorParams, R"({"max":5})");
    }
  }
  EXPECT_EQ(pending, 5u);
  EXPECT_EQ(refused, sent - 5);
  EXPECT_EQ(webhookThreads(), 5u);

  stalled.Release();
  final(slow, sent);
  log = m_->deliveries(slow);
  // The five accepted deliveries finish after the release; the refused ones stay failed and aren't
  // tried again.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& d) { return d.State == "ok"; }), 5);
}

TEST_F(DeliveryTest, WithoutASecretNoSignatureIsSent) {
  Receiver rx;
  make();
  addHook(rx.URL(), {"schema.changed"});
  api::Event ev = content(0, {{"collection", "created", 4, "news", "news", "News"}});
  ev.Name = api::kSchemaChanged;
  m_->onEvent(ev);
  auto r = rx.Wait(1)[0];
  EXPECT_EQ(r.Body,
            R"({"at":1000,"changes":[{"action":"created","collection":"news","id":4,"kind":"collection","name":"News","slug":"news"}],"event":"schema.changed","schema_version":"0123456789abcdef"})");
  EXPECT_EQ(r.Header.Get("X-KR-Webhook-Hop"), "1");
  // The timestamp header belongs to the signature and is left out with it.
  for (const char* h : {"X-KR-Signature", "X-KR-Timestamp", "X-KR-Signature-V2"}) EXPECT_FALSE(r.Header.Has(h)) << h;
}

TEST_F(DeliveryTest, OnlyEnabledSubscribersReceive) {
  Receiver batchOnly, disabled, subscriber;
  make();
  std::string a = addHook(batchOnly.URL(), {"batch.applied"});
  std::string b = addHook(disabled.URL(), {"content.changed"}, "", false);
  std::string c = addHook(subscriber.URL(), {"batch.applied", "content.changed"});
  m_->onEvent(content(0, {page(1)}));
  // Once the subscriber's delivery is final the bundle delay is over, so the checks below don't
  // merely run too early.
  EXPECT_EQ(final(c).State, "ok");
  EXPECT_TRUE(batchOnly.Got().empty());
  EXPECT_TRUE(disabled.Got().empty());
  EXPECT_TRUE(m_->deliveries(a).empty());
  EXPECT_TRUE(m_->deliveries(b).empty());
}

TEST_F(DeliveryTest, TheLogKeepsTheNewest50) {
  make();
  std::string id = addHook("http://127.0.0.1:1/");
  // Records 51 entries, d0 to d50, without sending anything; d0 is the one that falls out.
  for (int i = 0; i <= 50; ++i) {
    auto d = std::make_shared<WebhookDelivery>();
    d->ID = "d" + std::to_string(i);
    m_->record(id, d);
  }
  auto log = m_->deliveries(id);
  ASSERT_EQ(log.size(), 50u);
  EXPECT_EQ(log.front().ID, "d50");
  EXPECT_EQ(log.back().ID, "d1");
  EXPECT_EQ(m_->last(id)->ID, "d50");
  // Deleting the webhook drops its log.
  EXPECT_TRUE(m_->save({}));
  EXPECT_TRUE(m_->deliveries(id).empty());
}

TEST_F(DeliveryTest, CloseFlushesBundlesAndEndsBackoffWaits) {
  Receiver rx(std::vector<Step>{Step{503}});
  make([](auto& o) {
    // With an hour's delay, the bundle can reach the receiver in this test only because Close
    // flushes it.
    o.BundleDelay = std::chrono::hours(1);
    o.Backoff = {1ms, 1ms, std::chrono::hours(1)};
  });
  std::string id = addHook(rx.URL(), {"batch.applied", "content.changed"});
  m_->onEvent(batch());
  rx.Wait(3);  // the third attempt failed; the fourth waits an hour
  m_->onEvent(content(0, {page(1)}));
  auto start = std::chrono::steady_clock::now();
  m_->Close(5s);
  // Returning well within the 5 s allowed shows that Close interrupts the hour-long wait instead
  // of using up its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  auto got = rx.Wait(4);
  EXPECT_EQ(got[3].Header.Get("X-KR-Event"), "content.changed");
  auto log = m_->deliveries(id);
  ASSERT_EQ(log.size(), 2u);
  // Newest first: log[0] is the flushed bundle and log[1] the batch that was waiting for its
  // fourth attempt.
  const WebhookDelivery& waited = log[1];
  EXPECT_EQ(waited.Event, "batch.applied");
  EXPECT_EQ(waited.State, "failed");
  EXPECT_EQ(waited.Attempts, 3);
  EXPECT_EQ(waited.ErrorCode, "webhook.shutdown");
  EXPECT_EQ(waited.Error, "server shutting down – no further retries");
  // Closed: later events are ignored.
  m_->onEvent(batch());
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(m_->deliveries(id).size(), 2u);
}

TEST_F(DeliveryTest, AStoredListIsLoadedAndAnUnreadableOneIsLogged) {
  make();
  std::string id = addHook("http://127.0.0.1:1/");
  m_.reset();
  auto reopened = [&] { return std::make_unique<WebhookManager>(*store_, WebhookManager::Options{}); };
  EXPECT_EQ(reopened()->list().at(0).ID, id);
  ASSERT_TRUE(store::SetSetting(*store_, "webhooks", "{broken"));
  // Capture starts before the manager is built, because the message comes while the list is
  // loaded.
  LogLines logs;
  EXPECT_TRUE(reopened()->list().empty());
  EXPECT_TRUE(logs.Has("webhooks: "));
}

// The exact bytes of each event kind: compact, keys sorted, <>& escaped.
TEST(WebhookBodies, EachEventKind) {
  // Empty, zero and false fields are left out of a result, but index stays even at 0. Warnings are
  // ready-made JSON and go in as objects, not as quoted strings.
  api::BatchResult r{0, "update", "page", 7, "", "", 1700000001, false, {R"({"field":"x"})"}};
  api::BatchResult d{1, "delete", "item", 9, "r1", "news", 0, true, {}};
  struct Case {
    std::string got, want;
  } cases[] = {
      {contentBody(5, {{"page", "updated", 1, "", "a<b>", ""}}, false),
       R"({"at":5,"changes":[{"action":"updated","id":1,"kind":"page","slug":"a\u003cb\u003e"}],"event":"content.changed"})"},
      {contentBody(5, {}, true), R"({"at":5,"changes":[],"event":"content.changed","truncated":true})"},
      {schemaBody(6, {{"collection", "deleted", 0, "", "", "R&D"}}, ""),
       R"({"at":6,"changes":[{"action":"deleted","kind":"collection","name":"R\u0026D"}],"event":"schema.changed","schema_version":""})"},
      {batchBody(7, "key-1", {r, d}),
       R"({"at":7,"event":"batch.applied","idempotency_key":"key-1","results":[{"id":7,"index":0,"kind":"page","op":"update","updated_at":1700000001,"warnings":[{"field":"x"}]},{"collection":"news","deleted":true,"id":9,"index":1,"kind":"item","op":"delete","ref":"r1"}]})"},
      {pingBody(8, "0123456789ab"), R"({"at":8,"event":"ping","webhook":"0123456789ab"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WebhookRules, GeneratedValuesAndShortText) {
  auto uuid = newUUID();
  ASSERT_TRUE(uuid);
  ASSERT_EQ(uuid->size(), 36u);
  // In the 8-4-4-4-12 layout, position 14 (8 + 1 + 4 + 1) holds the version digit and position 19
  // the variant, which is 8, 9, a or b.
  EXPECT_EQ((*uuid)[14], '4');
  EXPECT_NE(std::string("89ab").find((*uuid)[19]), std::string::npos);
  EXPECT_EQ(newWebhookID()->size(), 12u);
  EXPECT_EQ(shortText("  abc  ", 200), "abc");
  // The limit counts UTF-8 bytes: "aé" has three, and a cut after two would split the é, so it is
  // dropped whole. The ellipsis comes on top of the limit.
  EXPECT_EQ(shortText("aé", 2), "a…");  // never inside a character
}

}  // namespace
}  // namespace kr::webhooks
