// Key cleaning, the local directory backend and the switchable holder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "storage/storage.h"
#include "support/temp_dir.h"

namespace kr::storage {
namespace {

namespace fs = std::filesystem;

// Tests key cleaning, the directory backend and the swappable holder on real files in a temporary
// directory. Objects go in through put and are often read back with slurp straight from disk, so a
// fault shared by the backend's own writing and reading still shows. Where the backend must ignore
// or refuse something, spit and plain filesystem calls plant it: links, a pipe, half-written
// temporary files. The LocalTest fixture gives each test a fresh root that does not exist before
// the first write, and walkAll turns a walk into a list of keys.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parents are made first because an ofstream creates no directories and would fail silently. The
// temporary stream closes at the end of its statement, so the bytes are in the file on return.
void spit(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Keys stay in the order the walk visited them, so callers that compare the list also check the
// order. A failed walk is recorded as a test failure, but the keys gathered so far are still
// returned.
std::vector<std::string> walkAll(Storage& s) {
  std::vector<std::string> keys;
  auto r = s.Walk(Context::Background(), [&](const std::string& k, const Info&) -> Result<void> {
    keys.push_back(k);
    return Ok();
  });
  EXPECT_TRUE(r) << r.error().Message();
  return keys;
}

Result<void> put(Storage& s, std::string_view key, std::string_view data) {
  BytesReader r(data);
  return s.Put(Context::Background(), key, r);
}

TEST(CleanKey, CleansOrRefusesWithTheSharedError) {
  struct Case {
    std::string_view in;
    std::string_view want;  // empty: refused
  };
  // A ".." may cancel a part before it but not climb past the start: "a/b/../../c/./d" loses a and
  // b and gives "c/d", while in "a/../../b" the second ".." has nothing left to cancel. "a/.." is
  // refused because nothing remains. The NUL case passes its length, since a plain literal would
  // end at "a" and be accepted.
  const Case cases[] = {
      {"a\\b.jpg", "a/b.jpg"},
      {"2025//03/./x.jpg", "2025/03/x.jpg"},
      {"a/../b", "b"},
      {"a/", "a"},
      {"a/b/../../c/./d", "c/d"},
      {"a/../../b", ""},
      {"", ""},
      {"/x", ""},
      {"\\x", ""},
      {".", ""},
      {"..", ""},
      {"../x", ""},
      {"a/..", ""},
      {std::string_view("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto got = CleanKey(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(SameError(got.error(), ErrInvalidKey));
      EXPECT_EQ(got.error().Message(), "storage: invalid key");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Members are built in this order: dir needs tmp, and local needs dir. Destruction runs backwards,
// so the temporary directory outlives the backend using it.
class LocalTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // The root sits one level down, which leaves room beside it for files the backend must not
  // reach, such as secret.key or an escaped write.
  fs::path dir = tmp.Path() / "media";
  Local local{dir.string()};
  Context ctx = Context::Background();
};

TEST_F(LocalTest, PutOpenStatRoundTripAndReplace) {
  // Both spellings clean to the same key, so the second put replaces the first instead of adding
  // an object; the walk at the end confirms there is one.
  ASSERT_TRUE(put(local, "2025//03/a.jpg", "first"));
  ASSERT_TRUE(put(local, "2025/03/a.jpg", "second!"));
  EXPECT_EQ(slurp(dir / "2025/03/a.jpg"), "second!");
  auto st = local.Stat(ctx, "2025/03/./a.jpg");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Size, 7);
  auto all = ReadAll(ctx, local, "2025/03/a.jpg");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "second!");

  auto opened = local.Open(ctx, "2025/03/a.jpg");
  ASSERT_TRUE(opened);
  auto& obj = *opened->first;
  // Seeking to 3 in the 7 bytes of "second!" leaves 4, so the 8-byte buffer gets a short read of
  // "ond!".
  ASSERT_EQ(*obj.Seek(3, Whence::Set), 3);
  char buf[8];
  EXPECT_EQ(*obj.Read(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string_view(buf, 4), "ond!");
  EXPECT_TRUE(obj.Close());
  EXPECT_TRUE(obj.Close());
  EXPECT_EQ(walkAll(local), std::vector<std::string>{"2025/03/a.jpg"});
}

TEST_F(LocalTest, MissingDirectoriesAndLinksDoNotExist) {
  ASSERT_TRUE(put(local, "d/file.txt", "x"));
  fs::create_directories(dir / "emptydir");
  spit(tmp.Path() / "secret.key", "top secret");
  fs::create_symlink(tmp.Path() / "secret.key", dir / "link.key");
  fs::create_directory_symlink(tmp.Path(), dir / "up");
  // Opening a pipe for reading normally blocks until a writer appears, so a backend that opened it
  // plainly would hang here.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  // Each key fails differently: no such file, a directory, a linked file, a file behind a linked
  // directory, a pipe, and a path that runs through a regular file. The last gives another system
  // error than a missing name, yet callers must see the same "does not exist".
  for (std::string_view key : {"nothing.jpg", "emptydir", "link.key", "up/secret.key", "pipe", "d/file.txt/x"}) {
    SCOPED_TRACE(std::string(key));
    auto o = local.Open(ctx, key);
    ASSERT_FALSE(o);
    EXPECT_TRUE(IsNotExist(o.error())) << o.error().Message();
    auto s = local.Stat(ctx, key);
    ASSERT_FALSE(s);
    EXPECT_TRUE(IsNotExist(s.error())) << s.error().Message();
  }
  // Writing through a linked directory is refused as well.
  EXPECT_FALSE(put(local, "up/planted.txt", "x"));
  EXPECT_FALSE(fs::exists(tmp.Path() / "planted.txt"));
  EXPECT_EQ(walkAll(local), std::vector<std::string>{"d/file.txt"});
}

// A root reached through a link is allowed (only what lies below it is
// refused), before and after a file below it has been opened.
TEST_F(LocalTest, ARootReachedThroughALinkStillOpensWhatLiesBelowIt) {
  ASSERT_TRUE(put(local, "2025/03/a.jpg", "bytes"));
  spit(tmp.Path() / "secret.key", "top secret");
  fs::create_directory_symlink(tmp.Path(), dir / "2025/up");
  fs::create_directory_symlink(dir, tmp.Path() / "linked");
  Local direct{dir.string()}, linked{(tmp.Path() / "linked").string()};
  // Each instance gets two turns, so the second runs with whatever state the first left behind.
  for (Local* l : {&direct, &linked, &direct, &linked}) {
    auto o = ReadAll(ctx, *l, "2025/03/a.jpg");
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(*o, "bytes");
    auto up = l->Open(ctx, "2025/up/secret.key");
    ASSERT_FALSE(up);
    EXPECT_TRUE(IsNotExist(up.error()));
  }
}

TEST_F(LocalTest, InvalidKeysAreRefusedBeforeAnythingIsTouched) {
  for (std::string_view key : {"", "../escape", "/abs", "a/../../b"}) {
    SCOPED_TRACE(std::string(key));
    // Generic because the calls return different result types. An ASSERT here leaves only the
    // lambda, so the remaining calls are still checked.
    auto expectInvalid = [](const auto& r) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrInvalidKey));
    };
    expectInvalid(put(local, key, "x"));
    expectInvalid(local.Open(ctx, key));
    expectInvalid(local.Stat(ctx, key));
    expectInvalid(local.Delete(ctx, key));
    expectInvalid(local.Rename(ctx, key, "ok"));
    // No object "ok" exists, so an invalid-key error rather than a missing-source one shows that
    // the target key is checked before the source is looked up.
    expectInvalid(local.Rename(ctx, "ok", key));
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(tmp.Path() / "escape"));
}

// A reader that hands out some bytes and then fails.
class FailingReader final : public Reader {
 public:
  // Fails on the second call, not the first, so that Put has already taken up to 1000 bytes when
  // the error arrives.
  Result<size_t> Read(char* buf, size_t n) override {
    if (sent_) return Fail(Error::Plain("network gone"));
    sent_ = true;
    size_t k = std::min<size_t>(n, 1000);
    std::fill(buf, buf + k, 'z');
    return k;
  }

