#include "platform/dynlib/dynlib.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

namespace veltrane::dynlib {
namespace {

// The first calls may come from several request threads at once: the
// library is opened once and every caller gets the same function.
TEST(DynLib, ConcurrentFirstCallsShareOneOpening) {
  Library lib("libz.so.1");
  void* got[8] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&lib, &got, i] { got[i] = lib.Symbol("zlibVersion"); });
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (void* p : got) EXPECT_EQ(p, got[0]);
  EXPECT_EQ(std::string(reinterpret_cast<const char* (*)()>(got[0])()), zlibVersion());
}

TEST(DynLibDeathTest, MissingLibraryOrSymbolEndsTheProcessWithItsName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Library("libveltrane-none.so.7").Symbol("f"), "cannot load library libveltrane-none.so.7");
  EXPECT_DEATH(Library("libz.so.1").Symbol("no_such_function"), "cannot load symbol no_such_function");
}

}  // namespace
}  // namespace veltrane::dynlib
