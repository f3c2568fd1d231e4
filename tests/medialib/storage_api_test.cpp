// The storage settings and the live migration over real HTTP against the S3
// test server, with the retirement timer captured and the run held at its
// phases through the options' hook.
#include "medialib/storage_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "media/media.h"
#include "secrets/secrets.h"
#include "storage/settings.h"
#include "storage/tracker.h"
#include "store/settings.h"
#include "support/fake_s3.h"
#include "support/mem_storage.h"
#include "support/s3rver.h"
#include "support/store_fixture.h"
#include "util/fields.h"
#include "util/log.h"

namespace kr::server {

struct StorageTestAccess {
  static storage::Switchable& media(medialib::StorageAPI& a) { return a.media_; }
  // The context of the running migration.
  static Context run(medialib::StorageAPI& a) {
    std::lock_guard l(a.mmu_);
    return *a.cancel_;
  }
  static std::string activeCacheDir(medialib::StorageAPI& a) {
    std::lock_guard l(a.mu_);
    return a.activeCacheDir_;
  }
};

namespace {

namespace fsys = std::filesystem;
using storage::testing::Latch;
using storage::testing::MemStorage;
using storage::testing::S3rver;
using storage::testing::TestS3;
using namespace std::chrono_literals;

const Context bg = Context::Background();
// The test server knows one key pair whose halves are equal, so an answer
// or log line that leaks the secret shows as a secret_key member or as the
// text anywhere in a log line.
const std::string kSecret = "S3RVER";

std::mutex storageLogMu;
std::vector<std::string> storageLogLines;
void captureStorageLog(std::string_view line) {
  std::lock_guard l(storageLogMu);
  storageLogLines.emplace_back(line);
}

struct Reply {
  int status = 0;
  std::string body;
  std::string str(std::string_view path) const { return find(path) ? std::string(find(path)->AsString()) : "<none>"; }
  int64_t num(std::string_view path) const { return find(path) ? find(path)->AsInt() : -1; }
  bool has(std::string_view path) const { return find(path).has_value(); }
  // "a.b.c" below the root object.
  std::optional<JSONView> find(std::string_view path) const {
    if (!doc) {
      auto d = JSONDoc::Parse(body);
      if (!d) return std::nullopt;
      doc = std::make_shared<JSONDoc>(std::move(*d));
    }
    std::optional<JSONView> v = doc->Root();
    while (!path.empty() && v) {
      size_t dot = path.find('.');
      v = v->kind() == JSONView::Kind::Object ? v->Find(path.substr(0, dot)) : std::nullopt;
      path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    }
    return v;
  }
  mutable std::shared_ptr<JSONDoc> doc;
};

std::string s3JSON(const storage::S3Config& c) {
  return ToJSON(c);
}

class StorageAPITest : public store::StoreTest {
 protected:
  void SetUp() override {
    store::StoreTest::SetUp();
    log::SetSink(captureStorageLog);
    keeper_.Configure("", dir_.Path().string());
  }
  void TearDown() override {
    if (srv_) (void)srv_->Shutdown(std::chrono::steady_clock::now() + 2s);
    api_.reset();
    log::SetSink(nullptr);
    std::lock_guard l(storageLogMu);
    for (const auto& line : storageLogLines) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    storageLogLines.clear();
  }

  // Builds the API over `backend` (local files by default) and serves it.
  void start(std::shared_ptr<storage::Storage> backend = nullptr) {
    if (!backend) backend = std::make_shared<storage::Local>(dir_.File("media"));
    media_ = std::make_shared<media::Media>(backend);
    medialib::StorageAPI::Options o;
    o.DataDir = dir_.Path().string();
    o.MediaCacheBytes = 64 << 20;
    o.PurgePages = [this] { ++purges_; };
    o.After = [this](std::chrono::nanoseconds d, std::function<void()> fn) {
      std::lock_guard l(tm_);
      timers_.emplace_back(d, std::move(fn));
    };
    o.S3.Wait = [](const Context&, std::chrono::nanoseconds) { return true; };
    o.OnPhase = [this](std::string_view p) {
      std::function<void(std::string_view)> h;
      {
        std::lock_guard l(tm_);
        h = onPhase_;
      }
      if (h) h(p);
    };
    api_ = std::make_unique<medialib::StorageAPI>(*store_, media_->Storage(), keeper_, std::move(o));
    for (const auto& r : medialib::StorageAPI::Routes()) {
      router_.Handle(std::string(r.Method) + " " + std::string(r.Pattern),
                     [this, fn = r.Replier](http::ResponseWriter& w, http::Request& q) {
                       api::writeReply(w, (api_.get()->*fn)(q));
                     });
    }
    http::ServerOptions so;
    so.Addr = "127.0.0.1:0";
    so.Handler = router_.AsHandler();
    srv_ = std::make_unique<http::Server>(so);
    ASSERT_TRUE(srv_->Start());
  }

