// Site search: the full-text index over published content. So far only the
// signal that content changed exists; queries answer a "not built" error.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr::search {

class Index {
 public:
  // Notes that content changed; non-blocking, and a pending signal stays
  // pending (at most one is kept).
  void MarkDirty() { dirty_.store(true); }
  // Takes the pending signal; false when there was none.
  bool TakeDirty() { return dirty_.exchange(false); }

  // The JSON hits for `query`. Fails with NotBuilt.
  Result<std::string> Query(std::string_view query);

 private:
  std::atomic<bool> dirty_{false};
};

}  // namespace kr::search
