// Blob storage: the backends that hold uploaded media bytes. Only local files
// exist so far; a stored configuration that selects any other backend is
// refused with a "not built" error instead of being ignored.
//
// Thread-safety: Local is immutable; Switchable may be read and swapped from
// any thread; Open is pure.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr::storage {

// A blob storage backend. The operations (put, open, delete, walk) arrive
// with the media service.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual std::string Kind() const = 0;
};

// Files in one local directory.
class Local final : public Storage {
 public:
  explicit Local(std::string dir) : dir_(std::move(dir)) {}
  std::string Kind() const override { return "local"; }
  const std::string& Dir() const { return dir_; }

 private:
  const std::string dir_;
};

// Hot-swappable wrapper: every operation goes to the backend it holds now,
// and the backend is replaced as a whole.
class Switchable final : public Storage {
 public:
  explicit Switchable(std::shared_ptr<Storage> initial) : cur_(std::move(initial)) {}
  std::string Kind() const override { return Current()->Kind(); }
  std::shared_ptr<Storage> Current() const { return cur_.load(); }
  void Swap(std::shared_ptr<Storage> next) { cur_.store(std::move(next)); }

 private:
  std::atomic<std::shared_ptr<Storage>> cur_;
};

// The backend that a stored "storage" setting (JSON) selects. Fails with
// NotBuilt until configurable backends exist.
Result<std::shared_ptr<Storage>> Open(std::string_view setting);

}  // namespace kr::storage
