// Blob storage: the contract every media backend fulfils, the key rules they
// share, the backend on a local directory and the hot-swappable holder through
// which the whole program reaches the current backend.
//
// Keys are relative slash-separated paths in the form CleanKey returns
// ("2025/03/photo-1a2b3c4d.jpg"). Every backend cleans each key it gets and
// refuses a bad one with ErrInvalidKey before it touches anything. Names with
// a segment containing ".kr-tmp", beginning with ".kr-check-" or ending in
// ".kr-import" are internal objects, never media that users create.
//
// Failures are error values: a missing object is testable with IsNotExist
// (also through wrapping), everything else is a failure of the store.
//
// Thread-safety: every operation of every backend may be called from many
// threads at once. Local takes no locks (concurrent writers of one key each
// write their own temporary file; the last rename wins). Switchable takes no
// locks either: a call loads the current backend once and finishes on it even
// when Set replaces it meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apierr/error.h"
#include "util/context.h"

namespace kr::storage {

// ---- Errors ----

// "storage: invalid key": the one value every refusal of a key returns.
extern const Error ErrInvalidKey;
// "file does not exist": a key without an object (and, for Local, a path that
// is no regular file or passes through a symbolic link). Backends may wrap it.
extern const Error ErrNotExist;
// Returned by a Walk callback to end the walk early; Local then succeeds,
// other backends may hand the marker back, and callers treat it as success.
extern const Error SkipAll;

bool IsNotExist(const Error& e);
bool IsSkipAll(const Error& e);

// ---- Keys ----

// The clean form of `key`: "\" becomes "/", then lexical cleaning (repeated
// "/" collapse, "." goes, ".." removes the segment before it, a trailing "/"
// goes). Refused with ErrInvalidKey: empty, a leading "/", a result that is
// "." or "..", starts with "../" or holds a NUL byte.
Result<std::string> CleanKey(std::string_view key);

// ---- Byte streams ----

// A source of bytes. Read fills at most n bytes and returns how many; 0 means
// the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

enum class Whence { Set, Current, End };

// What Open hands out: readable and seekable. Close releases it (the
// destructor closes too); a second Close succeeds without doing anything.
class Object : public Reader {
 public:
  // The new offset from the start.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  virtual Result<void> Close() = 0;
};

// A Reader over bytes the caller keeps alive.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;
  // The bytes not read yet, all of them read at once: a writer that can
  // take them as they are needs no copy.
  std::string_view Take() { return std::exchange(data_, {}); }

 private:
  std::string_view data_;
};

// ---- The contract ----

// Metadata of one stored object.
struct Info {
  int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;  // time of the last write
};

using WalkFn = std::function<Result<void>(const std::string& key, const Info& info)>;

// ---- Writes made durable together ----

// The durability work that writes through a batch left for later. Local
// makes every Put and Rename durable on its own (the file's bytes, then the
// directory entries that changed); through a batch it notes that work here
// instead, and Sync does it once for all of them, so that many writes share
// one wait for the disk. A backend with nothing to make durable (S3) notes
// nothing, and Sync costs nothing there.
// One batch belongs to one task: it takes no lock.
class SyncBatch {
 public:
  SyncBatch() = default;
  SyncBatch(const SyncBatch&) = delete;
  SyncBatch& operator=(const SyncBatch&) = delete;

  // A file whose bytes Sync makes durable.
  void AddFile(std::string path) { files_.push_back(std::move(path)); }
  // A directory whose entries Sync makes durable.
  void AddDir(std::string path) { dirs_.insert(std::move(path)); }
  // Everything `other` noted, so that one Sync covers the writes of both.
  void Add(const SyncBatch& other) {
    files_.insert(files_.end(), other.files_.begin(), other.files_.end());
    dirs_.insert(other.dirs_.begin(), other.dirs_.end());
  }
  bool Empty() const { return files_.empty() && dirs_.empty(); }
  // Every noted file's bytes, then every noted directory once, deepest
  // first; the first failure ends it (a noted file that is gone is one).
  // The batch is empty afterwards either way.
  Result<void> Sync();