 private:
  bool sent_ = false;
};

TEST_F(LocalTest, FailedPutLeavesTargetAndNoTemporaryFile) {
  ASSERT_TRUE(put(local, "2025/03/keep.jpg", "original"));
  FailingReader r;
  auto got = local.Put(ctx, "2025/03/keep.jpg", r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "network gone");
  EXPECT_EQ(slurp(dir / "2025/03/keep.jpg"), "original");
  std::vector<std::string> names;
  // Lists the disk directly because Walk hides temporary files and could not reveal a leftover.
  // Directory order is unspecified, hence the sort.
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"03", "2025", "keep.jpg"}));
}

TEST_F(LocalTest, DeletePrunesEmptyParentsButNeverTheMediaDirectory) {
  ASSERT_TRUE(put(local, "2025/03/a.jpg", "a"));
  ASSERT_TRUE(put(local, "2025/04/b.jpg", "b"));
  ASSERT_TRUE(local.Delete(ctx, "2025/03/a.jpg"));
  // Only 03 became empty; 2025 still holds 04 and has to stay until that goes too.
  EXPECT_FALSE(fs::exists(dir / "2025/03"));
  EXPECT_TRUE(fs::exists(dir / "2025/04/b.jpg"));
  ASSERT_TRUE(local.Delete(ctx, "2025/04/b.jpg"));
  EXPECT_FALSE(fs::exists(dir / "2025"));
  EXPECT_TRUE(fs::is_directory(dir));
  // Missing objects and missing parents are success.
  EXPECT_TRUE(local.Delete(ctx, "2025/04/b.jpg"));
  EXPECT_TRUE(local.Delete(ctx, "never/was/here.jpg"));
  // The parent of a top-level key is the root itself, the one empty directory that pruning must
  // leave.
  ASSERT_TRUE(put(local, "top.jpg", "t"));
  ASSERT_TRUE(local.Delete(ctx, "top.jpg"));
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(LocalTest, RenameMovesReplacesAndPrunes) {
  ASSERT_TRUE(put(local, "old/dir/a.jpg", "a"));
  ASSERT_TRUE(put(local, "new/b.jpg", "b"));
  ASSERT_TRUE(local.Rename(ctx, "old/dir/a.jpg", "new/b.jpg"));
  EXPECT_EQ(slurp(dir / "new/b.jpg"), "a");
  EXPECT_FALSE(fs::exists(dir / "old"));
  auto missing = local.Rename(ctx, "old/dir/a.jpg", "x.jpg");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(LocalTest, WalkSkipsInternalFilesLinksAndStopsOnRequest) {
  EXPECT_TRUE(walkAll(local).empty());  // no media directory yet
  // Stored out of order on purpose: the expected list is sorted by key.
  ASSERT_TRUE(put(local, "b/2.jpg", "22"));
  ASSERT_TRUE(put(local, "a/1.jpg", "1"));
  ASSERT_TRUE(put(local, "c.jpg", "333"));
  spit(dir / "a/1.jpg.kr-tmp123-4", "half");
  fs::create_symlink(dir / "c.jpg", dir / "link.jpg");
  fs::create_directory_symlink(dir / "a", dir / "linkdir");
  EXPECT_EQ(walkAll(local), (std::vector<std::string>{"a/1.jpg", "b/2.jpg", "c.jpg"}));

  int calls = 0;
  auto stopped = local.Walk(ctx, [&](const std::string&, const Info& in) -> Result<void> {
    EXPECT_GT(in.Size, 0);
    // SkipAll on the second of three objects ends the walk early and still counts as success,
    // unlike the error below, which comes back to the caller.
    return ++calls == 2 ? Fail(SkipAll) : Ok();
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(calls, 2);

  const Error boom = Error::Plain("boom");
  auto failed = local.Walk(ctx, [&](const std::string&, const Info&) -> Result<void> { return Fail(boom); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(boom));

  Context cancelled = ctx.WithCancel();
  cancelled.Cancel();
  // The callback accepts everything, so only the cancelled context can end this walk.
  auto c = local.Walk(cancelled, [](const std::string&, const Info&) -> Result<void> { return Ok(); });
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrCanceled));
}

// A reader that tells the parent through `fd` that the write has begun and
// then never ends.
class StuckReader final : public Reader {
 public:
  explicit StuckReader(int fd) : fd_(fd) {}
  // The first call fills the buffer; the second sends the byte and blocks. The parent therefore
  // hears nothing until Put has taken one full buffer and asked for more. The loop is needed
  // because pause returns after a handled signal.
  Result<size_t> Read(char* buf, size_t n) override {
    if (!told_) {
      told_ = true;
      std::memset(buf, 'x', n);
      return n;
    }
    (void)!::write(fd_, "w", 1);
    for (;;) ::pause();
  }

 private:
  int fd_;
  bool told_ = false;
};

TEST_F(LocalTest, RemoveTemporaryTakesWhatAKilledWriterLeft) {
  ASSERT_TRUE(put(local, "keep/a.jpg", "a"));
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  // The child leaves through _exit, which skips the exit handlers and buffered output it inherited
  // from the test process.
  if (pid == 0) {
    StuckReader r(pipefd[1]);
    (void)local.Put(Context::Background(), "2025/03/big.jpg", r);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1);  // the child is inside its write
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(pipefd[0]);
  ::close(pipefd[1]);

  // The child was killed with SIGKILL, which it cannot catch to clean up, and has been waited for,
  // so the tree no longer changes while it is searched.
  std::vector<fs::path> temps;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".kr-tmp") != std::string::npos) temps.push_back(e.path());
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(walkAll(local), (std::vector<std::string>{"keep/a.jpg"}));
  // One written after the start being swept is kept (nothing but a live
  // writer makes one). File times come from a coarser clock than now():
  // both are set well apart from it.
  const auto start = std::chrono::system_clock::now();
  const time_t t = std::chrono::system_clock::to_time_t(start);
  spit(dir / "keep/b.jpg.kr-tmp9-1", "live");
  // Each pair holds the access time, then the modification time. An hour either way puts the two
  // files clearly on opposite sides of start.
  const struct timespec later[2] = {{t + 3600, 0}, {t + 3600, 0}}, earlier[2] = {{t - 3600, 0}, {t - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "keep/b.jpg.kr-tmp9-1").c_str(), later, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, temps[0].c_str(), earlier, 0), 0);

  auto removed = local.RemoveTemporary(ctx, start);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(fs::exists(temps[0]));
  EXPECT_FALSE(fs::exists(dir / "2025"));  // the folders it made are gone too
  EXPECT_TRUE(fs::exists(dir / "keep/b.jpg.kr-tmp9-1"));
  EXPECT_EQ(slurp(dir / "keep/a.jpg"), "a");
  // A missing directory has nothing to remove.
  Local none((dir / "none").string());
  // The fallback of -1 keeps a failure apart from a true count of 0.
  EXPECT_EQ(none.RemoveTemporary(ctx, start).value_or(-1), 0);
}

