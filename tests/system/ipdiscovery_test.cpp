#include "system/ipdiscovery.h"

#include <gtest/gtest.h>

#include "global/devicetype.h"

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

TEST(IPDiscoveryTest, FindIPFilters) {
  std::vector<std::string> out;
  ASSERT_FALSE(FindIP(R"(^127\.0\.0\.1$)", "^lo$", out));
  EXPECT_EQ(out, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(FindIP("^192\\.0\\.2\\.250$", "^lo$", out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace veltrane::system
