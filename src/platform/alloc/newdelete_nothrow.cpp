// The forms of the program's allocation functions that take std::nothrow
// (see newdelete.cpp).
#include <new>

#include "platform/alloc/threadcache.h"

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return veltrane::alloc::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return veltrane::alloc::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { veltrane::alloc::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { veltrane::alloc::Free(p); }
