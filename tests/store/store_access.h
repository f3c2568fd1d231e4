// Test access to the store's internal unit machinery, and a temporary
// database directory per test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/store.h"

namespace kr::store {

struct StoreTestAccess {
  static Querier db(const Store& s) { return s.db(); }
  static Result<std::unique_ptr<Tx>> begin(Store& s) { return s.begin(); }
  static Result<void> affected(const Result<ExecResult>& r) { return Store::affected(r); }
  static Error notFound(const Error& e) { return Store::notFound(e); }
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
    auto s = Store::Open(dir_.File("korvane.db"));
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  Querier Q() { return StoreTestAccess::db(*store_); }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace kr::store
