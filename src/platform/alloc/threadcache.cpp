#include "platform/alloc/threadcache.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace veltrane::alloc {

namespace {

// Size classes: steps of 16 bytes up to 1 KiB, then four per power of two
// up to 64 KiB. A block is allocated at its class's full size, so any block
// of a class serves any request of that class.
constexpr std::size_t kSmallStep = 16;
constexpr std::size_t kSmallMax = 1024;
constexpr std::size_t kSmallClasses = kSmallMax / kSmallStep;  // 1..1024
constexpr std::size_t kLargest = 64 << 10;
constexpr int kLargeClasses = 4 * 6;  // 1 KiB .. 64 KiB, four per doubling
constexpr std::size_t kClasses = kSmallClasses + kLargeClasses;
constexpr std::size_t kBudget = 256 << 10;  // bytes one thread keeps
constexpr uint16_t kMaxPerClass = 256;

constexpr std::size_t LargeSize(int i) {
  // i = 0 is the first class above 1 KiB: 1.25, 1.5, 1.75, 2 KiB, 2.5, ...
  const std::size_t base = kSmallMax << (i / 4);
  return base + (base / 4) * (i % 4 + 1);
}
static_assert(LargeSize(kLargeClasses - 1) == kLargest);

constexpr std::size_t ClassSize(std::size_t c) {
  return c < kSmallClasses ? (c + 1) * kSmallStep : LargeSize(static_cast<int>(c - kSmallClasses));
}

// The class that serves `n` bytes (n <= kLargest).
inline std::size_t ClassOf(std::size_t n) {
  if (n <= kSmallMax) return n == 0 ? 0 : (n - 1) / kSmallStep;
  std::size_t c = kSmallClasses;
  while (ClassSize(c) < n) ++c;
  return c;
}

// The largest class whose size fits in `usable` bytes: a block of the
// cache's own has its class's size and the allocator's few bytes more; one
// allocated elsewhere serves the class it covers. False for blocks too small
// or too large to keep (the allocator's own pages for large blocks among
// them).
inline bool ClassFitting(std::size_t usable, std::size_t& c) {
  if (usable < kSmallStep || usable >= kLargest + kSmallStep) return false;
  if (usable <= kSmallMax) {
    c = usable / kSmallStep - 1;
    return true;
  }
  c = kClasses - 1;
  while (ClassSize(c) > usable) --c;
  return true;
}

struct Block {
  Block* next;
};

// Constant-initialised: no guard on the way in, nothing run at thread exit.
struct Cache {
  bool on = false;
  std::size_t bytes = 0;
  Block* head[kClasses] = {};
  uint16_t count[kClasses] = {};
};
constinit thread_local Cache tCache;

}  // namespace

void* Allocate(std::size_t n) {
  Cache& t = tCache;
  if (t.on && n <= kLargest) {
    const std::size_t c = ClassOf(n);
    if (Block* b = t.head[c]) {
      t.head[c] = b->next;
      --t.count[c];
      t.bytes -= ClassSize(c);
      return b;
    }
    n = ClassSize(c);
  }
  for (;;) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

namespace {

// Keeps `p` in class `c` when the cache has room; false otherwise.
inline bool Keep(Cache& t, void* p, std::size_t c) {
  const std::size_t size = ClassSize(c);
  if (t.count[c] >= kMaxPerClass || t.bytes + size > kBudget) return false;
  Block* b = static_cast<Block*>(p);
  b->next = t.head[c];
  t.head[c] = b;
  ++t.count[c];
  t.bytes += size;
  return true;
}

}  // namespace

void Free(void* p) {
  if (!p) return;
  Cache& t = tCache;
  std::size_t c;
  if (t.on && ClassFitting(malloc_usable_size(p), c) && Keep(t, p, c)) return;
  std::free(p);
}

void CacheThisThread() { tCache.on = true; }

void ReleaseThisThread() {
  Cache& t = tCache;
  t.on = false;
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (Block* b = t.head[c]) {
      t.head[c] = b->next;
      std::free(b);
    }
    t.count[c] = 0;
  }
  t.bytes = 0;
}

std::size_t CachedBytes() { return tCache.bytes; }

}  // namespace veltrane::alloc
