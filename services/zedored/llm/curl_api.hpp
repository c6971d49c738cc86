#pragma once
// libcurl, loaded when the first HTTP client is made rather than at process start: a replica
// without an API key never maps libcurl and the TLS, Kerberos and LDAP libraries behind it.
#include <curl/curl.h>

#include <string>

namespace zedored {

// The members are named after the libcurl functions they point to.
// NOLINTBEGIN(readability-identifier-naming)
struct curlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_pause)(CURL*, int);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLHcode (*easy_header)(CURL*, const char*, size_t, unsigned int, int, curl_header**);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_socket_action)(CURLM*, curl_socket_t, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  // OpenSSL's SSL_get0_alpn_selected from the libssl libcurl brought in; nullptr when libcurl
  // runs on another TLS library.
  void (*ssl_get0_alpn_selected)(const void*, const unsigned char**, unsigned*);
};
// NOLINTEND(readability-identifier-naming)

// Loads and initialises libcurl once; nullptr with err set when that fails.
const curlApi* loadCurl(std::string& err);

// The loaded functions. Precondition: loadCurl succeeded.
const curlApi& loadedCurlApi();

}  // namespace zedored
