#include "platform/fmt/fmt.h"

#include <gtest/gtest.h>

namespace veltrane::fmt {
namespace {

TEST(FmtTest, Verbs) {
  std::vector<std::string> list{"a", "b"};
  std::map<int, std::string> table{{2, "gpu"}, {1, "compute"}};
  EXPECT_EQ(Sprintf("%s=%d", "x", 42), "x=42");
  EXPECT_EQ(Sprintf("%v %v", list, table), "[a b] map[1:compute 2:gpu]");
  EXPECT_EQ(Sprintf("%q", std::string("a\"b\n")), "\"a\\\"b\\n\"");
  EXPECT_EQ(Sprintf("%05d|%-4s|%4s|%x|%X|%#x", 42, "ab", "ab", 255, 255, 255), "00042|ab  |  ab|ff|FF|0xff");
  EXPECT_EQ(Sprintf("%.2f %v %v %v", 3.14159, 1.0, 1000000.0, 0.5), "3.14 1 1e+06 0.5");
  EXPECT_EQ(Sprintf("%v %t", true, false), "true false");
  EXPECT_EQ(Sprintf("%v", Error("boom")), "boom");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // %+v asks for field names; numbers keep their plain form, %+d signs them.
  EXPECT_EQ(Sprintf("%+v %+v %+d", 17, 2.5, 17), "17 2.5 +17");
  EXPECT_EQ(Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)");
  EXPECT_EQ(Sprint("a", 1, true), "a 1 true");
}

}  // namespace
}  // namespace veltrane::fmt
