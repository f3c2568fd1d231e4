// The media keys of new files noted before their bytes are written
// (tmp/media.pending in the data directory), so that a start finds the
// objects a killed process wrote for files whose rows never committed.
//
// Why a journal and not a scan for objects without a row: a bundle import
// restores every media object of its archive, with or without a row, and
// those objects are the site's; only keys this program chose for a new file
// may be taken as its leftovers. A noted key stays noted after its row
// commits (an upload's row follows within the request, an import's within
// its group of rows); the sweep decides by the rows at the time it runs, so
// a note never needs clearing, and a clean shutdown sweeps the journal so
// that the next start has nothing to read.
//
// A note is one appended write, not synced: it survives a killed process;
// a power loss may drop the last notes (a sync of each would double the
// disk waits of every upload).
//
// Thread-safety: Note from any thread at once; SetAside and Sweep only while
// no file is being saved (at start, before serving; at the end, after it).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "store/store_fwd.h"

namespace kr::storage {
class Storage;
}

namespace kr::app {

class MediaJournal {
 public:
  // The journal at `path`; opened with the first note.
  explicit MediaJournal(std::string path) : path_(std::move(path)) {}
  ~MediaJournal();
  MediaJournal(const MediaJournal&) = delete;
  MediaJournal& operator=(const MediaJournal&) = delete;

  const std::string& Path() const { return path_; }
  // Appends the key; an error when it cannot be written (the write of the
  // object is then refused).
  Result<void> Note(std::string_view key);
  // Moves the notes written so far out of the way of new ones, onto the
  // notes an earlier sweep could not finish (path + ".sweep").
  void SetAside();
  // Removes, for every key set aside, the object and its WebP twin unless a
  // file row or a trash entry names the file it belongs to (the key itself,
  // or the original of a variant or twin); then the set-aside notes. The
  // number of objects removed; on an error of the store nothing more is
  // removed and the notes stay for the next sweep.
  Result<int> Sweep(store::Store& st, storage::Storage& media);

 private:
  const std::string path_;
  std::mutex mu_;
  int fd_ = -1;  // under mu_
};

}  // namespace kr::app
