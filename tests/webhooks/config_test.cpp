// The webhook routes served by the family fixture beside the content and
// collection families: input checks, the secret shown once, the limit, the
// test delivery, access, and what reaches the store and logs.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "collections/collections_api.h"
#include "content/content_family.h"
#include "store/settings.h"
#include "webhooks/receiver.h"
#include "webhooks/webhooks.h"
#include "webhooks/webhooks_api.h"

namespace kr::webhooks {
namespace {

namespace json = boost::json;

class WebhooksAPITest : public content::ContentFamilyBase<WebhooksAPITest> {
 protected:
  void SetUp() override {
    ContentFamilyBase::SetUp();
    WebhooksTestAccess::setNow(manager(), [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(now_.fetch_add(1)));
    });
  }
  std::vector<api::FamilyEntry> families() override {
    std::vector<api::FamilyEntry> all = content::contentFamilies();
    all.push_back(api::Entry<collections::CollectionsAPI>());
    all.push_back(api::Entry<WebhooksAPI>());
    return all;
  }
  // The manager as the server makes it, the bus's first sink.
  void provide(api::FamilyContext& c) override {
    ContentFamilyBase::provide(c);
    if (!manager_) {
      manager_ = std::make_unique<WebhookManager>(*store_, ManagerOptions(keeper_, *store_, false));
      bus_.OnEvent([m = manager_.get()](const api::Event& ev) { m->onEvent(ev); });
    }
    c.Objects.Provide<WebhookManager>(manager_.get());
  }
  WebhookManager& manager() { return *manager_; }

  test::Answer call(std::string_view method, const std::string& path, std::string body = "",
                    const std::string& token = "") {
    return serveBody(method, "/api/v1/webhooks" + path, std::move(body), {bearer(token.empty() ? writeToken_ : token)});
  }
  static json::object obj(const test::Answer& a) {
    auto v = json::parse(a.body);
    return v.is_object() ? v.as_object() : json::object{};
  }
  // Creates a webhook; its answer.
  json::object create(const std::string& body) {
    auto a = call("POST", "", body);
    EXPECT_EQ(a.status, 201) << a.body;
    return obj(a);
  }
  std::string storedEnc(const std::string& id) {
    for (const auto& h : manager().list())
      if (h.ID == id) return h.SecretEnc;
    return "";
  }

