#include "platform/dynlib/dynlib.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace veltrane::dynlib {

namespace {

[[noreturn]] void Fail(const char* what, const char* name) {
  const char* why = dlerror();
  std::fprintf(stderr, "cannot load %s %s: %s\n", what, name, why ? why : "not found");
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void* Library::Symbol(const char* name) {
  std::call_once(opened_, [this] {
    // Local: the library's symbols bind only through this handle, never
    // ahead of the forwarders of the same names.
    handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) Fail("library", soname_);
  });
  dlerror();
  void* sym = dlsym(handle_, name);
  if (sym == nullptr) Fail("symbol", name);
  return sym;
}

}  // namespace veltrane::dynlib
