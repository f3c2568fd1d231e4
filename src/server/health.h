// Build identity of the program: the admin app's build id and the source
// revision recorded at build time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "apierr/error.h"
#include "server/filetree.h"
#include "util/context.h"

namespace kr::store {
class Store;
}

namespace kr::server {

// Runs "SELECT 1" on the store's connection for the health probe. One worker
// thread runs the statement, because waiting for a busy connection cannot be
// interrupted; probes that arrive while a ping is on its way share the next
// one, so a burst of probes costs one statement.
class dbProbe {
 public:
  explicit dbProbe(store::Store& st);
  ~dbProbe();  // waits for a running ping to finish
  // The outcome of a ping started after this call, or the context's error
  // (a deadline of `limit` from now at the latest).
  Result<void> Ping(const Context& ctx, std::chrono::milliseconds limit);

 private:
  void run();
  store::Store& st_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t wanted_ = 0;    // sequence number of the newest request
  uint64_t finished_ = 0;  // sequence the last result answers
  std::optional<Error> lastErr_;
  bool stop_ = false;
  std::thread worker_;
};

// The first 12 lower-case hex digits of the SHA-256 of the tree's
// "index.html"; "dev" when the tree has none.
std::string adminBuild(const FileTree* fs);

// The revision cut to 12 characters, with "-dirty" when `modified` is "true"
// and a revision is present; empty without a revision.
std::string vcsCommit(std::string_view revision, std::string_view modified);
// The same for the revision recorded when this program was built.
std::string vcsCommit();

}  // namespace kr::server
