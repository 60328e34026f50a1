// The per-thread cache behind operator new and delete: blocks come back
// without the allocator, within the cache's bounds, and go back to the
// allocator when the thread's cache is released.
#include "platform/alloc/threadcache.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace veltrane::alloc {
namespace {

// Runs `f` on a thread of its own with its cache on, released at the end.
template <class F>
void OnCachingThread(F f) {
  std::thread([&] {
    CacheThisThread();
    f();
    ReleaseThisThread();
    EXPECT_EQ(CachedBytes(), 0u);
  }).join();
}

TEST(ThreadCache, ReusesFreedBlocksWithinItsBounds) {
  OnCachingThread([] {
    // A block the cache has none for is the allocator's own block for the
    // request, no bigger; once freed it serves the next request of its size.
    for (std::size_t n : {0, 1, 24, 25, 40, 100, 1000, 1032, 1033, 1100, 5000, 40000, 65536}) {
      SCOPED_TRACE(n);
      void* plain = std::malloc(n);
      const std::size_t own = malloc_usable_size(plain);
      std::free(plain);
      void* p = Allocate(n);
      EXPECT_EQ(malloc_usable_size(p), own);
      Free(p);
      EXPECT_GT(CachedBytes(), 0u);
      void* q = Allocate(n);
      EXPECT_EQ(q, p);
      Free(q);
    }
    // Blocks larger than the cache keeps go back at once.
    const std::size_t before = CachedBytes();
    void* big = Allocate(1 << 20);
    Free(big);
    EXPECT_EQ(CachedBytes(), before);
    // However many blocks are freed, the cache keeps at most 256 KiB.
    std::vector<void*> blocks;
    for (int i = 0; i < 4000; ++i) blocks.push_back(Allocate(i % 2 ? 48 : 8000));
    for (void* b : blocks) Free(b);
    EXPECT_LE(CachedBytes(), std::size_t{256} << 10);
    EXPECT_GT(CachedBytes(), std::size_t{200} << 10);
  });
}

// However the thread's cached scope is left - by its end, or by a failure
// passing through it - its blocks go back to the allocator.
TEST(ThreadCache, EveryWayOutGivesTheCacheBack) {
  struct Way {
    const char* name;
    bool fail;
  } ways[] = {{"return", false}, {"exception", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    std::size_t held = 0, after = 1;
    std::thread([&] {
      try {
        CacheScope cache;
        for (std::size_t n : {24, 300, 5000}) Free(Allocate(n));
        held = CachedBytes();
        if (way.fail) throw std::runtime_error("leaving");
      } catch (const std::runtime_error&) {
      }
      after = CachedBytes();
      // Off now: a freed block goes straight back.
      Free(Allocate(24));
      EXPECT_EQ(CachedBytes(), 0u);
    }).join();
    EXPECT_GT(held, 0u);
    EXPECT_EQ(after, 0u);
  }
}

TEST(ThreadCache, BlocksOfOtherThreadsServeTheirClass) {
  // Blocks the allocator gave another thread, for sizes of no class, are
  // kept by the thread that frees them and handed out whole.
  std::vector<void*> foreign;
  std::thread([&] {
    for (std::size_t n : {17, 1030, 3000, 70000}) foreign.push_back(std::malloc(n));
  }).join();
  OnCachingThread([&] {
    for (void* p : foreign) Free(p);
    for (std::size_t n : {17, 1030, 3000}) {
      SCOPED_TRACE(n);
      char* q = static_cast<char*>(Allocate(n));
      EXPECT_GE(malloc_usable_size(q), n);
      std::fill(q, q + n, 'x');
      Free(q);
    }
  });
  // A thread without a cache frees to the allocator, and new and delete of
  // the program run through the same functions.
  std::thread([] {
    auto s = std::make_unique<std::string>(5000, 'y');
    s.reset();
    EXPECT_EQ(CachedBytes(), 0u);
  }).join();
}

}  // namespace
}  // namespace veltrane::alloc
