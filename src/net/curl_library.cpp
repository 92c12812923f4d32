/*
 * Loads libcurl at run time and hands out a table of its functions. The first call of curl() opens
 * the library, looks up every symbol and runs the global initialisation, so callers get either a
 * complete, initialised table or a ConnectionError.
 */
#include "net/curl_library.hpp"

#include <dlfcn.h>

#include <string>

#include "net/http.hpp"

namespace qorvane::net::detail {
namespace {

/// A function of the library, as whichever type it is asked for.
struct Symbol {
  // Never null, as find throws when the lookup fails.
  void* address;

  // The member being initialised picks the type, so the table needs no casts. Nothing checks the
  // match: a name paired with the wrong member still compiles.
  template <class Function>
  operator Function*() const {  // NOLINT(google-explicit-constructor)
    return reinterpret_cast<Function*>(address);
  }
};

CurlLibrary load() {
  // Never closed, because the pointers in the table stay in use until the process ends.
  void* library = dlopen("libcurl.so.4", RTLD_LAZY);
  if (!library) throw ConnectionError(dlerror());
  const auto find = [library](const std::string& name) {
    if (void* address = dlsym(library, name.c_str())) return Symbol{address};
    throw ConnectionError("libcurl is too old: it lacks " + name);
  };
  const CurlLibrary functions{
      .easy_init = find("curl_easy_init"),
      .easy_cleanup = find("curl_easy_cleanup"),
      .easy_setopt = find("curl_easy_setopt"),
      .easy_getinfo = find("curl_easy_getinfo"),
      .easy_strerror = find("curl_easy_strerror"),
      .multi_init = find("curl_multi_init"),
      .multi_cleanup = find("curl_multi_cleanup"),
      .multi_add_handle = find("curl_multi_add_handle"),
      .multi_remove_handle = find("curl_multi_remove_handle"),
      .multi_perform = find("curl_multi_perform"),
      .multi_poll = find("curl_multi_poll"),
      .multi_info_read = find("curl_multi_info_read"),
      .slist_append = find("curl_slist_append"),
      .slist_free_all = find("curl_slist_free_all"),
  };
  // Needed just once, so it stays out of the table. The decltype uses only the declaration and
  // does not link to the function.
  const decltype(&curl_global_init) global_init = find("curl_global_init");
  if (const CURLcode status = global_init(CURL_GLOBAL_DEFAULT); status != CURLE_OK) {
    throw ConnectionError(functions.easy_strerror(status));
  }
  return functions;
}

}  // namespace

const CurlLibrary& curl() {
  // Concurrent first callers wait for one load. If it throws, the variable stays uninitialised and
  // the next call tries again.
  static const CurlLibrary library = load();
  return library;
}

}  // namespace qorvane::net::detail
