/*
 * Resolves curl's functions from the shared library at run time into one process-wide table: the
 * first Curl() runs load(), which checks each symbol before the global init, and later calls
 * return the same table or the same error.
 */
#include "http/curl_lib.h"

#include "util/dynlib.h"

namespace kr::http {

namespace {

Result<CurlLib> load() {
  // The soname of libcurl's ABI since 7.16, that of the headers built against.
  auto lib = DynLib::Open("libcurl.so.4");
  if (!lib) return Fail(lib.error());
  CurlLib c{};
  decltype(&::curl_global_init) globalInit = nullptr;
  for (auto r : {lib->Symbol("curl_global_init", globalInit), lib->Symbol("curl_easy_init", c.easy_init),
                 lib->Symbol("curl_easy_cleanup", c.easy_cleanup), lib->Symbol("curl_easy_reset", c.easy_reset),
                 lib->Symbol("curl_easy_perform", c.easy_perform),
                 lib->Symbol("curl_easy_strerror", c.easy_strerror),
                 lib->Symbol("curl_slist_append", c.slist_append),
                 lib->Symbol("curl_slist_free_all", c.slist_free_all),
                 lib->Symbol("curl_easy_setopt", c.easy_setopt), lib->Symbol("curl_easy_getinfo", c.easy_getinfo)}) {
    if (!r) return Fail(r.error());
  }
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail(Error::Plain(std::string("libcurl: global init failed: ") + c.easy_strerror(rc)));
  }
  return c;
}

}  // namespace

Result<const CurlLib*> Curl() {
  // A local static is initialised once even when several threads make the first call together; a
  // failure is kept too, so no later call tries the load again.
  static const Result<CurlLib> lib = load();
  if (!lib) return Fail(lib.error());
  return &*lib;
}

}  // namespace kr::http
