#include "system/ipdiscovery.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "global/devicetype.h"
#include "global/context.h"
#include "global/settings.h"

namespace veltrane::system {
namespace {

TEST(IPDiscoveryTest, AccessURLs) {
  EXPECT_EQ(AccessURLs({"10.1.2.3", "fd00::2", "::ffff:10.0.0.1", "localhost"}, 8080, 8443),
            "Veltrane API Resource Access URI(s) connection options:\n"
            "    http://10.1.2.3:8080/Query/\n"
            "    https://10.1.2.3:8443/Query/\n"
            "    http://[fd00::2]:8080/Query/\n"
            "    https://[fd00::2]:8443/Query/\n"
            "    http://::ffff:10.0.0.1:8080/Query/\n"
            "    https://::ffff:10.0.0.1:8443/Query/\n"
            "    http://[localhost]:8080/Query/\n"
            "    https://[localhost]:8443/Query/\n");
  // HTTP off; no address: the heading alone.
  EXPECT_EQ(AccessURLs({"10.1.2.3"}, std::nullopt, 0),
            "Veltrane API Resource Access URI(s) connection options:\n    https://10.1.2.3:0/Query/\n");
  EXPECT_EQ(AccessURLs({}, 80, 443), "Veltrane API Resource Access URI(s) connection options:\n");
}

TEST(IPDiscoveryTest, HiddenAddressesPerDeviceType) {
  const auto saved = global::DeviceType;
  const std::vector<std::string> all = {"127.0.0.1", "::1", "::", "fe80::1", " FE80::2 ", "169.254.0.7",
                                        "169.254.5.5", "10.0.0.1", "fd00::2"};
  global::DeviceType = global::DeviceTIRNN;
  auto kept = all;
  auto removed = platformHostIPsFilter(kept);
  EXPECT_EQ(kept, (std::vector<std::string>{"169.254.5.5", "10.0.0.1", "fd00::2"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"127.0.0.1", "::1", "::", "fe80::1", " FE80::2 ", "169.254.0.7"}));

  for (auto type : {global::DeviceNetworkN, global::DeviceMemoryN}) {
    global::DeviceType = type;
    kept = all;
    EXPECT_TRUE(platformHostIPsFilter(kept).empty());
    EXPECT_EQ(kept, all);
  }
  global::DeviceType = saved;
}

std::vector<std::string> HostIPs() {
  std::shared_lock lock(global::Ctx().settings.lock);
  return global::Ctx().settings.hostIPs;
}

// The interfaces are read again after an address change and only then: in a
// network namespace of its own (a thread's), a planted list stands until an
// address is added.
TEST(IPDiscoveryTest, RereadsOnlyAfterAnAddressChange) {
  bool isolated = false;
  std::vector<std::string> first, planted, after;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    ResetForTest();
    IPDiscovery();
    first = HostIPs();
    {
      std::unique_lock lock(global::Ctx().settings.lock);
      global::Ctx().settings.hostIPs = {"planted"};
    }
    IPDiscovery();
    planted = HostIPs();
    if (std::system("ip link set lo up && ip addr add 192.0.2.77/32 dev lo") != 0) return;
    IPDiscovery();
    after = HostIPs();
    ResetForTest();
  }).join();
  if (!isolated) GTEST_SKIP() << "no network namespace";
  EXPECT_EQ(std::count(first.begin(), first.end(), "192.0.2.77"), 0);
  EXPECT_EQ(planted, std::vector<std::string>{"planted"});
  EXPECT_EQ(std::count(after.begin(), after.end(), "192.0.2.77"), 1) << ::testing::PrintToString(after);
}

}  // namespace
}  // namespace veltrane::system
