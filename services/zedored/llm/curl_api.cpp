/*
 * Resolves libcurl's functions at run time into one process-wide table of pointers. The first
 * loadCurl call opens the library, binds the symbols and runs curl's global initialisation; later
 * calls only report the stored outcome. loadedCurlApi hands out the same table without a check, so
 * a successful loadCurl has to come before it.
 */
#include "llm/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>

namespace zedored {

namespace {

curlApi api{};

// F is deduced from the table member, so dlsym's untyped address takes the signature declared in
// curlApi; nothing here compares it with the library's own.
template <class F>
bool bind(void* lib, const char* name, F& fn, std::string& err) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (fn == nullptr) err = std::string("libcurl lacks ") + name;
  return fn != nullptr;
}

}  // namespace

const curlApi* loadCurl(std::string& err) {
  static std::string loadError;
  static bool loaded = false;
  static std::once_flag once;
  // Concurrent first callers block here until the run ends, so none sees a half-filled table. A
  // failed load is final too: the lambda returns normally, which call_once counts as done.
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      loadError = std::string("cannot load libcurl: ") + (why != nullptr ? why : "unknown");
      return;
    }
    std::string& e = loadError;
    // The chain stops at the first missing symbol, so loadError names that one and the members
    // after it stay null.
    loaded = bind(lib, "curl_global_init", api.global_init, e) &&
             bind(lib, "curl_easy_init", api.easy_init, e) &&
             bind(lib, "curl_easy_cleanup", api.easy_cleanup, e) &&
             bind(lib, "curl_easy_reset", api.easy_reset, e) &&
             bind(lib, "curl_easy_pause", api.easy_pause, e) &&
             bind(lib, "curl_easy_setopt", api.easy_setopt, e) &&
             bind(lib, "curl_easy_getinfo", api.easy_getinfo, e) &&
             bind(lib, "curl_easy_header", api.easy_header, e) &&
             bind(lib, "curl_easy_strerror", api.easy_strerror, e) &&
             bind(lib, "curl_multi_init", api.multi_init, e) &&
             bind(lib, "curl_multi_cleanup", api.multi_cleanup, e) &&
             bind(lib, "curl_multi_add_handle", api.multi_add_handle, e) &&
             bind(lib, "curl_multi_remove_handle", api.multi_remove_handle, e) &&
             bind(lib, "curl_multi_setopt", api.multi_setopt, e) &&
             bind(lib, "curl_multi_socket_action", api.multi_socket_action, e) &&
             bind(lib, "curl_multi_info_read", api.multi_info_read, e) &&
             bind(lib, "curl_multi_strerror", api.multi_strerror, e) &&
             bind(lib, "curl_share_init", api.share_init, e) &&
             bind(lib, "curl_share_setopt", api.share_setopt, e) &&
             bind(lib, "curl_share_cleanup", api.share_cleanup, e) &&
             bind(lib, "curl_slist_append", api.slist_append, e) &&
             bind(lib, "curl_slist_free_all", api.slist_free_all, e);
    // Already mapped as libcurl's own dependency, never loaded here for itself.
    if (void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
      // A missing symbol leaves this null without failing the load, unlike the binds above.
      api.ssl_get0_alpn_selected = reinterpret_cast<decltype(api.ssl_get0_alpn_selected)>(
          dlsym(ssl, "SSL_get0_alpn_selected"));
    }
    // loaded is tested first because global_init may be null after a failed bind.
    if (loaded && api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      loaded = false;
      loadError = "libcurl failed to initialise";
    }
  });
  if (!loaded) {
    err = loadError;
    return nullptr;
  }
  return &api;
}

const curlApi& loadedCurlApi() { return api; }

}  // namespace zedored
