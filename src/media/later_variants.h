// The resized variants of downloaded files, made in the background after
// their rows exist (Media::SaveFileLater and ReplaceLater leave them out),
// so that an import run does not wait for decodes and encodes.
//
// Owned by Media (StartLaterVariants), held off while an import runs.
// One worker makes one file's variants at a time, so at most one of the
// process's two decode slots is ever taken here and uploads keep the other.
// It works through the files handed to Add, and once after Start through
// every downloaded image whose row still has no variants
// (store::FilesLackingVariants): those of a run the process did not live
// to finish. A file's variants go into its row only while the row still
// describes the bytes they were made from (store::SetLaterVariants).
//
// Failures are logged and leave the row without variants; the next start
// tries it again.
//
// Thread-safety: Add from any thread at once; Start once; Stop from one
// thread (also after a Start that never came).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "media/media.h"
#include "store/records_library.h"
#include "store/store_fwd.h"
#include "util/context.h"

namespace kr::media {

class LaterVariants {
 public:
  using Options = Media::LaterOptions;

  LaterVariants(store::Store& st, Media& md, Options opts = {});
  ~LaterVariants();
  LaterVariants(const LaterVariants&) = delete;
  LaterVariants& operator=(const LaterVariants&) = delete;

  // Starts the worker.
  void Start();
  // Asks for the variants of the file with that row id.
  void Add(int64_t fileID);
  // While held, no next file is begun (an import runs: it is not to share
  // its cores and the store's connection with the decodes).
  void SetHeld(bool held);
  // Ends the worker after the file it is making (the decode of one that
  // waits for its slot gives up); false when it had not ended by the
  // deadline.
  bool Stop(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

 private:
  void work();
  void make(int64_t fileID);

  store::Store& st_;
  Media& md_;
  const Options opts_;
  const Context ctx_ = Context::Background().WithCancel();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int64_t> queue_;  // under mu_
  bool scanning_ = true;       // under mu_: rows from before are still to be looked for
  int64_t scanned_ = 0;        // under mu_: the last row id looked at
  bool stop_ = false;          // under mu_
  bool held_ = false;          // under mu_
  bool ended_ = false;         // under mu_
  std::thread worker_;
};

}  // namespace kr::media
