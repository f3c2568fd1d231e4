// What counting learns from a User-Agent: whether a robot sent it, and the
// browser, system and device it names. A cache remembers the answer per
// distinct string in a table of fixed size, since a site's visitors send
// few distinct strings while the robot pattern and the browser tests read
// each string whole.
//
// Thread-safety: ClassifyUA from any thread; one UACache belongs to one
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "api/client_info.h"

namespace kr::stats {

struct UAClass {
  bool Bot = false;
  api::UserAgentKind Kind;  // views of static text
  bool operator==(const UAClass&) const = default;
};

// The answer for `ua`, computed anew.
UAClass ClassifyUA(std::string_view ua);

class UACache {
 public:
  static constexpr size_t kSlots = 64;
  // A longer string is classified on every call and never kept, so that
  // the table holds at most kSlots * kMaxKey bytes of keys.
  static constexpr size_t kMaxKey = 512;

  struct Entry {
    UAClass Class;
    std::shared_ptr<const std::string> Text;  // ua, shared with whoever keeps it past the next call
  };
  // ClassifyUA(ua), from the table when `ua` is in it. A string takes the
  // one slot its hash names, in place of the string that held it. The
  // answer stays valid until the next call.
  const Entry& Classify(std::string_view ua);
  // The strings held, and their bytes.
  size_t Size() const;
  size_t Bytes() const;

 private:
  std::array<Entry, kSlots> slots_;
  Entry long_;  // the answer for a string longer than kMaxKey
};

}  // namespace kr::stats
