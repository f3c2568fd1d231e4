// Cached: a read-through, write-through disk cache of whole objects in front
// of a remote backend, bounded in bytes and evicted least recently used
// first. It survives restarts (the index is rebuilt from the files on disk)
// and discards its files when they belong to another remote store (the file
// "cache-id"). Objects above a tenth of the size are never cached.
//
// Guarantees:
// - a hit (Open or Stat) never calls the remote backend;
// - one download per key at a time: concurrent readers of an uncached key
//   wait for the first one's download and then read the new entry;
// - invalidation wins: Put, Rename and Delete invalidate their keys before
//   and after the inner call, and a download or upload whose key was
//   invalidated meanwhile commits nothing, so the cache never keeps bytes
//   older than a completed write;
// - a dropped entry's files stay until its last open reader closes.
//
// Failures: errors of the inner backend come back unchanged; of the cache's
// own file work only a failed copy into a download's temporary file fails a
// read. Everything else falls back to the remote store.
//
// Thread-safety: every method may be called from any number of threads. One
// lock guards the bookkeeping; no file copy or inner call runs under it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "storage/storage.h"

namespace kr::storage {

struct CachedOptions {
  // The clock of access times (tests move it); empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now{};
};

// inner itself when size <= 0, dir is empty or the directory cannot be set
// up; otherwise the cache around inner.
std::shared_ptr<Storage> NewCached(std::shared_ptr<Storage> inner, const std::string& dir, int64_t size,
                                   CachedOptions opts = {});

}  // namespace kr::storage