 private:
  std::vector<std::string> files_;
  std::set<std::string> dirs_;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Removes the object. Local: a missing object is success.
  virtual Result<void> Delete(const Context& ctx, std::string_view key) = 0;
  // The object for reading, with its Info; a missing object fails with the
  // not-exist error.
  virtual Result<std::pair<std::unique_ptr<Object>, Info>> Open(const Context& ctx, std::string_view key) = 0;
  // Stores the whole of `r` under `key`, replacing an older object; readers
  // see either the old or the new object, never a part.
  virtual Result<void> Put(const Context& ctx, std::string_view key, Reader& r) = 0;
  // Moves an object, replacing one at `to`; a missing source is not-exist.
  virtual Result<void> Rename(const Context& ctx, std::string_view from, std::string_view to) = 0;
  // The object's Info; a missing object fails with the not-exist error.
  virtual Result<Info> Stat(const Context& ctx, std::string_view key) = 0;
  // fn once for every stored object (directories and internal objects
  // skipped), in the backend's order; the first error fn returns ends the
  // walk and becomes its result (see SkipAll).
  virtual Result<void> Walk(const Context& ctx, const WalkFn& fn) = 0;

  // Put and Rename whose durability may wait for b.Sync(): a backend that
  // makes each write durable on its own notes that work in b instead. The
  // object is complete and readable when the call returns either way; only
  // surviving a power loss waits for Sync. By default plain Put and Rename.
  virtual Result<void> PutDeferred(const Context& ctx, std::string_view key, Reader& r, SyncBatch& b);
  virtual Result<void> RenameDeferred(const Context& ctx, std::string_view from, std::string_view to, SyncBatch& b);
};

// ---- Optional abilities ----
// A backend (or an object it opened) may offer any of these as well; callers
// test the value they hold (Offers<Checker>(s)), never its concrete type.

// Proves that the store can be written, read and deleted.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual Result<void> Check(const Context& ctx) = 0;
};

// Names the remote store, so that a disk cache knows whose files it holds.
// A backend without it counts as "storage".
class CacheIdentified {
 public:
  virtual ~CacheIdentified() = default;
  virtual std::string CacheID() const = 0;
};

// Bytes and number of objects held (a cache).
class SizeReporter {
 public:
  virtual ~SizeReporter() = default;
  virtual std::pair<int64_t, int64_t> Size() const = 0;
};

// The backend this one wraps.
class Unwrapper {
 public:
  virtual ~Unwrapper() = default;
  virtual std::shared_ptr<Storage> Unwrap() const = 0;
};

// Releases what the backend holds open (connections).
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Result<void> Close() = 0;
};

// An open object that can be told where the reading will end, so that a
// backend fetching from a remote store asks for just those bytes (a
// visitor's byte range) rather than everything from the position on. Reads
// past that end still work, with another request.
class ReadBounded {
 public:
  virtual ~ReadBounded() = default;
  // The reads that follow stop before offset `end`.
  virtual void ReadUntil(int64_t end) = 0;
};

// An open object whose bytes are a local regular file: its descriptor,
// open until the object is closed, so that an answer can send the file
// without reading it through the program. Only positioned reads (pread,
// sendfile with an offset) may use it: the object's own position stays.
class FileBacked {
 public:
  virtual ~FileBacked() = default;
  virtual int FileDescriptor() const = 0;
};

// The ability A of `s`, or nullptr when it does not offer it.
template <class A>
A* Offers(Storage& s) {
  return dynamic_cast<A*>(&s);
}
template <class A>
A* Offers(Object& o) {
  return dynamic_cast<A*>(&o);
}
template <class A>
A* Offers(const std::shared_ptr<Storage>& s) {
  return s ? dynamic_cast<A*>(s.get()) : nullptr;
}

// The whole object read into memory; the error of Open or of the reading.
Result<std::string> ReadAll(const Context& ctx, Storage& s, std::string_view key);

// ---- Local directory ----

