// The data directory as one process holds it: an exclusive lock for the
// process's life (two programs on one directory would write one database
// while each serves its own cached copy of it), and the check at start that
// everything the program writes can be written (SQLite opens a read-only
// database read-only without a word).
#pragma once

#include <string>
#include <utility>

#include "apierr/error.h"

namespace kr::app {

// The lock file below the data directory, locked with flock: the kernel
// lets go of it when the process ends, however it ends.
inline constexpr const char* kLockFile = "korvane.lock";

class DataDirLock {
 public:
  // Locks `dir` (which exists) or fails: "data directory DIR is in use by
  // another process", or that DIR is not writable.
  static Result<DataDirLock> Take(const std::string& dir);

  DataDirLock(DataDirLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DataDirLock& operator=(DataDirLock&&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

// Fails, naming the path, unless a file can be made and removed in the data
// directory and in `mediaDir`, and the database file `dbFile` and its
// journal files (those that exist) can be opened for writing.
Result<void> CheckWritable(const std::string& dir, const std::string& mediaDir, const std::string& dbFile);

}  // namespace kr::app
