// A full disk for the database without filling one: a VFS over SQLite's
// default one, made the default, whose file writes fail while a fault is
// set, as they fail on a disk without space. Install it before the store
// is opened; without a fault it only passes every call on.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace kr::test {

class FullDisk {
 public:
  enum class Fault {
    None,
    Full,     // every write fails with SQLITE_FULL, SQLite's answer to ENOSPC
    IOError,  // every write fails with an I/O error whose system error is ENOSPC
  };

  // Once per process; later calls do nothing.
  static void Install() {
    static const bool done = [] {
      base() = sqlite3_vfs_find(nullptr);
      sqlite3_vfs& v = vfs();
      v = *base();
      v.zName = "kr-full-disk";
      v.szOsFile = static_cast<int>(sizeof(File)) + base()->szOsFile;
      v.pNext = nullptr;
      v.xOpen = open;
      v.xGetLastError = lastError;
      return sqlite3_vfs_register(&v, 1) == SQLITE_OK;
    }();
    (void)done;
  }
  static void Set(Fault f) { fault().store(f); }
  // Installs the VFS and clears the fault when it ends, however a test does.
  struct Scope {
    Scope() { Install(); }
    ~Scope() { Set(Fault::None); }
  };

 private:
  // The real file follows this header in the same allocation.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };
  static std::atomic<Fault>& fault() {
    static std::atomic<Fault> f{Fault::None};
    return f;
  }
  static sqlite3_vfs*& base() {
    static sqlite3_vfs* b = nullptr;
    return b;
  }
  static sqlite3_vfs& vfs() {
    static sqlite3_vfs v{};
    return v;
  }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<std::byte*>(f) + sizeof(File));
    int rc = base()->xOpen(base(), name, file->real, flags, outFlags);
    if (file->real->pMethods) file->base.pMethods = &methods();
    return rc;
  }
  static int lastError(sqlite3_vfs*, int n, char* buf) {
    return fault().load() == Fault::IOError ? ENOSPC : base()->xGetLastError(base(), n, buf);
  }

  static const sqlite3_io_methods& methods() {
    static const sqlite3_io_methods m = {
        3,
        [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
        [](sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return real(f)->pMethods->xRead(real(f), p, n, off); },
        [](sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
          switch (fault().load()) {
            case Fault::Full: return SQLITE_FULL;
            case Fault::IOError: return SQLITE_IOERR_WRITE;
            case Fault::None: break;
          }
          return real(f)->pMethods->xWrite(real(f), p, n, off);
        },
        [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
        [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
        [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
        [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); },
        [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); },
        [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
        [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
        [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
        [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
        [](sqlite3_file* f, int page, int size, int extend, void volatile** p) {
          return real(f)->pMethods->xShmMap(real(f), page, size, extend, p);
        },
        [](sqlite3_file* f, int off, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), off, n, flags); },
        [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
        [](sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); },
        [](sqlite3_file* f, sqlite3_int64 off, int n, void** p) { return real(f)->pMethods->xFetch(real(f), off, n, p); },
        [](sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); },
    };
    return m;
  }
};

}  // namespace kr::test
