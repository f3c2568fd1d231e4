// Records the C library's fdatasync, fsync and renameat calls of the test
// binary, so that a test can show in which order writes were made durable,
// and makes chosen syncs fail. Include it in exactly one source file of a
// test binary: it defines those three functions for the whole binary.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace kr::test::sync_calls {

inline std::atomic<bool> recording{false};
inline std::mutex mu;
inline std::vector<std::string> events;
// While not empty, an fdatasync or fsync of a path holding this text fails
// with EIO (and is recorded with " failed").
inline std::string failOn;

inline std::string pathOf(int fd) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

inline void record(std::string e) {
  if (!recording.load()) return;
  std::lock_guard lock(mu);
  events.push_back(std::move(e));
}

// Records a sync of `fd`; whether it is to fail.
inline bool syncFails(const char* call, int fd) {
  if (!recording.load()) return false;
  std::string path = pathOf(fd);
  bool fail;
  {
    std::lock_guard lock(mu);
    fail = !failOn.empty() && path.find(failOn) != std::string::npos;
  }
  record(std::string(call) + " " + path + (fail ? " failed" : ""));
  return fail;
}

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// The events recorded while `fn` runs that name a path below `root`, or no
// path at all (marks a test records itself), with `root` written as "." and
// a temporary name's suffix as "*tmp".
template <class Fn>
std::vector<std::string> recorded(const std::string& root, Fn fn) {
  {
    std::lock_guard lock(mu);
    events.clear();
  }
  recording = true;
  fn();
  recording = false;
  std::vector<std::string> out;
  std::lock_guard lock(mu);
  for (std::string e : events) {
    if (e.find(root) == std::string::npos && e.find('/') != std::string::npos) continue;
    for (size_t at; (at = e.find(root)) != std::string::npos;) e.replace(at, root.size(), ".");
    if (size_t t = e.find(".kr-tmp"); t != std::string::npos) {
      size_t end = e.find(' ', t);
      e.replace(t, end == std::string::npos ? std::string::npos : end - t, "*tmp");
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace kr::test::sync_calls

extern "C" int fdatasync(int fd) {
  namespace s = kr::test::sync_calls;
  if (s::syncFails("fdatasync", fd)) return errno = EIO, -1;
  static auto next = s::real<int (*)(int)>("fdatasync");
  return next(fd);
}

extern "C" int fsync(int fd) {
  namespace s = kr::test::sync_calls;
  if (s::syncFails("fsync", fd)) return errno = EIO, -1;
  static auto next = s::real<int (*)(int)>("fsync");
  return next(fd);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
  namespace s = kr::test::sync_calls;
  s::record("rename " + s::pathOf(fromDir) + "/" + from + " " + s::pathOf(toDir) + "/" + to);
  static auto next = s::real<int (*)(int, const char*, int, const char*)>("renameat");
  return next(fromDir, from, toDir, to);
}
