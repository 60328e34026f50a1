// The per-thread cache behind operator new and delete: blocks come back
// without the allocator, within the cache's bounds, and go back to the
// allocator when the thread's cache is released.
#include "platform/alloc/threadcache.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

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

// However the thread's cached scope is left - by its end, by a failure
// passing through it, by the thread's exit or by its cancellation inside it -
// its blocks go back to the allocator. An object made before the scope sees
// the cache as the scope left it; the rows that leave by a failure or by
// their end also see a freed block go straight back afterwards.
enum class Leave { Return, Exception, Exit, Cancel };

struct LeavingThread {
  Leave leave;
  int ready[2];  // written once the cache holds blocks (Cancel)
  std::size_t held = 0, after = 1, afterUse = 1;
};

void* LeaveCachedScope(void* arg) {
  auto& t = *static_cast<LeavingThread*>(arg);
  try {
    struct Watch {
      LeavingThread& t;
      ~Watch() { t.after = CachedBytes(); }
    } watch{t};
    CacheScope cache;
    for (std::size_t n : {24, 300, 5000}) Free(Allocate(n));
    t.held = CachedBytes();
    switch (t.leave) {
      case Leave::Return: break;
      case Leave::Exception: throw std::runtime_error("leaving");
      case Leave::Exit: pthread_exit(nullptr);
      case Leave::Cancel: {
        char c = 1;
        (void)!write(t.ready[1], &c, 1);
        // A cancellation point: blocks until the test cancels the thread.
        for (;;) pause();
      }
    }
  } catch (const std::runtime_error&) {
  }
  // Off now: a freed block goes straight back.
  Free(Allocate(24));
  t.afterUse = CachedBytes();
  return nullptr;
}

TEST(ThreadCache, EveryWayOutGivesTheCacheBack) {
  struct Way {
    const char* name;
    Leave leave;
  } ways[] = {{"return", Leave::Return},
              {"exception", Leave::Exception},
              {"pthread_exit", Leave::Exit},
              {"cancellation", Leave::Cancel}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    LeavingThread t{.leave = way.leave};
    ASSERT_EQ(pipe(t.ready), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, LeaveCachedScope, &t), 0);
    if (way.leave == Leave::Cancel) {
      char c = 0;
      ASSERT_EQ(read(t.ready[0], &c, 1), 1);
      pthread_cancel(thread);
    }
    void* result = nullptr;
    pthread_join(thread, &result);
    close(t.ready[0]);
    close(t.ready[1]);
    EXPECT_EQ(result, way.leave == Leave::Cancel ? PTHREAD_CANCELED : nullptr);
    EXPECT_GT(t.held, 0u);
    EXPECT_EQ(t.after, 0u);
    const bool carriesOn = way.leave == Leave::Return || way.leave == Leave::Exception;
    EXPECT_EQ(t.afterUse, carriesOn ? 0u : 1u);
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
