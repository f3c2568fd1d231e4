// Durability: a writer killed with SIGKILL in the middle of a stream of
// transactions loses none that it had committed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "store/settings.h"
#include "support/store_fixture.h"

namespace kr::store {
namespace {

[[noreturn]] void writer(const std::string& path, int out) {
  auto s = Store::Open(path);
  if (!s) _exit(3);
  for (int64_t i = 1;; ++i) {
    auto r = (*s)->WithTx(Context::Background(), [&](Store& tx) -> Result<void> {
      std::string key = "k" + std::to_string(i);
      if (auto w = store::SetSetting(tx, key, std::string(512, 'x')); !w) return w;
      return store::SetSetting(tx, "last", std::to_string(i));
    });
    if (!r) _exit(4);
    // Reported only after the commit returned.
    if (write(out, &i, sizeof i) != sizeof i) _exit(5);
  }
}

TEST(Durability, KilledWriterKeepsEveryCommittedRow) {
  TempDir dir;
  const std::string path = dir.File("korvane.db");
  ASSERT_TRUE(Store::Open(path));  // migrate once up front

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    writer(path, fds[1]);
  }
  close(fds[1]);
  std::set<int64_t> committed;
  int64_t id;
  while (committed.size() < 300 && read(fds[0], &id, sizeof id) == sizeof id) committed.insert(id);
  kill(pid, SIGKILL);
  // Drain what the writer reported before it died.
  while (read(fds[0], &id, sizeof id) == sizeof id) committed.insert(id);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << status;
  ASSERT_GE(committed.size(), 300u);

  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().Message();
  auto q = StoreTestAccess::db(**s);
  std::string check;
  ASSERT_TRUE(q.QueryRow("PRAGMA integrity_check", {}, [&](const Row& r) { check = r.Text(0); }));
  EXPECT_EQ(check, "ok");
  for (int64_t k : committed) {
    auto v = store::Setting(**s, "k" + std::to_string(k));
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 512u) << "committed row k" << k << " is missing";
  }
  // The newest row is at least the last one reported.
  EXPECT_GE(std::stoll(*store::Setting(**s, "last")), *committed.rbegin());
}

}  // namespace
}  // namespace kr::store
