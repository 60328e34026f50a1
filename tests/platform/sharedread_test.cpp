#include "platform/sync/sharedread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>


namespace veltrane::sync {
namespace {

using namespace std::chrono_literals;

// The callers that joined a read under way (SetJoinHook).
std::atomic<int> joined{0};
void CountJoin() { ++joined; }

// Sixteen callers at once: one read, every caller its value. The read is
// held open until the other fifteen have joined it (a minute at most: a
// caller that did not join runs a read of its own and waits as well).
TEST(SharedRead, ConcurrentCallersShareOneRead) {
  SharedRead<int> reads{0ms};
  std::atomic<int> runs{0};
  joined = 0;
  SetJoinHook(CountJoin);
  std::vector<std::thread> callers;
  std::vector<int> seen(16, 0);
  for (int i = 0; i < 16; ++i)
    callers.emplace_back([&, i] {
      seen[i] = *reads.Get("eth0", [&] {
        ++runs;
        for (int w = 0; w < 6000 && joined.load() < 15; ++w) std::this_thread::sleep_for(10ms);
        return 42;
      });
    });
  for (auto& t : callers) t.join();
  SetJoinHook(nullptr);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(joined.load(), 15);
  for (int v : seen) EXPECT_EQ(v, 42);
  // Without reuse the next call reads again.
  EXPECT_EQ(*reads.Get("eth0", [&] { return ++runs; }), 2);
}

std::chrono::steady_clock::time_point testNow;
std::chrono::steady_clock::time_point TestNow() { return testNow; }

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

  // The reuse time goes by the clock a test sets.
  SetReuseClock(TestNow);
  testNow = std::chrono::steady_clock::time_point(1h);
  SharedRead<int> brief{50ms};
  EXPECT_EQ(*brief.Get("x", read), 6);
  testNow += 49ms;
  EXPECT_EQ(*brief.Get("x", read), 6);
  testNow += 1ms;
  EXPECT_EQ(*brief.Get("x", read), 7);
  SetReuseClock(nullptr);

  SharedRead<int> kept{SharedRead<int>::kKeep};
  EXPECT_EQ(*kept.Get("x", read), 8);
  EXPECT_EQ(*kept.Get("x", read), 8);
}

}  // namespace
}  // namespace veltrane::sync
