/*
 * Checks the address helpers: recognising IPv4 text, parsing and printing addresses, stepping to
 * the next one, listing a CIDR block and deriving its netmask. Parsing fills an IP, which String
 * turns back into text, so most expectations compare readable addresses. Results come back through
 * output parameters, while a returned Error that tests false means success. The tables cover both
 * address families and the edges of the prefix length.
 */
#include "libs/netx/httpx/address.h"

#include <gtest/gtest.h>

namespace veltrane::netx::httpx {
namespace {

TEST(IsIPv4Address, Cases) {
  const struct {
    const char* addr;
    bool want;
  } cases[] = {
      {"192.168.1.5", true},     {"192.168.1.5/24", true}, {"192.168.1.5/33", false},
      {"fe80::1/64", false},     {"host", false},          {"1.2.3.4/24/1", false},
      {"x1.2.3.4", false},       {"a 1.2.3.4 b", true},    {"10.0.0.01", true},
      {"256.1.1.1", false},      {"1.2.3.4/0", true},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIPv4Address(c.addr), c.want) << c.addr;
}

std::vector<std::string> Texts(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

TEST(IPRange, ListsEveryAddressOfTheBlock) {
  std::vector<IP> ips;
  // The given address need not start the block: /30 clears the low two bits, so 7 becomes 4 and
  // the list runs from 4 to 7, first and last addresses included. The same vector serves each
  // call, and the exact comparisons show that old results are replaced.
  ASSERT_FALSE(IPRange("192.168.1.7/30", ips));
  EXPECT_EQ(Texts(ips), (std::vector<std::string>{"192.168.1.4", "192.168.1.5", "192.168.1.6",
                                                  "192.168.1.7"}));
  ASSERT_FALSE(IPRange("192.168.1.7/32", ips));
  EXPECT_EQ(Texts(ips), std::vector<std::string>{"192.168.1.7"});
  ASSERT_FALSE(IPRange("fd00::ff/126", ips));
  EXPECT_EQ(Texts(ips), (std::vector<std::string>{"fd00::fc", "fd00::fd", "fd00::fe", "fd00::ff"}));
  EXPECT_EQ(ips[0].len, 16);

  // Carries across bytes; a /24 is the common discovery block.
  ASSERT_FALSE(IPRange("10.0.0.9/23", ips));
  // A /23 leaves 9 host bits, so 512 addresses. Entry 256 is the first whose third byte is 1.
  ASSERT_EQ(ips.size(), 512u);
  EXPECT_EQ(ips[255].String(), "10.0.0.255");
  EXPECT_EQ(ips[256].String(), "10.0.1.0");
  EXPECT_EQ(ips.back().String(), "10.0.1.255");
}

TEST(IPRange, BoundedAndStrict) {
  std::vector<IP> ips;
  ASSERT_FALSE(IPRange("172.16.0.0/16", ips));
  EXPECT_EQ(ips.size(), MaxIPRangeAddresses);
  ASSERT_FALSE(IPRange("fd00::/112", ips));
  EXPECT_EQ(ips.size(), MaxIPRangeAddresses);
  EXPECT_EQ(ips.back().String(), "fd00::ffff");

  for (const char* bad : {"10.0.0.0/8", "0.0.0.0/0", "10.0.0.0/15", "fd00::/64", "::/0"}) {
    Error err = IPRange(bad, ips);
    EXPECT_TRUE(err) << bad;
    // The vector still holds the /112 list when the loop starts, so this shows that a refusal
    // empties it.
    EXPECT_TRUE(ips.empty()) << bad;
  }
  for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "10.0.0.1/-1", "10.0.0/24", "host/24",
                          "fd00::/129", "10.0.0.1/ 24"}) {
    Error err = IPRange(bad, ips);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), std::string("invalid CIDR address: ") + bad);
  }
}

// The longest run of zero groups is shortened, so 1:0:0:2:0:0:0:3 gives up its run of three and
// keeps the run of two. A single zero group stays written out.
TEST(IP, TextForm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},         {"::", "::"},
      {"::1", "::1"},                   {"0:0:0:0:0:0:1:0", "::1:0"},
      {"FE80:0:0:0:1:0:0:2", "fe80::1:0:0:2"}, {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
  };
  for (const auto& c : cases) {
    IP ip;
    ASSERT_TRUE(ParseIP(c.in, ip)) << c.in;
    EXPECT_EQ(ip.String(), c.out) << c.in;
  }
  IP ip;
  for (const char* bad : {"", "1.2.3", "01.2.3.4", "host", "1::2::3"}) EXPECT_FALSE(ParseIP(bad, ip)) << bad;
}

TEST(IPIncrement, WrapsAroundAtTheTop) {
  IP ip;
  ASSERT_TRUE(ParseIP("255.255.255.255", ip));
  IPIncrement(ip);
  EXPECT_EQ(ip.String(), "0.0.0.0");
  // Here the carry moves into the next 16-bit group; only an address with all bits set wraps to
  // zero.
  ASSERT_TRUE(ParseIP("::ffff", ip));
  IPIncrement(ip);
  EXPECT_EQ(ip.String(), "::1:0");
}

// IPv4 masks are written per byte and IPv6 masks per 16-bit group, in decimal and in hex. A /26
// leaves two bits set in the last byte, 192 or C0; a /127 clears just the lowest bit, giving 65534
// or FFFE.
TEST(NetmaskFromCidr, Cases) {
  const struct {
    const char* in;
    const char* dec;
    const char* hex;
    const char* err;
  } cases[] = {
      {"10.1.2.3/24", "255.255.255.0", "FF.FF.FF.00", ""},
      {"10.1.2.3/26", "255.255.255.192", "FF.FF.FF.C0", ""},
      {"10.1.2.3/0", "0.0.0.0", "00.00.00.00", ""},
      {"10.1.2.3/32", "255.255.255.255", "FF.FF.FF.FF", ""},
      {"fe80::1/64", "65535:65535:65535:65535:0:0:0:0",
       "FFFF:FFFF:FFFF:FFFF:0000:0000:0000:0000", ""},
      {"fe80::1/127", "65535:65535:65535:65535:65535:65535:65535:65534",
       "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFE", ""},
      {"10.1.2.3", "", "", "Input IP did not contain CIDR, IP:10.1.2.3"},
      {"10.1.2.3/x", "", "", "CIDR could not be converted to integer, CIDR:x"},
      {"10.1.2.3/-1", "", "", "CIDR could not be converted to integer, CIDR:-1"},
      {"abc/8", "", "", "Input IP does not appear to be either IPv4 or IPv6, IP:abc/8"},
      {"10.1.2.3/33", "", "", "CIDR is longer than the address, CIDR:33"},
      {"fe80::1/129", "", "", "CIDR is longer than the address, CIDR:129"},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that the error cases prove both outputs are emptied, not merely left
    // alone.
    std::string dec = "junk", hex = "junk";
    Error err = NetmaskFromCidr(c.in, dec, hex);
    EXPECT_EQ(err.Message(), c.err) << c.in;
    EXPECT_EQ(dec, c.dec) << c.in;
    EXPECT_EQ(hex, c.hex) << c.in;
  }
}

}  // namespace
}  // namespace veltrane::netx::httpx
