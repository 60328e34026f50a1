#include "platform/sync/sharedread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>


namespace veltrane::sync {
namespace {

using namespace std::chrono_literals;

// Sixteen callers at once: one read, every caller its value.
TEST(SharedRead, ConcurrentCallersShareOneRead) {
  SharedRead<int> reads{0ms};
  std::atomic<int> runs{0};
  std::vector<std::thread> callers;
  std::vector<int> seen(16, 0);
  for (int i = 0; i < 16; ++i)
    callers.emplace_back([&, i] {
      seen[i] = *reads.Get("eth0", [&] {
        ++runs;
        std::this_thread::sleep_for(200ms);
        return 42;
      });
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (int v : seen) EXPECT_EQ(v, 42);
  // Without reuse the next call reads again.
  EXPECT_EQ(*reads.Get("eth0", [&] { return ++runs; }), 2);
}

TEST(SharedRead, ReuseDropAndFailures) {
  SharedRead<int> reads{60s};
  int runs = 0;
  auto read = [&] { return ++runs; };
  EXPECT_EQ(*reads.Get("a", read), 1);
  EXPECT_EQ(*reads.Get("a", read), 1);  // reused
  EXPECT_EQ(*reads.Get("b", read), 2);  // keys apart
  reads.Drop("a");
  EXPECT_EQ(*reads.Get("a", read), 3);
  EXPECT_EQ(*reads.Get("b", read), 2);
  reads.DropAll();
  EXPECT_EQ(*reads.Get("b", read), 4);
  // A failed read answers with its exception and is not kept.
  EXPECT_THROW(reads.Get("c", []() -> int { throw std::runtime_error("gone"); }), std::runtime_error);
  EXPECT_EQ(*reads.Get("c", read), 5);

  SharedRead<int> brief{50ms};
  EXPECT_EQ(*brief.Get("x", read), 6);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(*brief.Get("x", read), 7);

  SharedRead<int> kept{SharedRead<int>::kKeep};
  EXPECT_EQ(*kept.Get("x", read), 8);
  EXPECT_EQ(*kept.Get("x", read), 8);
}

}  // namespace
}  // namespace veltrane::sync
