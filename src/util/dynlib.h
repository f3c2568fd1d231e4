// A shared library loaded at run time, for the few large libraries that only
// rare work needs (outbound transfers, ZIP writing): each one linked at
// build time is mapped and relocated, with all it depends on, before main()
// of every start, and libcurl alone drags in some thirty more.
//
// Symbol resolves named functions into a table once; the tables built on it
// (http/curl_lib.h, util/zip_lib.h) are loaded on their first use from any
// thread and live until the process ends. Loading fails with a coded error
// naming the library and the loader's reason.
#pragma once

#include <string>

#include "apierr/error.h"

namespace kr {

extern const Error ErrLibraryMissing;

class DynLib {
 public:
  // Opens the library by its soname (e.g. "libcurl.so.4"), with every
  // symbol bound at once, so that a missing one fails here and not later.
  static Result<DynLib> Open(const char* soname);

  // Sets *fn to the named function; fails when the library lacks it.
  template <class F>
  Result<void> Symbol(const char* name, F*& fn) const {
    auto p = find(name);
    if (!p) return Fail(p.error());
    fn = reinterpret_cast<F*>(*p);
    return Ok();
  }

 private:
  DynLib(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  Result<void*> find(const char* name) const;

  void* handle_;  // never closed: function pointers taken from it live on
  std::string soname_;
};

}  // namespace kr
