#include "libs/osx/kernelfiles.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::osx {
namespace {

// The kernel's routing tables as `ip route` reads them: the first default
// route of the interface, none for a route without a gateway, another
// interface's (even one whose name holds this one's) or a rejected route.
TEST(DefaultGateway, FromTheKernelsTables) {
  const std::string v4 =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "vx10\t00000000\tFE0A0A0A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "vx1\t0000010A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "vx1\t00000000\tFE00010A\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
      "vx1\t00000000\tFD00010A\t0003\t0\t0\t300\t00000000\t0\t0\t0\n"
      "vx2\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";
  const std::string v6 =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fd0000100000000000000000000000fe "
      "00000400 00000001 00000000 00000003     vx10\n"
      "fd000010000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "00000100 00000001 00000000 00000001     vx10\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "ffffffff 00000001 00000000 00200200       lo\n";
  struct Case {
    const std::string* table;
    const char* iface;
    bool v6;
    const char* want;
  } cases[] = {
      {&v4, "vx1", false, "10.1.0.254"}, {&v4, "vx10", false, "10.10.10.254"}, {&v4, "vx2", false, ""},
      {&v4, "vx", false, ""},            {&v6, "vx10", true, "fd00:10::fe"},     {&v6, "lo", true, ""},
      {&v6, "vx1", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultGatewayFromTable(*c.table, c.iface, c.v6), c.want) << c.iface;
}

}  // namespace
}  // namespace veltrane::osx
