// Fixtures for tests that need a real store: a temporary directory per
// test, a freshly migrated database copied into it, and access to the
// store's unit machinery (its querier, its units of work) that the
// operations use. For the test folders of every module.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "store/store.h"
#include "store/internal/store.h"
#include "support/migrated_store.h"

namespace kr::store {

struct StoreTestAccess {
  static Querier db(const Store& s) { return store::db(s); }
  static Result<std::unique_ptr<Tx>> begin(Store& s) { return store::begin(s); }
  static Result<void> affected(const Result<ExecResult>& r) { return store::affected(r); }
  static Error notFound(const Error& e) { return store::notFound(e); }
};

// A fresh directory under the system temp dir, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kr-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Opens a fresh, migrated store in its own temporary directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(MigratedTemplate(), dir_.File("korvane.db"));
    Reopen({});
  }
  // Closes the store and opens the same database again with `opts`.
  void Reopen(Store::Options opts) {
    store_.reset();
    auto s = Store::Open(dir_.File("korvane.db"), std::move(opts));
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  Querier Q() { return StoreTestAccess::db(*store_); }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

// Holds the connection in a unit of work on a thread of its own from
// construction until Release (or destruction), for tests of what waits for
// the connection and what does not.
class HeldConnection {
 public:
  explicit HeldConnection(Store& st) {
    holder_ = std::thread([&] {
      EXPECT_TRUE(st.WithTx(Context::Background(), [&](Store&) -> Result<void> {
        inTx_.count_down();
        release_.wait();
        return {};
      }));
      if (after_) after_();
    });
    inTx_.wait();
  }
  // Ends the unit; `after` runs next on the holder's thread, before this returns.
  void Release(std::function<void()> after = {}) {
    if (!holder_.joinable()) return;
    after_ = std::move(after);
    release_.count_down();
    holder_.join();
  }
  ~HeldConnection() { Release(); }

 private:
  std::latch inTx_{1}, release_{1};
  std::function<void()> after_;
  std::thread holder_;
};

// Runs fn on a thread of its own and returns once that thread sleeps in
// the kernel: with the connection held, once it waits in the queue for it.
inline std::thread StartQueued(std::function<void()> fn) {
  std::atomic<pid_t> tid{0};
  std::thread t([&tid, fn = std::move(fn)] {
    tid = gettid();
    fn();
  });
  auto asleep = [&] {
    if (tid == 0) return false;
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t at = stat.rfind(')');
    return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'S';
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!asleep() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(asleep()) << "the thread never waited";
  return t;
}

}  // namespace kr::store
