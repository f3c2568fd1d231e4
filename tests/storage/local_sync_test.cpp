// The order of the local backend's writes: the file's bytes synced, the
// rename, then the directories whose entries changed synced, so that a power
// loss leaves either the old object or the whole new one. This binary
// interposes the C library's fdatasync, fsync and renameat to record them.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/storage.h"
#include "support/temp_dir.h"

namespace {

std::atomic<bool> recording{false};
std::mutex eventsMu;
std::vector<std::string> events;

std::string pathOf(int fd) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

void record(std::string e) {
  if (!recording.load()) return;
  std::lock_guard lock(eventsMu);
  events.push_back(std::move(e));
}

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fdatasync(int fd) {
  record("fdatasync " + pathOf(fd));
  static auto next = real<int (*)(int)>("fdatasync");
  return next(fd);
}

extern "C" int fsync(int fd) {
  record("fsync " + pathOf(fd));
  static auto next = real<int (*)(int)>("fsync");
  return next(fd);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
  record("rename " + pathOf(fromDir) + "/" + from + " " + pathOf(toDir) + "/" + to);
  static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  return next(fromDir, from, toDir, to);
}

namespace kr::storage {
namespace {

// The events recorded while `fn` runs, with `root` written as "." and a
// temporary name as "*tmp".
template <class Fn>
std::vector<std::string> recorded(const std::string& root, Fn fn) {
  events.clear();
  recording = true;
  fn();
  recording = false;
  std::vector<std::string> out;
  for (std::string e : events) {
    for (size_t at; (at = e.find(root)) != std::string::npos;) e.replace(at, root.size(), ".");
    if (size_t t = e.find(".kr-tmp"); t != std::string::npos) {
      size_t end = e.find(' ', t);
      e.replace(t, end == std::string::npos ? std::string::npos : end - t, "*tmp");
    }
    out.push_back(e);
  }
  return out;
}

TEST(LocalDurability, PutSyncsTheFileThenRenamesThenSyncsTheDirectories) {
  kr::test::TempDir tmp;
  const std::string root = std::filesystem::canonical(tmp.Path()).string();
  Local local(root + "/media");
  ASSERT_TRUE(std::filesystem::create_directory(root + "/media"));
  auto put = [&](std::string_view key) {
    BytesReader r("bytes");
    ASSERT_TRUE(local.Put(Context::Background(), key, r));
  };
  // New directories: each one's entry in its parent is synced too.
  EXPECT_EQ(recorded(root, [&] { put("2025/03/a.png"); }),
            (std::vector<std::string>{
                "fdatasync ./media/2025/03/a.png*tmp",
                "rename ./media/2025/03/a.png*tmp ./media/2025/03/a.png",
                "fsync ./media/2025/03",
                "fsync ./media/2025",
                "fsync ./media",
            }));
  EXPECT_EQ(recorded(root, [&] { put("2025/03/b.png"); }),
            (std::vector<std::string>{
                "fdatasync ./media/2025/03/b.png*tmp",
                "rename ./media/2025/03/b.png*tmp ./media/2025/03/b.png",
                "fsync ./media/2025/03",
            }));
  EXPECT_EQ(recorded(root, [&] { ASSERT_TRUE(local.Rename(Context::Background(), "2025/03/b.png", "x/b.png")); }),
            (std::vector<std::string>{
                "rename ./media/2025/03/b.png ./media/x/b.png",
                "fsync ./media/x",
                "fsync ./media",
                "fsync ./media/2025/03",
            }));
}

}  // namespace
}  // namespace kr::storage
