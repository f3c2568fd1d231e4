// The allocation guard (internal/alloc_guard.h): the interpreter's library
// and this module are relinked at run time, through their tables of imported
// functions, to the functions below, which call the allocator the process
// would have bound them to.
#include "js/internal/alloc_guard.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace kr::js::guard {

namespace {

struct Real {
  void* (*malloc)(size_t) = nullptr;
  void* (*calloc)(size_t, size_t) = nullptr;
  void* (*realloc)(void*, size_t) = nullptr;
  void (*free)(void*) = nullptr;
  int (*posix_memalign)(void**, size_t, size_t) = nullptr;
  void* (*memalign)(size_t, size_t) = nullptr;
  void* (*aligned_alloc)(size_t, size_t) = nullptr;
};
Real real;
Hooks hooks;

// The charged blocks by address, with their account and size. Its own
// nodes come from the C++ allocator, which is not routed here.
struct Block {
  std::shared_ptr<Account> account;
  size_t size = 0;
};
std::mutex blocksMu;
std::unordered_map<void*, Block>* blocks = new std::unordered_map<void*, Block>;  // lives as long as the process
std::atomic<size_t> charged{0};  // blocks in the table: frees skip it while there are none

// Trivially destructible, so that allocations made while the thread ends
// (after its other thread-locals are gone) still read them.
thread_local Account* current = nullptr;
thread_local const std::shared_ptr<Account>* currentOwner = nullptr;

// Whether this thread may take `n` more bytes of large blocks. A block that
// passes the limit stops the run (the hook), and is refused unless it is
// below kRefuseFrom and within kGrace past the limit: the interpreter's own
// bookkeeping (its remembered-edge tables, a few hundred KB) must not fail,
// it ends the process where it does, while what a script grows in one step
// comes in blocks far larger than these.
constexpr size_t kRefuseFrom = size_t(1) << 20;
constexpr int64_t kGrace = int64_t(16) << 20;

bool admit(size_t n) {
  Account* a = current;
  if (!a || (hooks.MayRefuse && !hooks.MayRefuse())) return true;
  if (n > size_t(INT64_MAX / 4)) {
    if (hooks.Refused) hooks.Refused();
    return false;
  }
  const int64_t held = a->base + (a->live.load(std::memory_order_relaxed) - a->liveAtBase);
  if (held + int64_t(n) <= a->limit) return true;
  if (hooks.Refused) hooks.Refused();
  return n < kRefuseFrom && held + int64_t(n) <= a->limit + kGrace;
}

// Enters block `p` with its account, charged with its size.
void put(void* p, Block b) {
  b.account->live.fetch_add(int64_t(b.size), std::memory_order_relaxed);
  std::lock_guard lock(blocksMu);
  auto [it, fresh] = blocks->try_emplace(p);
  if (fresh) {
    charged.fetch_add(1, std::memory_order_relaxed);
  } else {
    // A block freed where the guard did not see it.
    it->second.account->live.fetch_sub(int64_t(it->second.size), std::memory_order_relaxed);
  }
  it->second = std::move(b);
}

void track(void* p, size_t n) {
  if (!p || !current) return;
  current->young += int64_t(n);
  put(p, Block{*currentOwner, n});
}

// Takes `p` out of the table, its charge given back; an empty block when
// it was not charged.
Block take(void* p) {
  if (!p || charged.load(std::memory_order_relaxed) == 0 || malloc_usable_size(p) < kLargeBlock) return {};
  Block b;
  {
    std::lock_guard lock(blocksMu);
    auto it = blocks->find(p);
    if (it == blocks->end()) return {};
    b = std::move(it->second);
    blocks->erase(it);
    charged.fetch_sub(1, std::memory_order_relaxed);
  }
  b.account->live.fetch_sub(int64_t(b.size), std::memory_order_relaxed);
  return b;
}

void* guardedMalloc(size_t n) {
  if (n < kLargeBlock) return real.malloc(n);
  if (!admit(n)) return nullptr;
  void* p = real.malloc(n);
  track(p, n);
  return p;
}

void* guardedCalloc(size_t count, size_t size) {
  size_t n = 0;
  if (__builtin_mul_overflow(count, size, &n)) return nullptr;
  if (n < kLargeBlock) return real.calloc(count, size);
  if (!admit(n)) return nullptr;
  void* p = real.calloc(count, size);
  track(p, n);
  return p;
}

void* guardedRealloc(void* p, size_t n) {
  if (!p) return guardedMalloc(n);
  // Out of the table before the allocator may hand its address out again.
  Block old = take(p);
  // A block that moves is held twice while it is copied.
  if (n >= kLargeBlock && n > old.size && !admit(n + old.size)) {
    if (old.account) put(p, std::move(old));
    return nullptr;
  }
  void* q = real.realloc(p, n);
  if (!q && n != 0) {
    // The old block stays as it was.
    if (old.account) put(p, std::move(old));
    return nullptr;
  }
  if (n >= kLargeBlock) track(q, n);
  return q;
}

void guardedFree(void* p) {
  take(p);
  real.free(p);
}

int guardedPosixMemalign(void** out, size_t align, size_t n) {
  if (n >= kLargeBlock && !admit(n)) return ENOMEM;
  int rc = real.posix_memalign(out, align, n);
  if (rc == 0 && n >= kLargeBlock) track(*out, n);
  return rc;
}

void* guardedMemalign(size_t align, size_t n) {
  if (n >= kLargeBlock && !admit(n)) return nullptr;
  void* p = real.memalign(align, n);
  if (n >= kLargeBlock) track(p, n);
  return p;
}

void* guardedAlignedAlloc(size_t align, size_t n) {
  if (n >= kLargeBlock && !admit(n)) return nullptr;
  void* p = real.aligned_alloc(align, n);
  if (n >= kLargeBlock) track(p, n);
  return p;
}

struct Route {
  const char* name;
  void* to;
};
const Route kRoutes[] = {
    {"malloc", reinterpret_cast<void*>(&guardedMalloc)},
    {"calloc", reinterpret_cast<void*>(&guardedCalloc)},
    {"realloc", reinterpret_cast<void*>(&guardedRealloc)},
    {"free", reinterpret_cast<void*>(&guardedFree)},
    {"posix_memalign", reinterpret_cast<void*>(&guardedPosixMemalign)},
    {"memalign", reinterpret_cast<void*>(&guardedMemalign)},
    {"aligned_alloc", reinterpret_cast<void*>(&guardedAlignedAlloc)},
};

// Points the object's imported allocator entries at the guard; the number
// of entries changed.
int relink(const dl_phdr_info* info) {
  const ElfW(Addr) base = info->dlpi_addr;
  const ElfW(Dyn)* dyn = nullptr;
  ElfW(Addr) relroStart = 0, relroEnd = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(base + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) {
      relroStart = base + ph.p_vaddr;
      relroEnd = relroStart + ph.p_memsz;
    }
  }
  if (!dyn) return 0;
  // The loader has made most of these absolute; some systems leave them
  // relative to the object.
  auto at = [base](ElfW(Addr) v) { return v < base ? v + base : v; };
  const ElfW(Sym)* symtab = nullptr;
  const char* strtab = nullptr;
  const ElfW(Rela)* lists[2] = {nullptr, nullptr};
  size_t sizes[2] = {0, 0};
  for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
      case DT_STRTAB: strtab = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
      case DT_JMPREL: lists[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
      case DT_RELA: lists[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
      default: break;
    }
  }
  if (!symtab || !strtab) return 0;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  int changed = 0;
  for (int l = 0; l < 2; ++l) {
    if (!lists[l]) continue;
    for (size_t i = 0; i < sizes[l] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = lists[l][i];
      const auto type = ELF64_R_TYPE(r.r_info);
      if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT && !(type == R_X86_64_64 && r.r_addend == 0))
        continue;
      const char* name = strtab + symtab[ELF64_R_SYM(r.r_info)].st_name;
      for (const Route& route : kRoutes) {
        if (std::strcmp(name, route.name) != 0) continue;
        void** slot = reinterpret_cast<void**>(base + r.r_offset);
        const ElfW(Addr) where = reinterpret_cast<ElfW(Addr)>(slot);
        const bool relro = where >= relroStart && where < relroEnd;
        void* pageStart = reinterpret_cast<void*>(where & ~(page - 1));
        if (relro && ::mprotect(pageStart, page, PROT_READ | PROT_WRITE) != 0) break;
        __atomic_store_n(slot, route.to, __ATOMIC_RELEASE);
        if (relro) ::mprotect(pageStart, page, PROT_READ);
        ++changed;
        break;
      }
    }
  }
  return changed;
}

