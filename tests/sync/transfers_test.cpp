// Connections, their status and the push and pull transfers, from a local
// Server to a second instance of the program and to a stub peer, over real
// HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <thread>

#include "bundle/bundle.h"
#include "bundle/bundles_api.h"
#include "delivery/page_cache.h"
#include "store/connections.h"
#include "store/db.h"
#include "support/server_fixture.h"
#include "sync/connection.h"
#include "sync/connections_api.h"
#include "peers.h"
#include "util/json_reader.h"
#include "util/params_json.h"
#include "util/time.h"

namespace kr::sync {

struct SyncTestAccess {
  static void setOptions(ConnectionsAPI& a, ConnectionsAPI::Options o) { a.setOptions(o); }
};

namespace {

using namespace std::chrono_literals;
using test::Instance;
using test::Stub;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using test::member;

class SyncTest : public server::ServerTest {
 protected:
  static void TearDownTestSuite() { Instance::Stop(); }
  void SetUp() override {
    ServerTest::SetUp();
    Stub::Get().Hold();
  }
  void TearDown() override {
    Stub::Get().Release();
    api().Stop();
    ServerTest::TearDown();
  }
  ConnectionsAPI& api() { return *server::ServerTestAccess::family<ConnectionsAPI>(*srv_); }
  bundle::BundlesAPI& bundles() { return *server::ServerTestAccess::family<bundle::BundlesAPI>(*srv_); }

