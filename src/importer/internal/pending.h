// The media objects of new files whose rows are not written yet, noted in a
// journal file of the run (import-<job id>.pending in the data directory's
// tmp folder), so that what a failed or crashed run leaves is found: the
// run removes, when it ends, the noted objects that no file row names, and
// the server's start sweeps the journals of runs that never ended.
//
// A note is appended with one write as soon as the file's objects are
// stored, so that it survives a crash of the process; it is not synced on
// its own (a power loss may drop the last notes, as it may the objects of
// the files they name, which are not durable before their rows either).
//
// Thread-safety: Note and Settled may be called from every task of a run
// at once; Close and Sweep once no task of the run (of any run, for Sweep)
// stores files.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "store/records_library.h"
#include "store/store_fwd.h"

namespace kr::media {
class Media;
}

namespace kr::importer {

class PendingJournal {
 public:
  // dir "": nothing is noted (no data directory).
  PendingJournal(std::string dir, std::string_view runID);
  ~PendingJournal();
  PendingJournal(const PendingJournal&) = delete;
  PendingJournal& operator=(const PendingJournal&) = delete;

  // Notes the file's objects: its key and those of its variants.
  Result<void> Note(const store::File& f);
  // The run has settled the noted file with this key: its row is written,
  // or its objects are removed. Close does not look it up.
  void Settled(std::string_view key);
  // Removes the objects of the noted files that were not settled and that
  // no file row and no trash entry names, then the journal.
  void Close(store::Store& st, media::Media& md);
  // Close for every journal left in dir; the number of files removed.
  static int Sweep(const std::string& dir, store::Store& st, media::Media& md);

 private:
  const std::string dir_, path_;
  std::mutex mu_;
  int fd_ = -1;  // under mu_; opened with the first note
  size_t noted_ = 0;  // under mu_
  std::set<std::string, std::less<>> settled_;  // under mu_
};

}  // namespace kr::importer
