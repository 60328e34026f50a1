#include "libs/netx/interfaces.h"

#include <sched.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace veltrane::netx {
namespace {

// A link of our own: a dummy where the kernel has the driver, else a bridge
// (a standalone link too).
std::string AddLink(const std::string& name) {
  return "{ ip link add " + name + " type dummy 2>/dev/null || ip link add " + name + " type bridge; }";
}

// Runs `body` on a thread of its own inside a fresh network namespace, so the
// dummy interfaces it makes vanish with the thread. Returns false when the
// namespace cannot be made (not root).
template <typename F>
bool InOwnNetworkNamespace(F body) {
  bool ok = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    ok = true;
    body();
  });
  t.join();
  return ok;
}

std::shared_ptr<Interface> Find(const Interfaces& list, const std::string& name) {
  for (const auto& i : list)
    if (i->Name == name) return i;
  return nullptr;
}

TEST(NewInterfaces, ListsDummyInterfacesOfOwnNamespace) {
  Interfaces all, filtered, broken;
  int rc = 0;
  bool made = InOwnNetworkNamespace([&] {
    rc = std::system(
        ("ip link set lo up && " +
        AddLink("eth5") + " && ip link set eth5 address 02:00:00:00:00:05 && "
        "ip addr add 10.1.0.1/24 dev eth5 && ip addr add 10.2.0.1/16 dev eth5 && "
        "ip addr add fd00::5/64 dev eth5 nodad && " +
        AddLink("dum0") + " && ip link set dum0 address 02:00:00:00:00:a0").c_str());
    if (rc != 0) return;
    all = NewInterfaces("");
    filtered = NewInterfaces("^eth");
    broken = NewInterfaces("(");
  });
  if (!made) GTEST_SKIP() << "cannot make a network namespace";
  ASSERT_EQ(rc, 0);

  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->Name, "lo");
  EXPECT_EQ(all[0]->MacAddress, "");
  EXPECT_EQ(all[0]->IPv4Address, "127.0.0.1/8");
  EXPECT_EQ(all[0]->IPv6Address, "::1/128");

  auto eth = Find(all, "eth5");
  ASSERT_NE(eth, nullptr);
  EXPECT_EQ(eth->MacAddress, "02:00:00:00:00:05");
  EXPECT_EQ(eth->IPAddresses,
            (std::vector<std::string>{"10.1.0.1/24", "10.2.0.1/16", "fd00::5/64"}));
  EXPECT_EQ(eth->IPv4Address, "10.2.0.1/16");
  EXPECT_EQ(eth->IPv6Address, "fd00::5/64");

  auto dum = Find(all, "dum0");
  ASSERT_NE(dum, nullptr);
  EXPECT_EQ(dum->MacAddress, "02:00:00:00:00:a0");
  EXPECT_TRUE(dum->IPAddresses.empty());

  EXPECT_EQ(json::Marshal(*eth),
            R"({"Name":"eth5","IPv4Address":"10.2.0.1/16","IPv6Address":"fd00::5/64",)"
            R"("IPAddresses":["10.1.0.1/24","10.2.0.1/16","fd00::5/64"]})");

  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0]->Name, "eth5");
  EXPECT_TRUE(broken.empty());
}

}  // namespace
}  // namespace veltrane::netx
