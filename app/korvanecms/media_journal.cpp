/*
 * Keeps an append-only list of media keys, one per line, and later deletes the listed objects that
 * nothing claims. Note writes to the live file through a descriptor opened on demand, and SetAside
 * moves that file to a .sweep file or merges it into the one already there. Sweep reads only the
 * .sweep file, so SetAside must run first for new notes to count. The mutex guards the descriptor
 * in Note and SetAside; Sweep takes no lock.
 */
#include "media_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "media/media.h"
#include "storage/storage.h"
#include "store/files.h"
#include "store/trash.h"
#include "util/format.h"
#include "util/log.h"

namespace kr::app {

namespace {

// Longer lines are no key the media service makes.
constexpr size_t kMaxKey = 1024;

// A key as the media service writes it; anything else in the file is left
// alone.
bool mediaKey(const std::string& k) {
  if (k.empty() || k.size() > kMaxKey || k.find(".kr-") != std::string::npos) return false;
  // The key must already be in the form CleanKey returns; Sweep skips a line that CleanKey would
  // refuse or rewrite.
  auto clean = storage::CleanKey(k);
  return clean && *clean == k;
}

// Appends the file at `from` to the one at `to` and removes it.
bool appendAndRemove(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::app);
  out << in.rdbuf();
  out.flush();
  if (!out) return false;
  return std::remove(from.c_str()) == 0;
}

}  // namespace

MediaJournal::~MediaJournal() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> MediaJournal::Note(std::string_view key) {
  std::string line(key);
  line += '\n';
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return Fail(Error::Plain(Format("media journal {}: {}", path_, std::strerror(errno))));
  }
  // One write: appends of concurrent notes never interleave.
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::Plain(Format("media journal {}: {}", path_, std::strerror(errno))));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

void MediaJournal::SetAside() {
  std::lock_guard lock(mu_);
  // Closed before the rename because an open descriptor follows the file, and later notes would
  // land in the set-aside one. With -1 the next Note opens the live path anew.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  const std::string aside = path_ + ".sweep";
  if (::access(path_.c_str(), F_OK) != 0) return;
  // A rename would replace an existing .sweep file and lose its unfinished notes, so it is used
  // only when there is none.
  if (::access(aside.c_str(), F_OK) != 0 && ::rename(path_.c_str(), aside.c_str()) == 0) return;
  if (!appendAndRemove(path_, aside)) log::Printf("media journal {}: cannot set it aside", path_);
}

Result<int> MediaJournal::Sweep(store::Store& st, storage::Storage& media) {
  const std::string aside = path_ + ".sweep";
  std::set<std::string> keys;
  {
    std::ifstream in(aside, std::ios::binary);
    if (!in) return 0;
    for (std::string line; std::getline(in, line);)
      if (mediaKey(line)) keys.insert(std::move(line));
  }
  auto trash = store::TrashMedia(st);
  if (!trash) return Fail(trash.error().Wrap("media journal"));
  const Context ctx = Context::Background();
  int removed = 0;
  bool allGone = true;
  for (const auto& key : keys) {
    // Conservative: any row or trash entry of the file, or any failure to
    // tell, keeps the object.
    bool named = false;
    for (const auto& path : media::Media::OriginalPath(key)) {
      if (trash->contains(path)) named = true;
      else if (auto row = store::FileByPath(st, path); row) named = true;
      else if (!row.error().Is(store::ErrNotFound)) return Fail(row.error().Wrap("media journal"));
      if (named) break;
    }
    if (named) continue;
    // For the key a/b.jpg these are a/b.jpg and a/b.jpg.webp. An absent object counts as gone; any
    // other Stat error keeps the notes for another sweep.
    for (const std::string& k : {key, key + ".webp"}) {
      if (auto there = media.Stat(ctx, k); !there) {
        if (!storage::IsNotExist(there.error())) allGone = false;
        continue;
      }
      if (auto d = media.Delete(ctx, k); !d) {
        log::Printf("media journal: cannot remove {}: {}", k, d.error());
        allGone = false;
      } else {
        ++removed;
      }
    }
  }
  if (removed > 0) log::Printf("media: removed {} files written for uploads or imports that never finished", removed);
  // Keys skipped as named leave allGone true, so their notes go too: a row or trash entry already
  // accounts for them.
  if (allGone) std::remove(aside.c_str());
  return removed;
}

}  // namespace kr::app
