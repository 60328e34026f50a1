// A cache of freed C++ allocations per request-serving thread.
//
// The process keeps two allocator arenas (start-up sets that, for memory's
// sake), so threads share them, and which threads share one is settled by
// timing at their first allocation. Two event-loop threads that landed on
// one arena took its lock for nearly every allocation of every request and
// served half as many requests as two on arenas of their own. A thread that
// turns its cache on keeps the blocks it frees (up to 64 KiB each, 256 KiB in
// all) in lists of its own by size and hands them out again without a lock;
// blocks past those bounds, and every block of a thread without a cache, go
// to the allocator as before. A block the cache has none for is the
// allocator's own for that request: the cache never costs more than the
// allocator alone.
//
//   alloc::CacheScope cache;      // at the start of a loop thread: new and
//   ...                           // delete served from the cache, all given
//                                 // back however the scope is left
#pragma once

#include <cstddef>

namespace veltrane::alloc {

// Turns the calling thread's cache on for its lifetime and gives the cache
// back when it ends: by return, by an exception passing through, or by the
// unwinding of a thread that exits or is cancelled.
class CacheScope {
 public:
  CacheScope();
  ~CacheScope();
  CacheScope(const CacheScope&) = delete;
  CacheScope& operator=(const CacheScope&) = delete;
};

// Turns the calling thread's cache on.
void CacheThisThread();

// Gives the calling thread's cached blocks back to the allocator and turns
// its cache off.
void ReleaseThisThread();

// The bytes the calling thread holds in its cache (tests).
std::size_t CachedBytes();

// What the program's operator new and delete call: `n` bytes (throws
// std::bad_alloc when none can be had), and a block given back.
void* Allocate(std::size_t n);
void Free(void* p);

}  // namespace veltrane::alloc
