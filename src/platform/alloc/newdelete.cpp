// The program's allocation functions: plain and array forms go through the
// calling thread's cache (platform/alloc/threadcache.h); aligned forms stay
// the library's. In a file of their own (the forms that take std::nothrow in
// another), so that a program that defines these six itself (a benchmark
// counting allocations) links without them.
#include <new>

#include "platform/alloc/threadcache.h"

void* operator new(std::size_t n) { return veltrane::alloc::Allocate(n); }
void* operator new[](std::size_t n) { return veltrane::alloc::Allocate(n); }
void operator delete(void* p) noexcept { veltrane::alloc::Free(p); }
void operator delete[](void* p) noexcept { veltrane::alloc::Free(p); }
void operator delete(void* p, std::size_t) noexcept { veltrane::alloc::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { veltrane::alloc::Free(p); }
