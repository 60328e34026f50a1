#include "platform/alloc/threadcache.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace veltrane::alloc {

namespace {

// Size classes in the sizes the allocator's own chunks have room for: its
// chunks grow in steps of 16 bytes and carry one word of their own, so a
// request of n bytes gets 16k + 8 usable bytes (24 at least). The small
// classes are every one of those up to 1,032 bytes: a block of a class is
// exactly what the allocator hands out for any request of that class. Above
// them, four classes per power of two up to 64 KiB (each again 8 past a
// multiple of 16).
//
// A miss asks the allocator for what was asked, never more, so the cache
// costs no memory beyond the allocator's own. A freed block joins the
// largest class its usable size covers; a large request that finds its own
// class empty takes the first block of the class below when that block
// happens to be big enough (the blocks of one request size land there).
constexpr std::size_t kSmallStep = 16;
constexpr std::size_t kSmallest = 24;
constexpr std::size_t kSmallClasses = 64;  // 24, 40, ..., 1032
constexpr std::size_t kSmallMax = kSmallest + (kSmallClasses - 1) * kSmallStep;
constexpr int kLargeClasses = 4 * 6;  // to 64 KiB, four per doubling
constexpr std::size_t kClasses = kSmallClasses + kLargeClasses;
constexpr std::size_t kBudget = 256 << 10;  // bytes one thread keeps
constexpr uint16_t kMaxPerClass = 256;

constexpr std::size_t LargeSize(int i) {
  // i = 0 is the first class above the small ones: 1.25, 1.5, 1.75, 2 KiB,
  // 2.5, ... each with the allocator's 8 bytes.
  const std::size_t base = std::size_t{1024} << (i / 4);
  return base + (base / 4) * std::size_t(i % 4 + 1) + 8;
}
constexpr std::size_t kLargest = LargeSize(kLargeClasses - 1);
static_assert(kSmallMax == 1032 && kLargest == (64 << 10) + 8);

constexpr std::size_t ClassSize(std::size_t c) {
  return c < kSmallClasses ? kSmallest + c * kSmallStep : LargeSize(static_cast<int>(c - kSmallClasses));
}

// The smallest class whose size holds `n` bytes (n <= kLargest).
inline std::size_t ClassOf(std::size_t n) {
  if (n <= kSmallMax) return n <= kSmallest ? 0 : (n - kSmallest + kSmallStep - 1) / kSmallStep;
  std::size_t c = kSmallClasses;
  while (ClassSize(c) < n) ++c;
  return c;
}

// The largest class whose size fits in `usable` bytes. False for blocks too
// large to keep (the allocator's own pages for large blocks among them).
inline bool ClassFitting(std::size_t usable, std::size_t& c) {
  if (usable < kSmallest || usable >= kLargest + kSmallStep) return false;
  if (usable <= kSmallMax) {
    c = (usable - kSmallest) / kSmallStep;
    return true;
  }
  c = kClasses - 1;
  while (ClassSize(c) > usable) --c;
  return true;
}

struct Block {
  Block* next;
};

// Constant-initialised: no guard on the way in, nothing run at thread exit
// (CacheScope gives the blocks back).
struct Cache {
  bool on = false;
  std::size_t bytes = 0;
  Block* head[kClasses] = {};
  uint16_t count[kClasses] = {};
};
constinit thread_local Cache tCache;

inline void* Pop(Cache& t, std::size_t c) {
  Block* b = t.head[c];
  t.head[c] = b->next;
  --t.count[c];
  t.bytes -= ClassSize(c);
  return b;
}

}  // namespace

void* Allocate(std::size_t n) {
  Cache& t = tCache;
  if (t.on && n <= kLargest) {
    const std::size_t c = ClassOf(n);
    if (t.head[c]) return Pop(t, c);
    // Blocks of n bytes freed before sit one class down when n is no class
    // size (large classes only: a small block's size is its class's).
    if (c >= kSmallClasses && t.head[c - 1] && malloc_usable_size(t.head[c - 1]) >= n) return Pop(t, c - 1);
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

CacheScope::CacheScope() { CacheThisThread(); }
CacheScope::~CacheScope() { ReleaseThisThread(); }

}  // namespace veltrane::alloc