// Objects as files below one directory (in the running system the media
// directory of the data directory). Put writes a temporary name
// (path + ".kr-tmp<pid>-<n>") and renames it into place; Put and Rename
// return once the object and its name are durable (the bytes synced before
// the rename, the changed directories after it), their Deferred forms leave
// both to the batch. Delete and Rename prune directories that became empty,
// up to but never including Dir.
// Nothing below Dir is reached through a symbolic link: Open and Stat treat a
// link (or any path passing through one) as not existing, Walk skips links.
// ctx is only read by Walk (cancellation).
class Local final : public Storage {
 public:
  struct Options {
    // Test hook: a descriptor that Put writes the object's bytes to in
    // place of its temporary file (/dev/full fails them with ENOSPC).
    std::function<int()> BytesTo;
  };
  explicit Local(std::string dir, Options o = {}) : dir_(std::move(dir)), opts_(std::move(o)) {}
  const std::string& Dir() const { return dir_; }

  Result<void> Delete(const Context& ctx, std::string_view key) override;
  Result<std::pair<std::unique_ptr<Object>, Info>> Open(const Context& ctx, std::string_view key) override;
  Result<void> Put(const Context& ctx, std::string_view key, Reader& r) override;
  Result<void> Rename(const Context& ctx, std::string_view from, std::string_view to) override;
  Result<Info> Stat(const Context& ctx, std::string_view key) override;
  Result<void> Walk(const Context& ctx, const WalkFn& fn) override;
  // Removes the temporary files of Put last written before `before` (the
  // ones a process killed in a write left; Walk never reports them) and the
  // directories they leave empty; the number removed. Only for a directory
  // no other process writes: a start under the data directory's lock passes
  // its own start time.
  Result<int> RemoveTemporary(const Context& ctx, std::chrono::system_clock::time_point before);
  // The file's bytes and the changed directory entries are left to b.Sync().
  Result<void> PutDeferred(const Context& ctx, std::string_view key, Reader& r, SyncBatch& b) override;
  Result<void> RenameDeferred(const Context& ctx, std::string_view from, std::string_view to, SyncBatch& b) override;

 private:
  const std::string dir_;
  const Options opts_;
  // Whether Dir's own path passes through a link (0 not known yet, 1 no, 2
  // yes): Open then walks the key one directory at a time.
  mutable std::atomic<int> rootLinked_{0};
};

// ---- Hot-swappable holder ----

// Forwards every operation to the backend it holds at the moment of the call.
// It always holds one (given at construction, never null). It offers none of
// the optional abilities itself: test the backend Current returns.
class Switchable final : public Storage {
 public:
  explicit Switchable(std::shared_ptr<Storage> initial);

  // Every later call goes to `next` (not null); calls in flight finish on
  // the backend they loaded.
  void Set(std::shared_ptr<Storage> next);
  std::shared_ptr<Storage> Current() const;

  // The calls that loaded a backend which has since been replaced.
  class Drain {
   public:
    struct State;
    explicit Drain(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // True once every one of them has returned; false when ctx ends first.
    bool Wait(const Context& ctx) const;

   private:
    std::shared_ptr<State> s_;
  };
  // Set, and a wait for the calls still running on the previous backend.
  Drain Replace(std::shared_ptr<Storage> next);

  Result<void> Delete(const Context& ctx, std::string_view key) override;
  Result<std::pair<std::unique_ptr<Object>, Info>> Open(const Context& ctx, std::string_view key) override;
  Result<void> Put(const Context& ctx, std::string_view key, Reader& r) override;
  Result<void> Rename(const Context& ctx, std::string_view from, std::string_view to) override;
  Result<Info> Stat(const Context& ctx, std::string_view key) override;
  Result<void> Walk(const Context& ctx, const WalkFn& fn) override;
  Result<void> PutDeferred(const Context& ctx, std::string_view key, Reader& r, SyncBatch& b) override;
  Result<void> RenameDeferred(const Context& ctx, std::string_view from, std::string_view to, SyncBatch& b) override;

 private:
  struct Holder {
    std::shared_ptr<Storage> s;
    std::shared_ptr<Drain::State> gone;  // raised when the last call lets go
    ~Holder();
  };
  static std::shared_ptr<const Holder> hold(std::shared_ptr<Storage> s);
  std::atomic<std::shared_ptr<const Holder>> cur_;
};

}  // namespace kr::storage