struct Search {
  ElfW(Addr) self = 0;
  int library = 0;  // entries changed in the interpreter's library
};

int visit(dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<Search*>(data);
  const char* name = info->dlpi_name ? info->dlpi_name : "";
  if (std::strstr(name, "libmozjs-")) s->library += relink(info);
  else if (info->dlpi_addr == s->self) relink(info);
  return 0;
}

template <class F>
bool find(F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
  return f != nullptr;
}

}  // namespace

bool Install(const void* self, Hooks h) {
  if (!find(real.malloc, "malloc") || !find(real.calloc, "calloc") || !find(real.realloc, "realloc") ||
      !find(real.free, "free") || !find(real.posix_memalign, "posix_memalign") || !find(real.memalign, "memalign") ||
      !find(real.aligned_alloc, "aligned_alloc"))
    return false;
  Dl_info di;
  if (!dladdr(self, &di)) return false;
  hooks = h;
  Search s{reinterpret_cast<ElfW(Addr)>(di.dli_fbase), 0};
  dl_iterate_phdr(visit, &s);
  return s.library > 0;
}

void Charge(const std::shared_ptr<Account>* a) {
  currentOwner = a && *a ? a : nullptr;
  current = currentOwner ? currentOwner->get() : nullptr;
}

}  // namespace kr::js::guard