  std::unique_ptr<WebhookManager> manager_;
  std::atomic<int64_t> now_{1'700'000'000};
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
std::string text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

TEST_F(WebhooksAPITest, CreateAndChangeFollowTheInputRules) {
  const std::string U = "http://127.0.0.1:9/hook";
  const std::string longURL = "http://example.org/" + std::string(1982, 'a');  // 2001 bytes
  struct Row {
    std::string name;
    std::string create;  // a webhook made first; the request then goes to it with PUT
    std::string body;
    int status;
    std::string code;
    std::function<void(json::object& got, json::object& made)> check;
  };
  const std::vector<Row> rows = {
      {"a URL only", "", R"({"url":")" + U + R"("})", 201, "",
       [&](json::object& got, json::object&) {
         EXPECT_EQ(text(got["name"]), "");
         EXPECT_EQ(got["enabled"], true);
         EXPECT_EQ(json::serialize(got["events"]), R"(["schema.changed","content.changed","batch.applied"])");
         EXPECT_EQ(got["secret_set"], true);
         std::string secret = text(got["secret"]);
         EXPECT_EQ(secret.size(), 70u);
         EXPECT_TRUE(secret.starts_with("hooks_")) << secret;
         auto again = obj(call("GET", "/" + text(got["id"])));
         EXPECT_EQ(again["secret_set"], true);
         EXPECT_FALSE(again.contains("secret"));
         EXPECT_EQ(text(got["id"]).size(), 12u);
       }},
      {"events given twice", "", R"({"url":")" + U + R"(","events":["content.changed","batch.applied","content.changed"]})",
       201, "", [](json::object& got, json::object&) {
         EXPECT_EQ(json::serialize(got["events"]), R"(["content.changed","batch.applied"])");
       }},
      {"no events", "", R"({"url":")" + U + R"(","events":[]})", 400, "webhook.eventsRequired", {}},
      {"an unknown event", "", R"({"url":")" + U + R"(","events":["page.changed"]})", 400, "webhook.eventUnknown",
       [](json::object& got, json::object&) {
         EXPECT_EQ(text(got["error"]), R"(unknown event "page.changed")");
         EXPECT_EQ(text(got["params"].as_object()["event"]), "page.changed");
       }},
      {"a secret of 15 code points", "", R"({"url":")" + U + R"(","secret":")" + repeat("ü", 15) + R"("})", 400,
       "webhook.secretTooShort", [](json::object& got, json::object&) { EXPECT_EQ(json::serialize(got["params"]), R"({"min":16})"); }},
      {"a secret of 200 code points", "", R"({"url":")" + U + R"(","secret":")" + repeat("ü", 200) + R"("})", 201, "",
       [](json::object& got, json::object&) { EXPECT_EQ(text(got["secret"]), repeat("ü", 200)); }},
      {"a secret of 201 code points", "", R"({"url":")" + U + R"(","secret":")" + repeat("a", 201) + R"("})", 400,
       "webhook.secretTooLong", {}},
      {"PUT with an empty secret", R"({"url":")" + U + R"("})", R"({"secret":""})", 200, "",
       [&](json::object& got, json::object& made) {
         EXPECT_FALSE(got.contains("secret"));
         EXPECT_EQ(got["secret_set"], true);
         EXPECT_EQ(got["updated_at"].to_number<int64_t>(), made["updated_at"].to_number<int64_t>() + 1);
       }},
      {"PUT with regenerate_secret", R"({"url":")" + U + R"("})", R"({"regenerate_secret":true})", 200, "",
       [](json::object& got, json::object& made) {
         EXPECT_EQ(text(got["secret"]).size(), 70u);
         EXPECT_NE(text(got["secret"]), text(made["secret"]));
       }},
      {"PUT with a secret and regenerate_secret", R"({"url":")" + U + R"("})",
       R"({"secret":"given-secret-0123","regenerate_secret":true})", 200, "",
       [](json::object& got, json::object&) { EXPECT_EQ(text(got["secret"]), "given-secret-0123"); }},
      {"PUT of enabled only", R"({"url":")" + U + R"(","name":"Shop","events":["batch.applied"]})", R"({"enabled":false})",
       200, "", [&](json::object& got, json::object& made) {
         EXPECT_EQ(got["enabled"], false);
         for (const char* k : {"id", "name", "url", "events", "created_at", "secret_set"}) EXPECT_EQ(got[k], made[k]) << k;
         EXPECT_GT(got["updated_at"].to_number<int64_t>(), made["updated_at"].to_number<int64_t>());
         EXPECT_FALSE(got.contains("secret"));
       }},
      {"a URL of 2001 bytes", "", R"({"url":")" + longURL + R"("})", 400, "webhook.urlInvalid",
       [&](json::object& got, json::object&) {
         EXPECT_EQ(text(got["error"]), "URL must be an http(s) address");
         EXPECT_EQ(text(got["params"].as_object()["url"]), longURL.substr(0, 200) + "…");
       }},
      {"another scheme", "", R"({"url":"ftp://example.org/x"})", 400, "webhook.urlInvalid",
       [](json::object& got, json::object&) {
         EXPECT_EQ(text(got["params"].as_object()["error"]), "the scheme \"ftp\" is not http or https");
       }},
      {"what browsers accept, stored encoded", "", R"({"url":"http://127.0.0.1:9/h?a=a|b&c=K\u00f6ln"})", 201, "",
       [](json::object& got, json::object&) { EXPECT_EQ(text(got["url"]), "http://127.0.0.1:9/h?a=a%7Cb&c=K%C3%B6ln"); }},
      {"a host with a blank", "", R"({"url":"http://ex ample.org/x"})", 400, "webhook.urlInvalid",
       [](json::object& got, json::object&) {
         EXPECT_EQ(text(got["params"].as_object()["error"]), "the host or port \"ex ample.org\" is not valid");
       }},
      {"no host name", "", R"({"url":"http://:8080/x"})", 400, "webhook.urlInvalid", {}},
      {"no URL", "", R"({"name":"x"})", 400, "webhook.urlInvalid", {}},
      {"a name of 100 characters", "", R"({"url":")" + U + R"(","name":")" + repeat("é", 100) + R"("})", 201, "", {}},
      {"a name of 101 characters", "", R"({"url":")" + U + R"(","name":")" + repeat("é", 101) + R"("})", 400,
       "webhook.nameTooLong", [](json::object& got, json::object&) { EXPECT_EQ(json::serialize(got["params"]), R"({"max":100})"); }},
      {"a refused change stores nothing", R"({"url":")" + U + R"("})", R"({"name":"new","url":"ftp://x"})", 400,
       "webhook.urlInvalid", [&](json::object&, json::object& made) {
         auto again = obj(call("GET", "/" + text(made["id"])));
         EXPECT_EQ(text(again["url"]), U);
         EXPECT_EQ(text(again["name"]), "");
       }},
      {"bad JSON", "", "{", 400, "common.invalidJSON", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      auto lock = manager().LockConfig();
      ASSERT_TRUE(manager().save({}));
    }
    json::object made;
    test::Answer a;
    if (row.create.empty()) {
      a = call("POST", "", row.body);
    } else {
      made = create(row.create);
      a = call("PUT", "/" + text(made["id"]), row.body);
    }
    EXPECT_EQ(a.status, row.status) << a.body;
    EXPECT_EQ(a.code(), row.code) << a.body;
    auto got = obj(a);
    if (row.check) row.check(got, made);
    if (row.status == 400 && row.create.empty()) {
      EXPECT_TRUE(manager().list().empty());
    }
  }
}

TEST_F(WebhooksAPITest, AtMost20Webhooks) {
  for (int i = 0; i < 20; ++i) create(R"({"url":"http://127.0.0.1:9/h)" + std::to_string(i) + R"("})");
  auto a = call("POST", "", R"({"url":"http://127.0.0.1:9/h21"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "webhook.tooMany");
  EXPECT_EQ(json::serialize(obj(a)["params"]), R"({"max":20})");
  auto list = json::parse(call("GET", "").body).as_array();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(text(list[0].as_object()["url"]), "http://127.0.0.1:9/h0");  // stored order
}

// The ping goes out whether the webhook is enabled or not, and a failed
// one is still answered 200 with the finished record.
TEST_F(WebhooksAPITest, TheTestDeliveryIsSentAndLogged) {
  struct Case {
    int status;
    std::string state;
  } cases[] = {{200, "ok"}, {404, "failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Receiver rx(std::vector<Step>{Step{c.status}});
    auto made = create(R"({"url":")" + rx.URL() + R"(","enabled":false,"events":["batch.applied"]})");
    const std::string id = text(made["id"]);
    auto a = call("POST", "/" + id + "/test");
    ASSERT_EQ(a.status, 200) << a.body;
    auto d = obj(a);
    EXPECT_EQ(text(d["state"]), c.state);
    EXPECT_EQ(d["status"], c.status);
    EXPECT_EQ(d["attempts"], 1);
    EXPECT_EQ(d["hop"], 1);
    EXPECT_EQ(d["test"], true);
    EXPECT_EQ(text(d["event"]), "ping");
    auto got = rx.Got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Body, R"({"at":)" + std::to_string(d["at"].to_number<int64_t>()) +
                               R"(,"event":"ping","webhook":")" + id + R"("})");
    EXPECT_EQ(got[0].Header.Get("X-KR-Event"), "ping");
    EXPECT_EQ(got[0].Header.Get("X-KR-Delivery"), text(d["id"]));
    EXPECT_TRUE(got[0].Header.Has("X-KR-Signature-V2"));
    auto log = json::parse(call("GET", "/" + id + "/deliveries").body).as_array();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], d);
    EXPECT_EQ(obj(call("GET", "/" + id))["last"], d);
  }
}

TEST_F(WebhooksAPITest, ADeletedWebhookIsGone) {
  const std::string id = text(create(R"({"url":"http://127.0.0.1:9/h"})")["id"]);
  EXPECT_EQ(call("DELETE", "/" + id).status, 204);
  struct Req {
    const char* method;
    std::string path, body;
  } reqs[] = {{"GET", "/" + id, ""},         {"PUT", "/" + id, R"({"enabled":true})"},
              {"DELETE", "/" + id, ""},      {"POST", "/" + id + "/test", ""},
              {"GET", "/" + id + "/deliveries", ""}};
  for (const Req& r : reqs) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    auto a = call(r.method, r.path, r.body);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.code(), "common.notFound");
  }
  EXPECT_EQ(call("GET", "").body, "[]\n");
}

TEST_F(WebhooksAPITest, AReadOnlyTokenGetsNoAccess) {
  const std::string id = text(create(R"({"url":"http://127.0.0.1:9/h"})")["id"]);
  struct Req {
    const char* method;
    std::string path;
  } reqs[] = {{"GET", ""},           {"POST", ""},           {"GET", "/" + id},
              {"PUT", "/" + id},     {"DELETE", "/" + id},   {"POST", "/" + id + "/test"},
              {"GET", "/" + id + "/deliveries"}};
  for (const Req& r : reqs) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    auto a = call(r.method, r.path, R"({"url":"http://127.0.0.1:9/x"})", readToken_);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.code(), "auth.tokenReadOnly");
  }
  EXPECT_EQ(manager().list().size(), 1u);
}

// The clear secret is in the answer that set it and nowhere else: not in
// the settings, the activity log or a log line.
TEST_F(WebhooksAPITest, TheSecretIsStoredSealedOnly) {
  LogLines logs;
  const std::string secret = "my-very-own-signing-secret";
  auto made = create(R"({"url":"http://127.0.0.1:1/h?token=abc","secret":")" + secret + R"("})");
  EXPECT_EQ(text(made["secret"]), secret);
  call("PUT", "/" + text(made["id"]), R"({"secret":")" + secret + R"(-2"})");
  call("POST", "/" + text(made["id"]) + "/test");
  auto stored = store::Setting(*store_, "webhooks");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find(secret), std::string::npos);
  EXPECT_NE(stored->find(R"("secret_enc":"v1:)"), std::string::npos) << *stored;
  auto activity = serve("GET", "/api/v1/activity", {bearer(writeToken_)});
  EXPECT_EQ(activity.status, 200);
  EXPECT_NE(activity.body.find("webhook"), std::string::npos) << activity.body;
  EXPECT_EQ(activity.body.find(secret), std::string::npos);
  EXPECT_TRUE(logs.Has("webhook http://127.0.0.1:1/h: ping delivery"));
  for (const auto& l : logs.All()) {
    EXPECT_EQ(l.find(secret), std::string::npos) << l;
    EXPECT_EQ(l.find("token=abc"), std::string::npos) << l;
  }
}

// schema.changed carries the version that the schema route answers as ETag.
TEST_F(WebhooksAPITest, SchemaEventsCarryTheSchemaVersion) {
  Receiver rx;
  create(R"({"url":")" + rx.URL() + R"(","events":["schema.changed"]})");
  bus_.notifySchema(Context::Background(), {{"collection", "created", 1, "news", "news", "News"}});
  auto body = json::parse(rx.Wait(1)[0].Body).as_object();
  auto schema = serve("GET", "/api/v1/schema", {bearer(writeToken_)});
  ASSERT_EQ(schema.status, 200);
  std::string etag(schema.header.Get("ETag"));
  EXPECT_EQ("\"" + text(body["schema_version"]) + "\"", etag);
  EXPECT_EQ(text(body["schema_version"]).size(), 16u);
}

// Content written over the API reaches the webhook in one bundle, and the
// server's close sends it at once.
TEST_F(WebhooksAPITest, CloseWebhooksFlushesContent) {
  Receiver rx;
  create(R"({"url":")" + rx.URL() + R"(","events":["content.changed"]})");
  bus_.notifyContent(Context::Background(), {{"page", "updated", 5, "", "home", ""}});
  manager().Close(std::chrono::seconds(5));
  auto got = rx.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].Body.find(R"({"action":"updated","id":5,"kind":"page","slug":"home"})"), std::string::npos);
  EXPECT_TRUE(manager().Closed());
}

}  // namespace
}  // namespace kr::webhooks
