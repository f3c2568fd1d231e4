/*
 * Wraps dlopen and dlsym so that a library or function that cannot be found comes back as an error
 * carrying ErrLibraryMissing as its cause.
 */
#include "util/dynlib.h"

#include <dlfcn.h>

#include "util/format.h"

namespace kr {

const Error ErrLibraryMissing = Error::Plain("a shared library could not be loaded");

Result<DynLib> DynLib::Open(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // Reading dlerror also clears it, so the text is fetched once and kept.
    const char* why = ::dlerror();
    return Fail(Error::WithCause(Format("loading {}: {}", soname, why != nullptr ? why : "not found"), ErrLibraryMissing));
  }
  return DynLib(h, soname);
}

Result<void*> DynLib::find(const char* name) const {
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (p == nullptr) return Fail(Error::WithCause(Format("{} has no {}", soname_, name), ErrLibraryMissing));
  return p;
}

}  // namespace kr
