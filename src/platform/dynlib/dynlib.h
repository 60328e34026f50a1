// Shared libraries opened on first use. A library the service needs only
// for some requests (the HTTP client, the directory, JWT signing, tar
// archives) brings a score of dependencies of its own; linking it would load
// and relocate them all at start-up and keep their pages resident in an
// idle service. Instead its functions are defined here under their own names
// and forward to the library, opened by its SONAME when one is first called.
//
//   dynlib::Library& Curl() { static dynlib::Library lib("libcurl.so.4"); return lib; }
//   CURL* curl_easy_init() { return DYNLIB_CALL(Curl(), curl_easy_init)(); }
//
// The forwarders include the library's own header, so a signature that does
// not match its declaration does not compile.
#pragma once

#include <mutex>

namespace veltrane::dynlib {

class Library {
 public:
  explicit Library(const char* soname) : soname_(soname) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The address of `name` in the library or one of its dependencies,
  // opening the library on the first call. A library or symbol that cannot
  // be found ends the process with a message on standard error, as a
  // missing library would have at start-up.
  void* Symbol(const char* name);

 private:
  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
};

}  // namespace veltrane::dynlib

// The library's function `name`, typed as its header declares it; looked
// up once per call site.
#define DYNLIB_CALL(lib, name)                                                                   \
  ([]() -> decltype(&::name) {                                                                   \
    static const auto fn = reinterpret_cast<decltype(&::name)>((lib).Symbol(#name));             \
    return fn;                                                                                   \
  }())