  Reply call(std::string method, std::string path, std::string body = "") {
    http::ClientRequest q;
    q.Method = std::move(method);
    q.URL = "http://127.0.0.1:" + std::to_string(srv_->Port()) + path;
    q.Body = std::move(body);
    if (!q.Body.empty()) q.Headers.Set("Content-Type", "application/json");
    auto r = client_.Do(bg, q);
    if (!r) return Reply{0, r.error().Message(), nullptr};
    EXPECT_EQ(r->Body.find("secret_key"), std::string::npos) << r->Body;
    return Reply{r->Status, r->Body, nullptr};
  }

  storage::S3Config cfgOf(const S3rver& s, std::string bucket = "bkt", std::string secret = kSecret) {
    storage::S3Config c;
    c.Endpoint = s.Endpoint();
    c.Bucket = std::move(bucket);
    c.AccessKey = "S3RVER";
    c.SecretKey = std::move(secret);
    c.PathStyle = true;
    return c;
  }

  // The stored setting as a record.
  storage::StorageSettings stored() {
    auto raw = store::Setting(*store_, "storage");
    auto s = storage::ParseSettings(raw ? *raw : "");
    return s ? *s : storage::StorageSettings{};
  }

  Reply waitDone() {
    for (int i = 0; i < 2000; ++i) {
      auto r = call("GET", "/api/v1/storage/migrate");
      if (r.str("status") != "running") return r;
      std::this_thread::sleep_for(10ms);
    }
    return call("GET", "/api/v1/storage/migrate");
  }

  void onPhase(std::function<void(std::string_view)> h) {
    std::lock_guard l(tm_);
    onPhase_ = std::move(h);
  }
  void fireTimers() {
    std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> due;
    {
      std::lock_guard l(tm_);
      due.swap(timers_);
    }
    for (auto& [d, fn] : due) {
      EXPECT_EQ(d, std::chrono::seconds(120));
      fn();
    }
  }
  storage::Switchable& holder() { return StorageTestAccess::media(*api_); }
  // Runs the waiting activation tests (every timer but the retirements');
  // their waits.
  std::vector<std::chrono::nanoseconds> fireRetries() {
    std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> due;
    {
      std::lock_guard l(tm_);
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->first == std::chrono::seconds(120)) {
          ++it;
          continue;
        }
        due.push_back(std::move(*it));
        it = timers_.erase(it);
      }
    }
    std::vector<std::chrono::nanoseconds> waits;
    for (auto& [d, fn] : due) {
      waits.push_back(d);
      fn();
    }
    return waits;
  }

  secrets::SecretKeeper keeper_;
  std::shared_ptr<media::Media> media_;
  std::unique_ptr<medialib::StorageAPI> api_;
  http::Router router_;
  std::unique_ptr<http::Server> srv_;
  http::Client client_;
  std::atomic<int> purges_{0};
  std::mutex tm_;
  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> timers_;
  std::function<void(std::string_view)> onPhase_;
};

class StorageOnS3rver : public StorageAPITest {
 protected:
  S3rver s3_{"bkt"};
};