  server::Answer call(std::string_view method, std::string_view path, std::string body = "") {
    return serveBody(method, path, std::move(body), {cookie(), csrf()});
  }
  int64_t connect(const std::string& url, const std::string& token, const std::string& name = "peer") {
    auto a = call("POST", "/api/v1/connections",
                  R"({"name":")" + name + R"(","url":")" + url + R"(","token":")" + token + R"("})");
    EXPECT_EQ(a.status, 201) << a.body;
    return std::stoll(member(a.body, "id"));
  }
  std::string status() { return call("GET", "/api/v1/bundle/push").body; }
  // Polls the transfer until it has ended; its final state.
  std::string waitEnd() {
    for (int i = 0; i < 3000; ++i) {
      std::string s = status();
      if (member(s, "status") != "running") return s;
      std::this_thread::sleep_for(20ms);
    }
    return status();
  }
  // Polls until the state's `key` reads `want`.
  bool waitFor(std::string_view key, const std::string& want) {
    for (int i = 0; i < 3000; ++i) {
      if (member(status(), key) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string push(const std::string& body) {
    auto a = call("POST", "/api/v1/bundle/push", body);
    EXPECT_EQ(a.status, 202) << a.body;
    return waitEnd();
  }
  std::string pull(int64_t id) {
    auto a = call("POST", "/api/v1/bundle/pull", R"({"connection_id":)" + std::to_string(id) + "}");
    EXPECT_EQ(a.status, 202) << a.body;
    return waitEnd();
  }
  void seed() {
    auto r = store_->RawDB().Plain().ExecScript(readFile(std::string(KR_FIXTURES) + "/bundle/content.sql"));
    ASSERT_TRUE(r) << r.error().Message();
  }
  void sql(const std::string& s) {
    auto r = store_->RawDB().Plain().ExecScript(s);
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::string localFP() {
    auto fp = bundle::ContentFingerprint(Context::Background(), *store_, &bundles().TransferSecrets());
    EXPECT_TRUE(fp);
    return fp.value_or("");
  }
  std::string peerFP() {
    std::string out;
    EXPECT_EQ(test::curlDo("GET", Instance::Get().URL() + "/api/v1/bundle/info", Instance::Get().WriteToken(), "",
                           &out),
              200);
    return member(out, "content_fingerprint");
  }
  std::vector<std::string> files(const std::string& sub) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.File(sub), ec)) out.push_back(e.path().filename());
    return out;
  }
  void shortTimeouts(std::chrono::milliseconds idle, std::chrono::milliseconds answer) {
    ConnectionsAPI::Options o;
    o.IdleTimeout = idle;
    o.AnswerTimeout = answer;
    SyncTestAccess::setOptions(api(), o);
  }
};

TEST(SyncUnit, NormalizeTarget) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: sync.invalidTarget
  } cases[] = {
      {"example.org", "https://example.org"},
      {"  http://Example.org:8080/  ", "http://Example.org:8080"},
      {"HTTPS://peer.test/base//", "https://peer.test/base/"},
      {"https://user:secret@peer.test/a/b/?token=x#frag", "https://peer.test/a/b"},
      {"https://peer.test/a%20b/", "https://peer.test/a b"},
      {"http://[::1]:9000/cms", "http://[::1]:9000/cms"},
      {"ftp://peer.test", nullptr},
      {"https://", nullptr},
      {"http:///path", nullptr},
      {"   ", nullptr},
      {"http://peer.test:port", nullptr},
      {"http://bad host", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = normalizeTarget(c.in);
    if (!c.want) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().Code(), "sync.invalidTarget");
      EXPECT_EQ(r.error().Message(), "invalid target URL");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(SyncUnit, VersionMismatch) {
  const int64_t s = store::Store::SchemaVersion();
  struct Case {
    int64_t schema;
    const char *peerVersion, *peerCommit, *version, *commit;
    bool want;
  } cases[] = {
      {s, "v1.0.0", "aaa", "v1.0.0", "bbb", false},  // releases: commits do not count
      {s - 1, "v1.0.0", "aaa", "v1.0.0", "aaa", true},
      {s + 1, "dev", "", "dev", "", true},
      {s, "v1.0.1", "aaa", "v1.0.0", "aaa", true},
      {s, "dev", "abc123", "dev", "abc123-dirty", false},
      {s, "", "abc123-dirty", "", "abc123", false},
      {s, "dev", "abc123", "dev", "def456", true},
      {s, "dev", "", "dev", "def456", false},
      {s, "", "abc", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peerVersion) + "/" + c.peerCommit + " vs " + c.version + "/" + c.commit);
    remoteInfo peer;
    peer.Schema = c.schema;
    peer.Version = c.peerVersion;
    peer.Commit = c.peerCommit;
    EXPECT_EQ(versionMismatch(peer, {s, c.version, c.commit}), c.want);
  }
}

TEST(SyncUnit, RemoteErrors) {
  struct Case {
    int status;
    std::string body;
    const char *code, *message, *params;
  } cases[] = {
      {500, R"({"error":"disk full","code":"x.y"})", "sync.remoteError", "target server: disk full (HTTP 500)",
       R"({"error":"disk full","status":500})"},
      {502, R"({"error":""})", "sync.remoteStatus", "target server responded with HTTP 502", R"({"status":502})"},
      {500, "Internal Server Error", "sync.remoteStatus", "target server responded with HTTP 500",
       R"({"status":500})"},
      {413, R"({"error":42})", "sync.remoteStatus", "target server responded with HTTP 413", R"({"status":413})"},
      // Only the first 64 KiB are read: a longer error body is no JSON.
      {500, R"({"error":")" + std::string(70000, 'x') + R"("})", "sync.remoteStatus",
       "target server responded with HTTP 500", R"({"status":500})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    Error e = remoteError(c.status, c.body);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_EQ(ParamsJSON(e.ParamsMap()), c.params);
  }
}

TEST_F(SyncTest, ConnectionsAreCreatedMergedAndDeleted) {
  // The list starts empty, and the records never show a token.
  EXPECT_EQ(call("GET", "/api/v1/connections").body, "[]\n");
  auto made = call("POST", "/api/v1/connections",
                   R"({"name":"  Live ","url":"live.example/cms/?x=1","token":" tok-0123456789xyz "})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = member(made.body, "id");
  EXPECT_EQ(made.body, R"({"id":)" + id + R"(,"name":"Live","url":"https://live.example/cms","token_prefix":"tok-012345",)"
                       R"("last_sync_at":0,"last_sync":"","created_at":)" + member(made.body, "created_at") + "}\n");
  const std::string path = "/api/v1/connections/" + id;
  auto token = [&] { return store::GetConnection(*store_, std::stoll(id))->Token; };
  EXPECT_EQ(token(), "tok-0123456789xyz");

  struct Case {
    const char* body;
    int status;
    const char* code;
    const char* url;    // stored afterwards
    const char* token;  // stored afterwards
  } cases[] = {
      {R"({"name":"Live site"})", 200, "", "https://live.example/cms", "tok-0123456789xyz"},
      {R"({"url":"HTTPS://live.example/cms/"})", 200, "", "https://live.example/cms", "tok-0123456789xyz"},
      {R"({"url":"https://other.example"})", 400, "sync.connectionFieldsRequired", "https://live.example/cms",
       "tok-0123456789xyz"},
      {R"({"url":"   "})", 400, "sync.invalidTarget", "https://live.example/cms", "tok-0123456789xyz"},
      {R"({"url":"ftp://x"})", 400, "sync.invalidTarget", "https://live.example/cms", "tok-0123456789xyz"},
      {R"({"name":"  "})", 200, "", "https://live.example/cms", "tok-0123456789xyz"},
      {R"({"name":7})", 400, "common.invalidJSON", "https://live.example/cms", "tok-0123456789xyz"},
      {R"({"url":"https://other.example","token":"new-token-1"})", 200, "", "https://other.example", "new-token-1"},
      {R"({"token":"123456789"})", 200, "", "https://other.example", "123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = call("PUT", path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code);
    auto stored = store::GetConnection(*store_, std::stoll(id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->URL, c.url);
    EXPECT_EQ(stored->Token, c.token);
    EXPECT_EQ(stored->Name, "Live site");
  }
  // 9 bytes of token show no prefix.
  auto list = JSONDoc::Parse(call("GET", "/api/v1/connections").body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Root().Size(), 1u);
  EXPECT_EQ(member(list->Root().Item(0).Text(), "token_prefix"), "");

  for (const char* bad : {R"({"name":"x","url":"y.example"})", R"({"url":"y.example","token":"t"})", "{"}) {
    SCOPED_TRACE(bad);
    auto a = call("POST", "/api/v1/connections", bad);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code(), std::string(bad) == "{" ? "common.invalidJSON" : "sync.connectionFieldsRequired");
  }
  EXPECT_EQ(call("PUT", "/api/v1/connections/999", R"({"name":"x"})").code(), "common.notFound");
  EXPECT_EQ(call("GET", "/api/v1/connections/abc/status").code(), "common.invalidParam");
  EXPECT_EQ(call("DELETE", path).status, 204);
  EXPECT_EQ(call("DELETE", path).status, 404);
  EXPECT_EQ(call("GET", "/api/v1/connections").body, "[]\n");
  // Sessions only: a write token is refused.
  EXPECT_EQ(serve("GET", "/api/v1/connections", {bearer(writeToken_)}).code(), "auth.sessionRequired");
}

TEST_F(SyncTest, ATokenThatCannotBeOpenedReadsEmpty) {
  const int64_t id = connect("https://peer.example", "tok-0123456789xyz");
  sql("UPDATE connections SET token = 'ENC:v1:not-sealed-by-this-key'");
  auto list = call("GET", "/api/v1/connections").body;
  EXPECT_NE(list.find(R"("token_prefix":"")"), std::string::npos) << list;
  const std::string path = "/api/v1/connections/" + std::to_string(id);
  EXPECT_EQ(call("PUT", path, R"({"name":"renamed"})").code(), "sync.connectionFieldsRequired");
  auto p = call("POST", "/api/v1/bundle/push", R"({"connection_id":)" + std::to_string(id) + "}");
  EXPECT_EQ(p.status, 400);
  EXPECT_EQ(p.code(), "sync.tokenRequired");
  EXPECT_EQ(call("PUT", path, R"({"token":"fresh-token-1"})").status, 200);
  EXPECT_EQ(store::GetConnection(*store_, id)->Token, "fresh-token-1");
}

TEST_F(SyncTest, StatusOfAPeer) {
  const auto& peer = Instance::Get();
  ASSERT_FALSE(peer.WriteToken().empty());
  const int64_t id = connect(peer.URL(), peer.WriteToken());
  const std::string path = "/api/v1/connections/" + std::to_string(id) + "/status";
  auto s = call("GET", path);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_TRUE(s.body.starts_with(R"({"local_schema":)" + std::to_string(store::Store::SchemaVersion()) +
                                 R"(,"local_version":"v0.12.0","local_commit":)"))
      << s.body;
  EXPECT_NE(s.body.find(R"("synced":false,"local_changed":false,"reachable":true,"remote":{"schema":)"),
            std::string::npos)
      << s.body;
  EXPECT_NE(s.body.find(R"("media_bytes":)"), std::string::npos);
  EXPECT_EQ(member(s.body, "remote_changed"), "false");
  EXPECT_EQ(member(s.body, "version_mismatch"), "false");
  EXPECT_EQ(member(s.body, "error"), "");

  // After a sync, a local edit shows.
  push(R"({"connection_id":)" + std::to_string(id) + "}");
  s = call("GET", path);
  EXPECT_EQ(member(s.body, "synced"), "true");
  EXPECT_EQ(member(s.body, "local_changed"), "false");
  EXPECT_EQ(member(s.body, "remote_changed"), "false");
  sql("INSERT INTO snippets (name, content, created_at, updated_at) VALUES ('edited', 'x', 1, 1)");
  EXPECT_EQ(member(call("GET", path).body, "local_changed"), "true");

  struct Case {
    std::string url, token;
    const char *code, *params, *error;
  } cases[] = {
      {Stub::Get().URL("e401"), "t", "sync.tokenRejected", "null", "the target server does not accept the token"},
      {peer.URL(), "kr_wrong", "sync.tokenRejected", "null", nullptr},
      {peer.URL(), peer.ReadToken(), "sync.tokenReadOnly", "null", nullptr},
      {Stub::Get().URL("e404"), "t", "sync.noBundleSupport", "null",
       "the target server does not know bundles \u2013 is a current KorvaneCMS version installed there?"},
      {Stub::Get().URL("e500j"), "t", "sync.remoteError", R"({"error":"disk full","status":500})",
       "target server: disk full (HTTP 500)"},
      {Stub::Get().URL("e500"), "t", "sync.remoteStatus", R"({"status":500})",
       "target server responded with HTTP 500"},
      {Stub::Get().URL("big"), "t", "sync.unexpectedResponse", nullptr, nullptr},
      {Stub::Get().URL("text"), "t", "sync.unexpectedResponse", nullptr, nullptr},
      {"http://127.0.0.1:1", "t", "sync.unreachable", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const int64_t other = connect(c.url, c.token, "case");
    auto a = call("GET", "/api/v1/connections/" + std::to_string(other) + "/status");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(member(a.body, "reachable"), "false") << a.body;
    EXPECT_EQ(member(a.body, "error_code"), c.code) << a.body;
    EXPECT_EQ(member(a.body, "remote"), "");
    if (c.params) {
      EXPECT_EQ(member(a.body, "error_params"), c.params);
    } else {
      EXPECT_NE(member(member(a.body, "error_params"), "error"), "") << a.body;
    }
    if (c.error) {
      EXPECT_EQ(member(a.body, "error"), c.error);
    }
    EXPECT_EQ(call("DELETE", "/api/v1/connections/" + std::to_string(other)).status, 204);
  }
}

TEST_F(SyncTest, PushMakesThePeerEqual) {
  const auto& peer = Instance::Get();
  seed();
  EXPECT_EQ(status(), R"({"status":"idle","phase":"","direction":"","target":"","sent":0,"total":0})"
                      "\n");
  const int64_t id = connect(peer.URL(), peer.WriteToken());
  for (const char* keep : {"false", "true"}) {
    SCOPED_TRACE(keep);
    sql(std::string("UPDATE snippets SET content = 'pushed ") + keep + "' WHERE id = 1");
    auto end = push(R"({"connection_id":)" + std::to_string(id) + R"(,"keep_items":)" + keep +
                    R"(,"url":"http://127.0.0.1:1","token":"ignored"})");
    ASSERT_EQ(member(end, "status"), "done") << end;
    EXPECT_EQ(member(end, "phase"), "import");
    EXPECT_EQ(member(end, "direction"), "push");
    EXPECT_EQ(member(end, "target"), peer.URL());
    EXPECT_EQ(member(end, "sent"), member(end, "total"));
    EXPECT_NE(member(member(end, "result"), "imported"), "") << end;
    EXPECT_EQ(localFP(), peerFP());
    auto c = store::GetConnection(*store_, id);
    EXPECT_EQ(c->LastSync, "push");
    EXPECT_GT(c->LastSyncAt, 0);
    EXPECT_EQ(c->RemoteFP, peerFP());
    EXPECT_EQ(c->LocalFP, localFP());
  }
  EXPECT_TRUE(files("tmp").empty());

  // A push to a bare URL records nothing on any connection.
  sql("UPDATE connections SET last_sync = '', last_sync_at = 0");
  auto end = push(R"({"url":")" + peer.URL() + R"(","token":")" + peer.WriteToken() + R"("})");
  EXPECT_EQ(member(end, "status"), "done") << end;
  EXPECT_EQ(member(end, "connection"), "");
  EXPECT_EQ(store::GetConnection(*store_, id)->LastSync, "");
}

TEST_F(SyncTest, StartChecksComeInOrder) {
  struct Case {
    const char *path, *body;
    int status;
    const char* code;
  } cases[] = {
      {"/api/v1/bundle/push", "[", 400, "common.invalidJSON"},
      {"/api/v1/bundle/push", R"({"connection_id":999,"url":"::"})", 404, "common.notFound"},
      {"/api/v1/bundle/push", R"({"url":"ftp://x","token":"t"})", 400, "sync.invalidTarget"},
      {"/api/v1/bundle/push", R"({"url":"peer.example","token":"  "})", 400, "sync.tokenRequired"},
      {"/api/v1/bundle/pull", R"({})", 404, "common.notFound"},
      {"/api/v1/bundle/pull", R"({"connection_id":999})", 404, "common.notFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = call("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code);
  }
  EXPECT_EQ(member(status(), "status"), "idle");
}

TEST_F(SyncTest, TheImportPhaseBeginsWithTheLastByteAndOneTransferRunsAtATime) {
  const int64_t id = connect(Stub::Get().URL("hold"), "t");
  const int before = Stub::Get().Uploads();
  auto a = call("POST", "/api/v1/bundle/push", R"({"connection_id":)" + std::to_string(id) + "}");
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(member(a.body, "status"), "running");
  EXPECT_EQ(member(a.body, "phase"), "check");
  EXPECT_NE(member(a.body, "started_at"), "");
  // The stub has the whole bundle and holds its answer.
  ASSERT_TRUE(waitFor("phase", "import")) << status();
  for (int i = 0; i < 500 && Stub::Get().Uploads() == before; ++i) std::this_thread::sleep_for(10ms);
  auto held = status();
  EXPECT_EQ(member(held, "status"), "running");
  EXPECT_EQ(member(held, "sent"), member(held, "total"));
  // The spool file keeps its name until the task ends, but its bytes,
  // all sent, are let go of.
  auto spool = files("tmp");
  ASSERT_EQ(spool.size(), 1u);
  EXPECT_TRUE(spool[0].starts_with("push-") && spool[0].ends_with(".zip")) << spool[0];
  EXPECT_EQ(std::filesystem::file_size(dir_.File("tmp/" + spool[0])), 0u);
  // A bad start is still refused for its own reason first.
  EXPECT_EQ(call("POST", "/api/v1/bundle/push", R"({"url":"ftp://x","token":"t"})").code(), "sync.invalidTarget");
  for (const char* path : {"/api/v1/bundle/push", "/api/v1/bundle/pull"}) {
    auto busy = call("POST", path, R"({"connection_id":)" + std::to_string(id) + "}");
    EXPECT_EQ(busy.status, 409) << path;
    EXPECT_EQ(busy.code(), "sync.transferRunning");
    EXPECT_EQ(member(busy.body, "error"), "a transfer is already running");
  }
  Stub::Get().Release();
  auto end = waitEnd();
  EXPECT_EQ(member(end, "status"), "done") << end;
  EXPECT_EQ(member(member(end, "result"), "stub"), "true") << end;
  EXPECT_EQ(member(end, "result").front(), '{');  // trimmed
  // The bookkeeping took the stub's fingerprint.
  EXPECT_EQ(store::GetConnection(*store_, id)->RemoteFP, "stubfp");

  // And the other way round: a pull that runs refuses a push.
  Stub::Get().Hold();
  const int64_t stall = connect(Stub::Get().URL("stall"), "t");
  ASSERT_EQ(call("POST", "/api/v1/bundle/pull", R"({"connection_id":)" + std::to_string(stall) + "}").status, 202);
  ASSERT_TRUE(waitFor("sent", "1000"));
  EXPECT_EQ(member(status(), "total"), "100");
  EXPECT_EQ(call("POST", "/api/v1/bundle/push", R"({"connection_id":)" + std::to_string(id) + "}").status, 409);
  // The stop of the process ends it.
  auto t0 = std::chrono::steady_clock::now();
  api().Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto stopped = status();
  EXPECT_EQ(member(stopped, "status"), "failed") << stopped;
  EXPECT_EQ(member(stopped, "error_code"), "sync.downloadFailed");
  EXPECT_TRUE(files("tmp").empty());
}

TEST_F(SyncTest, SchemasAndPeerFailuresEndInTheirPhase) {
  struct Case {
    const char* stub;
    const char* dir;
    const char *phase, *code, *params;
  } cases[] = {
      {"older", "push", "check", "sync.targetOlder", nullptr},
      {"newer", "pull", "check", "sync.sourceNewer", nullptr},
      {"e401", "push", "check", "sync.tokenRejected", ""},
      {"e403", "pull", "check", "sync.tokenReadOnly", ""},
      // The other combinations pass the check.
      {"newer", "push", "import", "", ""},
      // The peer imported; its answer is too long to keep, which is no failure.
      {"bigresult", "push", "import", "", ""},
      {"older", "pull", "download", "sync.remoteError", R"({"error":"maintenance","status":503})"},
  };
  const int64_t schema = store::Store::SchemaVersion();
  const std::string here = std::to_string(schema);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stub) + " " + c.dir);
    const int64_t id = connect(Stub::Get().URL(c.stub), "t");
    auto end = std::string(c.dir) == "push" ? push(R"({"connection_id":)" + std::to_string(id) + "}") : pull(id);
    EXPECT_EQ(member(end, "phase"), c.phase) << end;
    EXPECT_EQ(member(end, "error_code"), c.code) << end;
    EXPECT_NE(member(end, "finished_at"), "");
    if (*c.code == 0) {
      EXPECT_EQ(member(end, "status"), "done");
      continue;
    }
    EXPECT_EQ(member(end, "status"), "failed");
    const std::string remote = std::to_string(std::string(c.stub) == "older" ? schema - 1 : schema + 1);
    if (!c.params) {
      EXPECT_EQ(member(end, "error_params"), R"({"local":)" + here + R"(,"remote":)" + remote + "}");
      EXPECT_NE(member(end, "error").find("(schema " + remote + ", here " + here + ") \u2013 please update"),
                std::string::npos)
          << end;
    } else {
      EXPECT_EQ(member(end, "error_params"), c.params);
    }
  }
}

TEST_F(SyncTest, PullReplacesTheLocalContent) {
  const auto& peer = Instance::Get();
  // Give the peer content of its own first, then pull it here.
  seed();
  const int64_t id = connect(peer.URL(), peer.WriteToken());
  ASSERT_EQ(member(push(R"({"connection_id":)" + std::to_string(id) + "}"), "status"), "done");
  const std::string theirs = peerFP();
  sql("DELETE FROM snippets; INSERT INTO snippets (name, content, created_at, updated_at) VALUES ('local', 'x', 1, 1)");
  ASSERT_NE(localFP(), theirs);
  auto* cache = server::ServerTestAccess::cache(*srv_);
  cache->Put(cache->Gen(), delivery::newCachedPage("k", 200, "page", 0, NowUnix()));
  ASSERT_EQ(cache->Stats().Entries, 1);

  auto end = pull(id);
  ASSERT_EQ(member(end, "status"), "done") << end;
  EXPECT_EQ(member(end, "phase"), "import");
  EXPECT_EQ(member(end, "direction"), "pull");
  EXPECT_EQ(member(end, "connection"), std::to_string(id));
  EXPECT_NE(member(member(end, "result"), "backup"), "") << end;
  EXPECT_EQ(localFP(), theirs);
  EXPECT_EQ(cache->Stats().Entries, 0);
  EXPECT_FALSE(files("backups").empty());
  EXPECT_TRUE(files("tmp").empty());
  auto c = store::GetConnection(*store_, id);
  EXPECT_EQ(c->LastSync, "pull");
  EXPECT_EQ(c->RemoteFP, theirs);
  EXPECT_EQ(c->LocalFP, theirs);

  // A failing import empties the cache all the same and leaves no spool file.
  cache->Put(cache->Gen(), delivery::newCachedPage("k", 200, "page", 0, NowUnix()));
  const int64_t junk = connect(Stub::Get().URL("junk"), "t");
  end = pull(junk);
  EXPECT_EQ(member(end, "status"), "failed") << end;
  EXPECT_EQ(member(end, "phase"), "import");
  EXPECT_EQ(member(end, "error_code"), "bundle.notZip");
  EXPECT_EQ(cache->Stats().Entries, 0);
  EXPECT_TRUE(files("tmp").empty());
  EXPECT_EQ(store::GetConnection(*store_, junk)->LastSync, "");
}

TEST_F(SyncTest, APullWaitsForNoOtherImport) {
  const int64_t id = connect(Stub::Get().URL("junk"), "t");
  // Another bundle import holds the lock.
  std::optional<Result<bundle::BundlesAPI::ImportHold>> held(bundles().HoldImports());
  ASSERT_TRUE(*held);
  auto end = pull(id);
  held.reset();
  EXPECT_EQ(member(end, "error_code"), "bundle.importRunning") << end;
  EXPECT_EQ(member(end, "error"), "another bundle import is running");

  // A website import job runs.
  importer::Manager& jobs = server::ServerTestAccess::importer(*srv_);
  std::latch release(1);
  auto job = jobs.start("import", [&](const Context&, importer::Job&) {
    release.wait();
    return importer::RunOutcome{};
  });
  ASSERT_TRUE(job);
  end = pull(id);
  release.count_down();
  while (jobs.Running("import")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(member(end, "error_code"), "bundle.websiteImportRunning") << end;
  EXPECT_TRUE(bundles().HoldImports()) << "the lock was given back";
  EXPECT_TRUE(files("tmp").empty());
}

TEST_F(SyncTest, AStalledPeerEndsTheTransfer) {
  shortTimeouts(1s, 2s);
  const int64_t stall = connect(Stub::Get().URL("stall"), "t");
  auto end = pull(stall);
  EXPECT_EQ(member(end, "status"), "failed") << end;
  EXPECT_EQ(member(end, "phase"), "download");
  EXPECT_EQ(member(end, "error_code"), "sync.downloadFailed");
  EXPECT_TRUE(member(end, "error").starts_with("download: ")) << end;
  EXPECT_EQ(member(end, "sent"), "1000");

  // The peer's answer after the last byte may take longer than the idle
  // time-out, but not for ever.
  const int64_t hold = connect(Stub::Get().URL("hold"), "t");
  end = push(R"({"connection_id":)" + std::to_string(hold) + "}");
  EXPECT_EQ(member(end, "status"), "failed") << end;
  EXPECT_EQ(member(end, "phase"), "import");
  EXPECT_EQ(member(end, "error_code"), "sync.transferFailed");
  EXPECT_TRUE(member(end, "error").starts_with("transfer: ")) << end;
  EXPECT_NE(member(member(end, "error_params"), "error"), "");
}

}  // namespace
}  // namespace kr::sync
