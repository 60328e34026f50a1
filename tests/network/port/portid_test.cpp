/*
 * Runs a table of MAC and IP addresses through MakeID and compares both the ID and the error
 * message it returns.
 */
#include "network/port/portid.h"

#include <gtest/gtest.h>

namespace veltrane::network::port {
namespace {

TEST(PortID, KindOfAddress) {
  struct {
    std::string mac, address, id, err;
  } cases[] = {
      {"00:50:56:aa:bb:01", "10.0.0.7", "00_50_56_aa_bb_01_inet", ""},
      {"00:50:56:aa:bb:01", "FE80::1", "00_50_56_aa_bb_01_inet6ll", ""},
      {"00:50:56:aa:bb:01", "2001:db8::1", "00_50_56_aa_bb_01_inet6", ""},
      {"00:50:56:aa:bb:01", "10.0.0.256", "00_50_56_aa_bb_01_inet6", ""},  // not an IPv4 address
      {"", "10.0.0.7", "", "MakeID no MAC address, skipping port "},
      {"00:50:56:aa:bb:01", "", "", "IP address is empty, skipping this entry for ports"},
  };
  for (const auto& c : cases) {
    // An address that is neither IPv4 nor link-local ends as inet6. Both halves are compared each
    // time: a refusal has an empty ID, a success an empty message.
    auto [id, err] = MakeID(c.mac, c.address);
    EXPECT_EQ(id, c.id) << c.mac << " " << c.address;
    EXPECT_EQ(err.Message(), c.err) << c.mac << " " << c.address;
  }
}

}  // namespace
}  // namespace veltrane::network::port