TEST_F(StorageAPITest, FreshViewAndSettingsValidation) {
  start();
  auto v = call("GET", "/api/v1/storage");
  ASSERT_EQ(v.status, 200) << v.body;
  EXPECT_EQ(v.str("type"), "local");
  EXPECT_EQ(v.str("s3.endpoint"), "");
  EXPECT_FALSE(v.find("s3.secret_set")->AsBool());
  EXPECT_EQ(v.num("cache_mb"), 0);
  EXPECT_EQ(v.str("migration.status"), "idle");
  EXPECT_EQ(v.str("encryption"), "file");

  struct Case {
    const char* body;
    int status;
    const char* code;
  } cases[] = {
      {R"({"cache_mb":-1})", 400, "storage.cacheSizeInvalid"},
      {R"({"cache_mb":1048577})", 400, "storage.cacheSizeInvalid"},
      {R"({"cache_mb":1048576})", 200, ""},
      {R"({"s3":{"endpoint":"ftp://h","bucket":"b","access_key":"k"}})", 400, "storage.endpointInvalid"},
      {R"({"s3":{"endpoint":"nohost","bucket":"b","access_key":"k"}})", 400, "storage.endpointInvalid"},
      {R"({"s3":{"endpoint":"http://h","bucket":"a b","access_key":"k"}})", 400, "storage.bucketInvalid"},
      {R"({"s3":{"endpoint":"http://h","bucket":"a/b","access_key":"k"}})", 400, "storage.bucketInvalid"},
      {R"({"s3":{"endpoint":"http://h","bucket":"b","prefix":"a/../b","access_key":"k"}})", 400, "storage.prefixInvalid"},
      {R"({"s3":{"endpoint":"http://h","bucket":"b","prefix":"a\\b","access_key":"k"}})", 400, "storage.prefixInvalid"},
      {R"({"s3":{"endpoint":"http://h","bucket":"b"}})", 400, "storage.accessKeyMissing"},
      {R"({"s3":{"endpoint":" http://h/ ","bucket":"b","prefix":"/media","access_key":"k"}})", 200, ""},
      {R"({})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call("PUT", "/api/v1/storage", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (*c.code) {
      EXPECT_EQ(r.str("code"), c.code);
    }
  }
  auto s = stored();
  EXPECT_EQ(s.CacheMB, 1048576);
  EXPECT_EQ(s.S3.Endpoint, "http://h");
  EXPECT_EQ(s.S3.Prefix, "media/");
  EXPECT_EQ(s.Type, "local");
  // All fields empty while local: the S3 settings are forgotten.
  ASSERT_EQ(call("PUT", "/api/v1/storage", R"({"s3":{},"cache_mb":0})").status, 200);
  EXPECT_EQ(*store::Setting(*store_, "storage"), R"({"type":"local","s3":{"endpoint":"","region":"","bucket":"","prefix":"","access_key":"","secret_key":"","path_style":false}})");
}

TEST_F(StorageOnS3rver, SecretIsSealedReusedOnlyForTheSamePlaceAndNeverShown) {
  start();
  auto c = cfgOf(s3_);
  auto r = call("PUT", "/api/v1/storage", R"({"s3":)" + s3JSON(c) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.find("s3.secret_set")->AsBool());
  auto s = stored();
  ASSERT_TRUE(s.SecretEnc.starts_with("v1:"));
  EXPECT_EQ(*keeper_.DecryptSecret(s.SecretEnc), c.SecretKey);
  EXPECT_NE(store::Setting(*store_, "storage")->find(R"("secret_key":"")"), std::string::npos);

  // Without the secret, at the same place (spelled with a trailing slash):
  // reused, and the check passes with it.
  auto same = c;
  same.SecretKey.clear();
  same.Endpoint += "/";
  r = call("POST", "/api/v1/storage/check", R"({"s3":)" + s3JSON(same) + "}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  r = call("PUT", "/api/v1/storage", R"({"s3":)" + s3JSON(same) + "}");
  EXPECT_TRUE(r.find("s3.secret_set")->AsBool());

  // Another bucket or access key: never the stored secret.
  auto other = same;
  other.Bucket = "other";
  r = call("POST", "/api/v1/storage/check", R"({"s3":)" + s3JSON(other) + "}");
  EXPECT_EQ(r.str("code"), "storage.secretMissing");
  other = same;
  other.AccessKey = "ELSE";
  r = call("PUT", "/api/v1/storage", R"({"s3":)" + s3JSON(other) + "}");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.find("s3.secret_set")->AsBool());
}

TEST_F(StorageOnS3rver, CheckAnswersTheCodeOfEachFailure) {
  start();
  int closedPort;
  {
    storage::testing::FakeS3 gone;
    closedPort = gone.Port();
  }
  auto wrongKey = cfgOf(s3_);
  wrongKey.AccessKey = "WRONG";
  auto nobody = cfgOf(s3_);
  nobody.Endpoint = "http://127.0.0.1:" + std::to_string(closedPort);
  auto badName = cfgOf(s3_, "UPPER");
  struct Case {
    const char* name;
    storage::S3Config cfg;
    int status;
    const char* code;
  } cases[] = {
      {"good", cfgOf(s3_), 200, ""},
      {"wrong key", wrongKey, 502, "storage.authFailed"},
      {"nothing listening", nobody, 502, "storage.unreachable"},
      {"no such bucket", cfgOf(s3_, "nobkt"), 502, "storage.noBucket"},
      {"name the client refuses", badName, 400, "storage.s3ConfigInvalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/v1/storage/check", R"({"s3":)" + s3JSON(c.cfg) + "}");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (*c.code) {
      EXPECT_EQ(r.str("code"), c.code);
    }
  }
  EXPECT_EQ(stored().Type, "local");
}

// Stores an S3 setting as a finished migration would.
void storeS3(store::Store& st, secrets::SecretKeeper& k, storage::S3Config c, int64_t cacheMB = 0) {
  storage::StorageSettings s;
  s.Type = "s3";
  s.SecretEnc = *k.EncryptSecret(c.SecretKey);
  s.S3 = std::move(c);
  s.CacheMB = cacheMB;
  ASSERT_TRUE(store::SetSetting(st, "storage", storage::EncodeSettings(s)));
}

TEST_F(StorageOnS3rver, StartOnS3ReadsThroughTheCacheAndRetiresSwappedBackends) {
  auto c = cfgOf(s3_);
  auto direct = TestS3(c);
  std::string pic = "not really a picture";
  storage::BytesReader br(pic);
  ASSERT_TRUE(direct->Put(bg, "2025/01/a.jpg", br));
  // A stale generation and a stray file from an earlier run.
  const auto root = dir_.Path() / "cache" / "media";
  fsys::create_directories(root / "g100");
  fsys::create_directories(root / "g200");
  std::ofstream(root / "stray") << "x";
  storeS3(*store_, keeper_, c);
  start();
  ASSERT_TRUE(api_->InitStorage());
  EXPECT_FALSE(fsys::exists(root / "g100"));
  EXPECT_FALSE(fsys::exists(root / "stray"));
  EXPECT_TRUE(fsys::exists(root / "g200"));

  EXPECT_EQ(*storage::ReadAll(bg, media_->Storage(), "2025/01/a.jpg"), pic);
  auto* sr = storage::Offers<storage::SizeReporter>(holder().Current());
  ASSERT_NE(sr, nullptr);
  EXPECT_EQ(sr->Size().second, 1);
  auto v = call("GET", "/api/v1/storage");
  EXPECT_EQ(v.str("type"), "s3");
  EXPECT_TRUE(v.find("cache.enabled")->AsBool());
  EXPECT_EQ(v.num("cache.entries"), 1);
  EXPECT_EQ(v.num("media.files"), 1);

  // A change of bucket needs a migration; without a secret it is refused
  // first, since the stored one does not travel to another bucket.
  auto moved = c;
  moved.Bucket = "other";
  EXPECT_EQ(call("PUT", "/api/v1/storage", R"({"s3":)" + s3JSON(moved) + "}").str("code"), "storage.migrationRequired");
  moved.SecretKey.clear();
  EXPECT_EQ(call("PUT", "/api/v1/storage", R"({"s3":)" + s3JSON(moved) + "}").str("code"), "storage.secretMissing");
  EXPECT_TRUE(timers_.empty());

  // A new cache size: a new backend in a new generation; the old one lives
  // on until its timer fires.
  auto before = holder().Current();
  ASSERT_EQ(call("PUT", "/api/v1/storage", R"({"cache_mb":32})").status, 200);
  EXPECT_NE(holder().Current(), before);
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_TRUE(fsys::exists(root / "g200"));
  fireTimers();
  EXPECT_FALSE(fsys::exists(root / "g200"));
  EXPECT_EQ(*storage::ReadAll(bg, media_->Storage(), "2025/01/a.jpg"), pic);
}

TEST_F(StorageOnS3rver, UndecryptableSecretAtStartKeepsLocalMedia) {
  auto c = cfgOf(s3_);
  secrets::SecretKeeper other;
  other.Configure(std::string(40, 'z'), dir_.Path().string());
  storeS3(*store_, other, c);
  start();
  auto r = api_->InitStorage();
  ASSERT_FALSE(r);
  auto v = call("GET", "/api/v1/storage");
  EXPECT_EQ(v.str("active"), "local");
  EXPECT_EQ(v.str("error_code"), "storage.secretUndecryptable");
  auto m = call("POST", "/api/v1/storage/migrate", R"({"target":"s3"})");
  EXPECT_EQ(m.status, 409);
  EXPECT_EQ(m.str("code"), "storage.secretUndecryptable");
}

// ---- migration ----

std::string bodyOf(int i, int gen) { return "file " + std::to_string(i) + " generation " + std::to_string(gen); }

TEST_F(StorageOnS3rver, MigratesBothWaysWhileFilesChange) {
  start();
  std::map<std::string, std::string> want;  // key -> bytes
  std::vector<store::File> files;
  for (int i = 0; i < 200; ++i) {
    std::string data = bodyOf(i, 0);
    storage::BytesReader br(data);
    auto f = media_->Save(bg, "f" + std::to_string(i) + ".txt", br);
    ASSERT_TRUE(f);
    files.push_back(*f);
    want[f->Path] = data;
  }

  // While the copy runs: uploads, replacements and purges.
  std::atomic<bool> stop{false};
  std::mutex wm;
  auto writer = [&] {
    for (int n = 0; !stop.load(); ++n) {
      std::lock_guard l(wm);
      int i = n % 200;
      if (n % 3 == 0) {
        std::string data = "new upload " + std::to_string(n);
        storage::BytesReader br(data);
        if (auto f = media_->Save(bg, "n.txt", br)) want[f->Path] = data;
      } else if (n % 3 == 1 && want.contains(files[i].Path)) {
        std::string data = bodyOf(i, n);
        if (media_->Replace(bg, files[i], data)) want[files[i].Path] = data;
      } else {
        media_->Remove(bg, files[i]);
        want.erase(files[i].Path);
      }
    }
  };
  std::thread w(writer);
  auto c = cfgOf(s3_);
  auto r = call("POST", "/api/v1/storage/migrate", R"({"target":"s3","delete_old":true,"s3":)" + s3JSON(c) + "}");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.str("status"), "running");
  EXPECT_EQ(call("POST", "/api/v1/storage/migrate", R"({"target":"s3","s3":)" + s3JSON(c) + "}").str("code"),
            "storage.migrationRunning");
  auto done = waitDone();
  stop = true;
  w.join();
  ASSERT_EQ(done.str("status"), "done") << done.body;
  EXPECT_FALSE(done.has("phase"));
  EXPECT_EQ(done.num("total_files"), done.num("done_files"));
  EXPECT_EQ(purges_.load(), 1);
  EXPECT_EQ(stored().Type, "s3");

  auto target = TestS3(c);
  auto check = [&](storage::Storage& s) {
    std::map<std::string, std::string> got;
    ASSERT_TRUE(s.Walk(bg, [&](const std::string& k, const storage::Info&) {
      got[k] = *storage::ReadAll(bg, s, k);
      return Ok();
    }));
    EXPECT_EQ(got, want);
  };
  check(*target);
  // delete_old: the local files are gone.
  int left = 0;
  storage::Local local(dir_.File("media"));
  ASSERT_TRUE(local.Walk(bg, [&](const std::string&, const storage::Info&) {
    ++left;
    return Ok();
  }));
  EXPECT_EQ(left, 0);

  // And back, without the s3 body: the stored settings are used.
  onPhase(nullptr);
  stop = false;
  std::thread w2(writer);
  r = call("POST", "/api/v1/storage/migrate", R"({"target":"local"})");
  ASSERT_EQ(r.status, 202) << r.body;
  done = waitDone();
  stop = true;
  w2.join();
  ASSERT_EQ(done.str("status"), "done") << done.body;
  check(local);
  EXPECT_EQ(stored().Type, "local");
  EXPECT_FALSE(stored().SecretEnc.empty());
  EXPECT_NE(dynamic_cast<storage::Local*>(holder().Current().get()), nullptr);
}

TEST_F(StorageOnS3rver, WriteInFlightBeforeTheTrackerIsNotLost) {
  auto mem = std::make_shared<MemStorage>();
  for (int i = 0; i < 5; ++i) mem->Set("a/" + std::to_string(i), "x");
  Latch inPut, release;
  mem->SetHook([&](std::string_view op, const std::string& key) -> Result<void> {
    if (op == "put-done" && key == "late/k") {
      inPut.Open();
      release.Wait();
    }
    return Ok();
  });
  start(mem);
  std::thread put([&] {
    std::string data = "late bytes";
    storage::BytesReader br(data);
    EXPECT_TRUE(media_->Storage().Put(bg, "late/k", br));
  });
  inPut.Wait();
  std::atomic<bool> scanned{false};
  onPhase([&](std::string_view p) {
    if (p == "scan") scanned = true;
  });
  auto c = cfgOf(s3_);
  ASSERT_EQ(call("POST", "/api/v1/storage/migrate", R"({"target":"s3","s3":)" + s3JSON(c) + "}").status, 202);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(scanned.load());  // the scan waits for the write
  release.Open();
  put.join();
  auto done = waitDone();
  ASSERT_EQ(done.str("status"), "done") << done.body;
  EXPECT_EQ(*storage::ReadAll(bg, *TestS3(c), "late/k"), "late bytes");
  EXPECT_EQ(done.num("total_files"), 6);
}

TEST_F(StorageOnS3rver, CancelAndRerunResume) {
  start();
  storage::Local local(dir_.File("media"));
  for (int i = 0; i < 20; ++i) {
    std::string d = bodyOf(i, 0);
    storage::BytesReader br(d);
    ASSERT_TRUE(local.Put(bg, "k/" + std::to_string(i), br));
  }
  auto c = cfgOf(s3_);
  auto target = TestS3(c);
  // Half already there from an earlier run; one of them the same size but
  // other bytes, with a time after the source's (two clocks disagree).
  for (int i = 0; i < 10; ++i) {
    std::string d = i == 3 ? bodyOf(i, 9) : bodyOf(i, 0);
    storage::BytesReader br(d);
    ASSERT_TRUE(target->Put(bg, "k/" + std::to_string(i), br));
  }

  Latch atCopy, go;
  onPhase([&](std::string_view p) {
    if (p == "copy") {
      atCopy.Open();
      go.Wait();
    }
  });
  ASSERT_EQ(call("POST", "/api/v1/storage/migrate", R"({"target":"s3","s3":)" + s3JSON(c) + "}").status, 202);
  atCopy.Wait();
  auto r = call("DELETE", "/api/v1/storage/migrate");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.str("status"), "running");
  go.Open();
  auto done = waitDone();
  EXPECT_EQ(done.str("status"), "canceled") << done.body;
  EXPECT_FALSE(done.has("error"));
  EXPECT_EQ(dynamic_cast<storage::Tracker*>(holder().Current().get()), nullptr);
  EXPECT_EQ(stored().Type, "local");
  EXPECT_EQ(call("DELETE", "/api/v1/storage/migrate").str("code"), "storage.migrationNotRunning");

  // The rerun skips what is there, copies the one that differs, and cannot
  // be cancelled once it switches.
  Latch atSwitch, on;
  onPhase([&](std::string_view p) {
    if (p == "switch") {
      atSwitch.Open();
      on.Wait();
    }
  });
  ASSERT_EQ(call("POST", "/api/v1/storage/migrate", R"({"target":"s3","s3":)" + s3JSON(c) + "}").status, 202);
  atSwitch.Wait();
  r = call("DELETE", "/api/v1/storage/migrate");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.str("code"), "storage.migrationTooLate");
  on.Open();
  done = waitDone();
  ASSERT_EQ(done.str("status"), "done") << done.body;
  EXPECT_EQ(done.num("skipped_files"), 9);
  EXPECT_EQ(*storage::ReadAll(bg, *target, "k/3"), bodyOf(3, 0));
}

TEST_F(StorageOnS3rver, TargetsThatAreWhereTheMediaAlreadyAre) {
  start();
  EXPECT_EQ(call("POST", "/api/v1/storage/migrate", R"({"target":"local"})").str("code"), "storage.sameTarget");
  EXPECT_EQ(call("POST", "/api/v1/storage/migrate", R"({"target":""})").str("code"), "storage.targetInvalid");
  EXPECT_EQ(call("POST", "/api/v1/storage/migrate", R"({"target":"S3"})").str("code"), "storage.targetInvalid");

  auto c = cfgOf(s3_);
  c.Prefix = "m/";
  storeS3(*store_, keeper_, c);
  ASSERT_TRUE(api_->InitStorage());
  std::string d = "only copy";
  storage::BytesReader br(d);
  ASSERT_TRUE(media_->Storage().Put(bg, "x/1", br));

  struct Case {
    const char* name;
    std::string endpoint, prefix;
    int status;
  } cases[] = {
      {"letter case and a trailing slash", "HTTP://127.0.0.1:" + std::to_string(s3_.Port()) + "/", "", 409},
      {"a prefix inside", c.Endpoint, "m/sub", 409},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto t = c;
    t.Endpoint = k.endpoint;
    t.Prefix = k.prefix;
    auto r = call("POST", "/api/v1/storage/migrate", R"({"target":"s3","s3":)" + s3JSON(t) + "}");
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.str("code"), "storage.sameTarget");
  }

  // The same bucket by name instead of address: not visible in the text, so
  // the probe before the cleanup finds it and nothing is deleted.
  auto alias = c;
  alias.Endpoint = "http://localhost:" + std::to_string(s3_.Port());
  auto r = call("POST", "/api/v1/storage/migrate", R"({"target":"s3","delete_old":true,"s3":)" + s3JSON(alias) + "}");
  ASSERT_EQ(r.status, 202) << r.body;
  auto done = waitDone();
  ASSERT_EQ(done.str("status"), "done") << done.body;
  EXPECT_EQ(done.num("deleted_files"), 0);
  EXPECT_NE(done.str("cleanup_skipped"), "<none>");
  EXPECT_EQ(*storage::ReadAll(bg, *TestS3(c), "x/1"), "only copy");
}

// The local media as a store in memory, the active media on the S3 server
// behind a disk cache, and five files there: a run to "local" copies into the
// store in memory, whose hooks and contents a test controls.
class MigrationToMemory : public StorageOnS3rver {
 protected:
  void SetUp() override {
    StorageOnS3rver::SetUp();
    storeS3(*store_, keeper_, cfgOf(s3_));
    start(mem_);
    ASSERT_TRUE(api_->InitStorage());
    for (int i = 0; i < 5; ++i) put("a/" + std::to_string(i), bodyOf(i, 0));
  }
  // A write through the active media, as an upload makes it.
  void put(const std::string& key, const std::string& data) {
    storage::BytesReader br(data);
    ASSERT_TRUE(media_->Storage().Put(bg, key, br));
  }
  std::shared_ptr<MemStorage> mem_ = std::make_shared<MemStorage>();
};

// Each way a run can fail before the switch ends alike: the old backend stays
// active, the setting is as it was, the writes made meanwhile are kept, and
// the state names the code, its params and the key at fault.
TEST_F(MigrationToMemory, AFailedRunKeepsTheOldBackendAndTheSettingAndSaysWhy) {
  const auto active = holder().Current();
  const std::string setting = *store::Setting(*store_, "storage");
  auto refuse = [&](std::string key) {
    mem_->SetHook([key](std::string_view op, const std::string& k) -> Result<void> {
      if (op == "put" && k == key) return Fail(Error::Plain("disk full"));
      return Ok();
    });
  };
  struct Case {
    const char* name;
    std::function<void()> atStart, atVerify;
    std::string code, params;  // "" for none
  };
  const Case cases[] = {
      {"copy", [&] { refuse("a/2"); }, nullptr, "storage.writeFailed", R"({"error":"disk full","key":"a/2"})"},
      {"verify: an object missing", nullptr, [&] { ASSERT_TRUE(mem_->Delete(bg, "a/3")); }, "storage.verifyMissing",
       R"({"key":"a/3"})"},
      {"verify: an object of another size", nullptr, [&] { mem_->Set("a/3", "short"); }, "storage.verifySize",
       R"({"key":"a/3"})"},
      {"replay of a file written meanwhile", nullptr,
       [&] {
         put("a/1", "written while the run verifies");
         refuse("a/1");
       },
       "storage.writeFailed", R"({"error":"disk full"})"},
      {"saving the setting",
       [&] {
         ASSERT_TRUE(Q().Exec("CREATE TRIGGER keep_storage BEFORE INSERT ON settings WHEN NEW.key = 'storage' "
                              "BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END"));
       },
       nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.atStart) c.atStart();
    onPhase([&](std::string_view p) {
      if (p == "verify" && c.atVerify) c.atVerify();
    });
    ASSERT_EQ(call("POST", "/api/v1/storage/migrate", R"({"target":"local"})").status, 202);
    auto done = waitDone();
    onPhase(nullptr);
    mem_->SetHook(nullptr);
    (void)Q().Exec("DROP TRIGGER IF EXISTS keep_storage");

    EXPECT_EQ(done.str("status"), "failed") << done.body;
    EXPECT_FALSE(done.str("error").empty());
    if (c.code.empty()) {
      EXPECT_FALSE(done.has("error_code")) << done.body;
      EXPECT_NE(done.str("error").find("settings are read-only"), std::string::npos) << done.body;
    } else {
      EXPECT_EQ(done.str("error_code"), c.code);
      EXPECT_EQ(done.has("error_params") ? done.find("error_params")->Text() : "", c.params);
    }
    EXPECT_EQ(holder().Current(), active);
    EXPECT_EQ(*store::Setting(*store_, "storage"), setting);
  }
  EXPECT_EQ(*storage::ReadAll(bg, media_->Storage(), "a/1"), "written while the run verifies");
  std::lock_guard l(storageLogMu);
  EXPECT_EQ(std::count_if(storageLogLines.begin(), storageLogLines.end(),
                          [](const std::string& line) { return line.find("storage migration failed: ") != std::string::npos; }),
            5);
}

// A file rewritten while the copy reads it reaches the target in its old
// form; it is marked before the write, so the verify leaves it out and the
// switch carries the new form over.
TEST_F(MigrationToMemory, AFileRewrittenWhileItIsCopiedIsCarriedOverAtTheSwitch) {
  const std::string rewritten = "a longer body, written while the copy read the old one";
  std::atomic<bool> once{false};
  mem_->SetHook([&](std::string_view op, const std::string& key) -> Result<void> {
    if (op == "put" && key == "a/1" && !once.exchange(true)) put("a/1", rewritten);
    return Ok();
  });
  ASSERT_EQ(call("POST", "/api/v1/storage/migrate", R"({"target":"local"})").status, 202);
  auto done = waitDone();
  ASSERT_EQ(done.str("status"), "done") << done.body;
  EXPECT_TRUE(once.load());
  EXPECT_EQ(done.num("verified_files"), 4);
  EXPECT_EQ(done.num("changed_files"), 1);
  EXPECT_EQ(mem_->Get("a/1"), rewritten);
  EXPECT_EQ(holder().Current(), mem_);
}

// Switches take turns: a setting change waits while another one checks its
// new place, then builds on what that one stored. Every replaced backend is
// retired with its own cache directory, and the active one keeps its own.
TEST_F(StorageOnS3rver, SettingChangesSentTogetherTakeTurns) {
  auto c = cfgOf(s3_);
  storeS3(*store_, keeper_, c);
  start();
  ASSERT_TRUE(api_->InitStorage());
  storage::testing::FakeS3 elsewhere;  // the same bucket at another address
  Latch checking;
  elsewhere.SetScript([&](http::ResponseWriter&, const storage::testing::SeenRequest&, int n) {
    if (n == 1) {
      checking.Open();
      elsewhere.stall();
    }
    return false;
  });
  auto moved = c;
  moved.Endpoint = "http://" + elsewhere.Host();
  moved.AccessKey = "AK";
  moved.SecretKey = "SK";
  int movedStatus = 0, resizedStatus = 0;
  std::atomic<bool> resized{false};
  std::jthread first([&] { movedStatus = call("PUT", "/api/v1/storage", R"({"s3":)" + s3JSON(moved) + "}").status; });
  checking.Wait();
  std::jthread second([&] {
    resizedStatus = call("PUT", "/api/v1/storage", R"({"cache_mb":32})").status;
    resized = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(resized.load());  // the second change waits for the first
  elsewhere.release();
  first.join();
  second.join();
  EXPECT_EQ(movedStatus, 200);
  EXPECT_EQ(resizedStatus, 200);
  auto s = stored();
  EXPECT_EQ(s.S3.Endpoint, moved.Endpoint);
  EXPECT_EQ(s.CacheMB, 32);
  EXPECT_EQ(call("GET", "/api/v1/storage").num("cache.max_bytes"), 32 << 20);

  ASSERT_EQ(timers_.size(), 2u);
  fireTimers();
  std::vector<std::string> dirs;
  for (const auto& e : fsys::directory_iterator(dir_.Path() / "cache" / "media")) dirs.push_back(e.path().string());
  EXPECT_EQ(dirs, std::vector<std::string>{StorageTestAccess::activeCacheDir(*api_)});
}

// A cleanup of the old objects is work of the run that the stop ends: the
// server does not wait for every deletion, and what is left stays.
TEST_F(StorageOnS3rver, StoppingTheServerCutsARunningCleanupShort) {
  auto mem = std::make_shared<MemStorage>();
  for (int i = 0; i < 20; ++i) mem->Set("a/" + std::to_string(i), bodyOf(i, 0));
  start(mem);
  Latch inCleanup, stopped;
  std::atomic<int> deletes{0};
  mem->SetHook([&](std::string_view op, const std::string&) -> Result<void> {
    if (op == "delete" && deletes++ == 0) {
      inCleanup.Open();
      stopped.Wait();
    }
    return Ok();
  });
  auto r = call("POST", "/api/v1/storage/migrate", R"({"target":"s3","delete_old":true,"s3":)" + s3JSON(cfgOf(s3_)) + "}");
  ASSERT_EQ(r.status, 202) << r.body;
  StorageTestAccess::run(*api_).OnDone([&] { stopped.Open(); });
  inCleanup.Wait();
  ASSERT_EQ(deletes.load(), 1);
  (void)srv_->Shutdown(std::chrono::steady_clock::now() + 2s);
  api_.reset();
  EXPECT_EQ(deletes.load(), 1);
  EXPECT_EQ(mem->Count(), 19u);
}

// ---- an S3 backend that cannot be reached at start ----

// With S3 stored and its server down at start, the local files serve and
// take the uploads; S3 becomes active once it answers (a later test, or a
// PUT of its settings), and only after what was written meanwhile is
// there, deletions included.
class StorageOutageAtStart : public StorageAPITest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StorageOutageAtStart, LocalFilesServeUntilS3Answers) {
  const std::string way = GetParam();
  {
    storage::testing::FakeS3 fake;
    std::atomic<bool> down{true};
    fake.SetScript([&](http::ResponseWriter& w, const storage::testing::SeenRequest&, int) {
      if (!down) return false;
      w.Abort();
      return true;
    });
    storage::S3Config c{"http://" + fake.Host(), "", "bkt", "", "AK", "SK", true};
    storeS3(*store_, keeper_, c);
    fake.PutObject("/bkt/2025/01/kept.jpg", "kept");
    fake.PutObject("/bkt/2025/01/gone.jpg", "gone");
    storage::Local before(dir_.File("media"));
    storage::BytesReader kept("kept");
    ASSERT_TRUE(before.Put(bg, "2025/01/kept.jpg", kept));
    start();

    auto r = api_->InitStorage();
    ASSERT_FALSE(r);
    auto v = call("GET", "/api/v1/storage");
    EXPECT_EQ(v.str("type"), "s3");
    EXPECT_EQ(v.str("active"), "local");
    EXPECT_EQ(v.str("error_code"), "storage.unreachable");
    EXPECT_EQ(*storage::ReadAll(bg, media_->Storage(), "2025/01/kept.jpg"), "kept");
    storage::BytesReader fresh("new");
    ASSERT_TRUE(media_->Storage().Put(bg, "2025/02/new.jpg", fresh));
    ASSERT_TRUE(media_->Storage().Delete(bg, "2025/01/gone.jpg"));
    EXPECT_TRUE(fsys::exists(dir_.Path() / "media" / "2025/02/new.jpg"));
    auto m = call("POST", "/api/v1/storage/migrate", R"({"target":"local"})");
    EXPECT_EQ(m.status, 409);
    EXPECT_EQ(m.str("code"), "storage.unreachable");

    // Still down: the next test comes later.
    EXPECT_EQ(fireRetries(), std::vector<std::chrono::nanoseconds>{5s});
    EXPECT_EQ(call("GET", "/api/v1/storage").str("active"), "local");
    if (way == "put") {
      // A new cache size is stored for the activation; a connection that
      // fails its test switches nothing.
      auto p = call("PUT", "/api/v1/storage", R"({"cache_mb":16})");
      EXPECT_EQ(p.status, 200) << p.body;
      EXPECT_EQ(p.str("active"), "local");
      EXPECT_EQ(stored().CacheMB, 16);
      p = call("PUT", "/api/v1/storage", R"({"s3":)" + s3JSON(c) + "}");
      EXPECT_EQ(p.status, 502) << p.body;
      EXPECT_EQ(call("GET", "/api/v1/storage").str("active"), "local");
    }

    down = false;
    if (way == "retry") {
      EXPECT_EQ(fireRetries(), std::vector<std::chrono::nanoseconds>{10s});
    } else {
      auto p = call("PUT", "/api/v1/storage", R"({"s3":)" + s3JSON(c) + "}");
      ASSERT_EQ(p.status, 200) << p.body;
    }
    v = call("GET", "/api/v1/storage");
    EXPECT_EQ(v.str("active"), "s3");
    EXPECT_FALSE(v.has("error_code")) << v.body;
    EXPECT_EQ(fake.Object("/bkt/2025/02/new.jpg").value_or("<none>"), "new");
    EXPECT_FALSE(fake.Object("/bkt/2025/01/gone.jpg"));
    EXPECT_EQ(*storage::ReadAll(bg, media_->Storage(), "2025/02/new.jpg"), "new");
    // Once active, a test still waiting ends without another.
    fireRetries();
    EXPECT_TRUE(fireRetries().empty());
    EXPECT_EQ(call("GET", "/api/v1/storage").str("active"), "s3");
  }
}

// Activated by the next test that passes, or by a PUT of the settings.
INSTANTIATE_TEST_SUITE_P(Ways, StorageOutageAtStart, ::testing::Values("retry", "put"));

}  // namespace
}  // namespace kr::server
