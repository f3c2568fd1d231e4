// The log lines written while a LogCapture lives (one at a time).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace kr::test {

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(mu());
    lines().clear();
    log::SetSink([](std::string_view l) {
      std::lock_guard lock(mu());
      lines().emplace_back(l);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::vector<std::string> All() const {
    std::lock_guard lock(mu());
    return lines();
  }
  bool Has(std::string_view part) const {
    for (const auto& l : All())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Every line in one text, for a failure message.
  std::string Text() const {
    std::string out;
    for (const auto& l : All()) out += l + "\n";
    return out;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

}  // namespace kr::test
