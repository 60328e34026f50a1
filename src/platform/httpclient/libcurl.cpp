// The functions of libcurl the client calls, opened on first use (see
// platform/dynlib/dynlib.h).
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "platform/dynlib/dynlib.h"

namespace {

veltrane::dynlib::Library& Curl() {
  // Built on the first call, once even when threads race, and then shared by every wrapper below.
  static veltrane::dynlib::Library lib(VELTRANE_SONAME_CURL);
  return lib;
}

// The single argument after the option: a long, a pointer or a curl_off_t,
// each passed as one 64-bit register, so it is handed on as it came.
void* OptionArgument(va_list ap) { return va_arg(ap, void*); }

}  // namespace

extern "C" {

// These definitions carry libcurl's own names and C linkage, so code written against curl.h links
// to them unchanged; each signature must keep matching that header.
CURLcode curl_global_init(long flags) { return DYNLIB_CALL(Curl(), curl_global_init)(flags); }
CURL* curl_easy_init(void) { return DYNLIB_CALL(Curl(), curl_easy_init)(); }
CURLcode curl_easy_perform(CURL* curl) { return DYNLIB_CALL(Curl(), curl_easy_perform)(curl); }
void curl_easy_cleanup(CURL* curl) { DYNLIB_CALL(Curl(), curl_easy_cleanup)(curl); }
const char* curl_easy_strerror(CURLcode code) { return DYNLIB_CALL(Curl(), curl_easy_strerror)(code); }
void curl_free(void* p) { DYNLIB_CALL(Curl(), curl_free)(p); }
// Returns the list's head, or null on failure with the old list still intact, so callers should
// test the result before overwriting their pointer.
curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  return DYNLIB_CALL(Curl(), curl_slist_append)(list, data);
}
void curl_slist_free_all(curl_slist* list) { DYNLIB_CALL(Curl(), curl_slist_free_all)(list); }

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  // C cannot pass "..." on, so the one argument is read here and given again. A long 1L travels as
  // the 64-bit pattern 1; a plain int would leave the upper half undefined, so callers must pass a
  // real long.
  void* arg = OptionArgument(ap);
  va_end(ap);
  return DYNLIB_CALL(Curl(), curl_easy_setopt)(curl, option, arg);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  // Every info query takes a pointer to the caller's variable, which libcurl fills in.
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return DYNLIB_CALL(Curl(), curl_easy_getinfo)(curl, info, arg);
}

CURLU* curl_url(void) { return DYNLIB_CALL(Curl(), curl_url)(); }
void curl_url_cleanup(CURLU* handle) { DYNLIB_CALL(Curl(), curl_url_cleanup)(handle); }
// On success the text in *part belongs to the caller and is released with curl_free.
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return DYNLIB_CALL(Curl(), curl_url_get)(handle, what, part, flags);
}
CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return DYNLIB_CALL(Curl(), curl_url_set)(handle, what, part, flags);
}
const char* curl_url_strerror(CURLUcode code) { return DYNLIB_CALL(Curl(), curl_url_strerror)(code); }
curl_version_info_data* curl_version_info(CURLversion age) { return DYNLIB_CALL(Curl(), curl_version_info)(age); }

}  // extern "C"
