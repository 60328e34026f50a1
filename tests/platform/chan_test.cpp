/*
 * Exercises queues that pass items between threads, and the select that waits on several of them.
 * Capacity decides whether a post completes at once or waits for a taker; the tests follow waiting
 * posts through the ticket Offer returns.
 */
#include "platform/chan/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace veltrane::chan {
namespace {

using namespace std::chrono_literals;

TEST(Queue, BufferedPostsWaitOnlyWhenFull) {
  Queue<int> q(2);
  // Offer returns 0 when the item was accepted at once, otherwise a nonzero ticket for Taken and
  // Withdraw.
  EXPECT_EQ(q.Offer(1), 0u);
  EXPECT_EQ(q.Offer(2), 0u);
  auto t = q.Offer(3);  // full: the post waits
  ASSERT_NE(t, 0u);
  EXPECT_FALSE(q.Taken(t));
  EXPECT_EQ(q.TryTake(), 1);
  EXPECT_TRUE(q.Taken(t));  // moved into the room just made
  EXPECT_EQ(q.TryTake(), 2);
  EXPECT_EQ(q.TryTake(), 3);
  EXPECT_FALSE(q.TryTake().has_value());
}

TEST(Queue, HandOverCompletesOnlyWhenTakenAndCanBeWithdrawn) {
  Queue<std::string> q(0);
  auto t = q.Offer("a");
  ASSERT_NE(t, 0u);
  EXPECT_FALSE(q.Taken(t));
  EXPECT_TRUE(q.Withdraw(t));
  EXPECT_FALSE(q.TryTake().has_value());

  auto t2 = q.Offer("b");
  EXPECT_EQ(q.TryTake(), "b");
  EXPECT_TRUE(q.Taken(t2));
  EXPECT_FALSE(q.Withdraw(t2));

  // A blocking Put returns once another thread took the item.
  std::atomic<bool> returned{false};
  std::thread poster([&] {
    q.Put("c");
    returned = true;
  });
  EXPECT_EQ(q.Take(), "c");
  // Joined before the check, since Take can return before the poster has stored the flag.
  poster.join();
  EXPECT_TRUE(returned);
}

TEST(Select, ServesWhicheverQueueGetsAnItemAndTimesOut) {
  Queue<int> ints(1);
  Queue<std::string> texts(1);
  std::string got;
  std::thread poster([&] { texts.Put("late"); });
  auto i = Select(On(ints, [&](int) { got = "int"; }), On(texts, [&](std::string s) { got = s; }));
  poster.join();
  // The index counts the On cases from 0 in argument order, so 1 is texts.
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(got, "late");

  EXPECT_FALSE(SelectFor(20ms, On(ints, [](int) {}), On(texts, [](std::string) {})).has_value());
  ints.Put(7);
  int v = 0;
  EXPECT_EQ(SelectFor(20ms, On(ints, [&](int x) { v = x; })), 0u);
  EXPECT_EQ(v, 7);
}

}  // namespace
}  // namespace veltrane::chan
