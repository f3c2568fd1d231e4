// libcurl, loaded on first use instead of at start: linked at build time it
// maps some thirty libraries (TLS, LDAP, Kerberos, SSH, IDN ...) into every
// start of the program, most of whose start-up time they then take, while
// only outbound transfers (webhooks, fetches, SMTP) need them.
//
// Include this only from a .cpp that drives transfers itself (the outbound
// client, the SMTP sender); everything else uses http::Client. Curl() may be
// called from any thread; the table it returns lives until the process ends.
#pragma once

#include <curl/curl.h>

#include <type_traits>

#include "apierr/error.h"

namespace kr::http {

struct CurlLib {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;

  // curl_easy_setopt for the types an option takes: a long (curl_off_t is
  // one here too), a data or function pointer, or nullptr. An int or a bool
  // would reach the variadic call as a value narrower than the long it reads.
  template <class T>
  CURLcode Set(CURL* h, CURLoption o, T v) const {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T> ||
                      std::is_null_pointer_v<T>,
                  "a curl option takes a long, a curl_off_t or a pointer");
    return easy_setopt(h, o, v);
  }
  // curl_easy_getinfo into a long, a char* or a curl_off_t.
  template <class T>
  CURLcode Info(CURL* h, CURLINFO i, T* out) const {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, char*> || std::is_same_v<T, curl_off_t>,
                  "curl information comes as a long, a char* or a curl_off_t");
    return easy_getinfo(h, i, out);
  }
};

// The library, loaded and globally initialised on the first call; fails
// (ErrLibraryMissing in the chain) when it cannot be loaded.
Result<const CurlLib*> Curl();

}  // namespace kr::http
