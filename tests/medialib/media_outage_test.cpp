// Media answers over real HTTP while the S3 backend is down at start, comes
// back, and fails its reads after answering the open: every answer is the
// whole object or a complete 404, never a body cut short.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "delivery/delivery_family.h"
#include "http/client.h"
#include "medialib/storage_api.h"
#include "storage/settings.h"
#include "store/settings.h"
#include "support/fake_s3.h"
#include "util/fields.h"

namespace kr::medialib {
namespace {

using storage::testing::FakeS3;

class MediaOutage : public test::Loopback<delivery::DeliveryFamilyBase<MediaOutage>>,
                    public ::testing::WithParamInterface<int64_t> {
 protected:
  std::vector<api::FamilyEntry> families() override {
    auto all = delivery::deliveryFamilies();
    all.push_back(api::Entry<StorageAPI>());
    return all;
  }
  StorageAPI& storageAPI() {
    for (auto& f : families_) {
      if (auto* s = dynamic_cast<StorageAPI*>(f.get())) return *s;
    }
    throw std::logic_error("no storage family");
  }
  // Six GETs at once of `path`, each "whole", "404" or what else came.
  std::vector<std::string> readAtOnce(const std::string& path, const std::string& want) {
    std::vector<std::string> got(6);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < got.size(); ++i) {
      ts.emplace_back([&, i] {
        http::Client c;
        http::ClientRequest q;
        q.URL = "http://127.0.0.1:" + std::to_string(listener_->Port()) + path;
        auto r = c.Do(Context::Background(), q);
        if (!r) {
          got[i] = "cut: " + r.error().Message();
        } else if (r->Status == 200 && r->Body == want) {
          got[i] = "whole";
        } else if (r->Status == 404) {
          got[i] = "404";
        } else {
          got[i] = std::to_string(r->Status) + " with " + std::to_string(r->Body.size()) + " bytes";
        }
      });
    }
    for (auto& t : ts) t.join();
    return got;
  }
};

TEST_P(MediaOutage, SmallObjectIsWholeOrNotFoundDuringAndAfterAnOutage) {
  const int64_t cacheMB = GetParam();
  std::string data(200 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  enum Mode { kDown, kUp, kReadsFail };
  std::atomic<int> mode{kDown};
  FakeS3 fake;
  fake.SetScript([&](http::ResponseWriter& w, const storage::testing::SeenRequest& r, int) {
    if (mode == kDown || (mode == kReadsFail && r.method == "GET")) {
      w.Abort();
      return true;
    }
    return false;
  });
  fake.PutObject("/bkt/2025/01/big.bin", data);
  // The local copy a migration to S3 left behind.
  const auto local = std::filesystem::path(dir_.File("media")) / "2025/01/big.bin";
  std::filesystem::create_directories(local.parent_path());
  std::ofstream(local, std::ios::binary) << data;

  storage::S3Config cfg{"http://" + fake.Host(), "", "bkt", "", "AK", "SK", true};
  storage::StorageSettings s;
  s.Type = "s3";
  s.S3 = cfg;
  s.SecretEnc = *keeper_.EncryptSecret(cfg.SecretKey);
  s.CacheMB = cacheMB;
  ASSERT_TRUE(store::SetSetting(*store_, "storage", storage::EncodeSettings(s)));
  ASSERT_FALSE(storageAPI().InitStorage());

  const std::vector<std::string> whole(6, "whole");
  EXPECT_EQ(readAtOnce("/media/2025/01/big.bin", data), whole) << "during the outage";

  mode = kUp;
  auto put = call("PUT", "/api/v1/storage", R"({"s3":)" + ToJSON(cfg) + "}");
  ASSERT_EQ(put.status, 200) << put.body;
  ASSERT_NE(put.body.find(R"("active":"s3")"), std::string::npos) << put.body;
  EXPECT_EQ(readAtOnce("/media/2025/01/big.bin", data), whole) << "after the outage";

  // The store answers the open but no read: a complete answer all the same.
  mode = kReadsFail;
  for (const auto& a : readAtOnce("/media/2025/01/big.bin", data)) {
    EXPECT_TRUE(a == "whole" || a == "404") << a;
  }
  mode = kUp;
  EXPECT_EQ(readAtOnce("/media/2025/01/big.bin", data), whole) << "once the reads work again";
}

// Straight from S3, and through the disk cache.
INSTANTIATE_TEST_SUITE_P(CacheMB, MediaOutage, ::testing::Values(0, 16));

}  // namespace
}  // namespace kr::medialib
