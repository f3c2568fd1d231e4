/*
 * Stamps each message with the local time and writes it as one line to standard error or the sink.
 */
#include "util/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace kr::log {
namespace {
std::mutex mu;
std::atomic<Sink> sink{nullptr};
}  // namespace

void SetSink(Sink s) { sink.store(s); }

void Line(std::string_view msg) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  // The sink runs under this lock, so it must not call Line itself.
  std::lock_guard lock(mu);
  if (auto s = sink.load()) {
    s(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kr::log