TEST(Switchable, SwapDuringWalkFinishesOnTheOldBackend) {
  test::TempDir tmp;
  auto a = std::make_shared<Local>((tmp.Path() / "a").string());
  auto b = std::make_shared<Local>((tmp.Path() / "b").string());
  ASSERT_TRUE(put(*a, "1.jpg", "a1"));
  ASSERT_TRUE(put(*a, "2.jpg", "a2"));
  ASSERT_TRUE(put(*b, "9.jpg", "b9"));
  Switchable sw(a);
  std::vector<std::string> seen;
  auto r = sw.Walk(Context::Background(), [&](const std::string& k, const Info&) -> Result<void> {
    // The list is empty only in the first callback, so the swap happens once, with 2.jpg still to
    // come from the old backend.
    if (seen.empty()) sw.Set(b);
    seen.push_back(k);
    return Ok();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, (std::vector<std::string>{"1.jpg", "2.jpg"}));
  EXPECT_EQ(sw.Current(), b);
  EXPECT_EQ(walkAll(sw), std::vector<std::string>{"9.jpg"});
  // Current hands back the backend itself, and a Local has no self-test to offer.
  EXPECT_EQ(Offers<Checker>(sw.Current()), nullptr);
}

}  // namespace
}  // namespace kr::storage
