// The host listings of ports and adapters, on interfaces the test makes in
// network namespaces of its own.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "global/devicetype.h"
#include "global/context.h"
#include "global/settings.h"
#include "libs/netx/httpx/etag.h"
#include "libs/netx/networkd/networkd.h"
#include "libs/osx/netif.h"
#include "libs/schema/document.h"
#include "network/adapter/adapter.h"
#include "network/port/internal.h"
#include "network/port/port.h"
#include "support/faketools.h"
#include "support/namespaces.h"
#include "support/tempdir.h"

namespace veltrane::network {
namespace {

using Json = nlohmann::json;
using testing::Sh;

struct DeviceTypeScope {
  explicit DeviceTypeScope(global::DeviceTypeN t) : saved(global::DeviceType) { global::DeviceType = t; }
  ~DeviceTypeScope() { global::DeviceType = saved; }
  global::DeviceTypeN saved;
};

}  // namespace

// Interfaces (veth pairs, the peers down and without addresses): d0 with two IPv4 addresses, a link-local and a global IPv6
// address; d1 with an IPv4 link-local address; d2 without addresses.
void MakeInterfaces() {
  ASSERT_EQ(Sh("ip link set lo up && "
               "ip link add d0 address 02:00:00:00:00:01 type veth peer name p0 && ip link set d0 addrgenmode none && "
               "ip link set d0 up && ip addr add 10.0.0.5/24 dev d0 && ip addr add 10.0.0.6/24 dev d0 && "
               "ip -6 addr add fe80::1/64 dev d0 nodad && ip -6 addr add 2001:db8::5/64 dev d0 nodad && "
               "ip route add default via 10.0.0.1 dev d0 && "
               "ip link add d1 address 02:00:00:00:00:02 type veth peer name p1 && ip link set d1 addrgenmode none && "
               "ip link set d1 up && ip addr add 169.254.10.1/16 dev d1 && "
               "ip link add d2 address 02:00:00:00:00:03 type veth peer name p2 && ip link set d2 addrgenmode none"),
            0);
}

namespace {

class HostListing : public ::testing::Test {
 protected:
  void SetUp() override {
    // No DHCP anywhere: every address not link-local is static.
    std::ofstream(dir_ / "interfaces") << "auto d0\niface d0 inet static\n";
    saved_ = osx::NetworkInterfacesFilePath;
    osx::NetworkInterfacesFilePath = dir_ / "interfaces";
  }
  void TearDown() override { osx::NetworkInterfacesFilePath = saved_; }
  testing::TempDir dir_;
  std::string saved_;
};

using HostListingBlade = HostListing;

TEST_F(HostListing, PortsPerAddressKind) {
  DeviceTypeScope type(global::DeviceMemoryN);
  Json doc;
  port::ConfigNetworkInputs cfg;
  bool made = testing::InOwnNamespaces(CLONE_NEWNET | CLONE_NEWNS, [&] {
    MakeInterfaces();
    http::Request r = http::Request::Make("GET", "/Memory/Devices/m1/Ports/");
    r.host = "10.0.0.9:8080";
    port::PortsPtr ps = port::NewPorts(r, ".*", ".*", false);
    ASSERT_TRUE(ps);
    cfg = ps->config;
    doc = Json::parse(port::toJSON(ps, r, ""));
  });
  if (!made) GTEST_SKIP() << "cannot make namespaces";
  ASSERT_TRUE(doc.contains("Members")) << doc.dump();
  std::map<std::string, Json> byID;
  for (const auto& m : doc["Members"]) byID[m["ID"]] = m;
  // One port per address kind: the first IPv4 address wins; loopback,
  // the address-less interface and d2 give none.
  ASSERT_EQ(byID.size(), 4u) << doc.dump(1);
  const Json& v4 = byID["02_00_00_00_00_01_d0_inet"];
  EXPECT_EQ(v4["IPv4Address"], "10.0.0.5/24");
  EXPECT_EQ(v4["IPv4Gateway"], "10.0.0.1");
  EXPECT_EQ(v4["AddressOrigin"]["ID"], 3);
  EXPECT_EQ(v4["NetworkType"]["ID"], 8);
  EXPECT_EQ(v4["MACAddress"], "02:00:00:00:00:01");
  EXPECT_EQ(v4["MTUBytes"], 1500);
  EXPECT_EQ(v4["LinkStatus"], false);  // its peer is down
  EXPECT_EQ(v4["CablePresent"], false);
  EXPECT_EQ(v4["Status"]["State"]["ID"], 16);
  EXPECT_EQ(v4["Associations"]["Adapters"], Json::array({"d0"}));
  EXPECT_EQ(v4["Associations"]["Ports"], Json::array({"02_00_00_00_00_01_d0_inet"}));
  EXPECT_EQ(v4["Adapters"], "http://10.0.0.9:8080/Memory/Devices/m1/Adapters/?Ports=02_00_00_00_00_01_d0_inet");
  EXPECT_EQ(byID["02_00_00_00_00_01_d0_inet6ll"]["AddressOrigin"]["ID"], 10);
  EXPECT_EQ(byID["02_00_00_00_00_01_d0_inet6"]["AddressOrigin"]["ID"], 3);
  EXPECT_EQ(byID["02_00_00_00_00_01_d0_inet6"]["NetworkType"]["ID"], 9);
  const Json& ll4 = byID["02_00_00_00_00_02_d1_inet"];
  EXPECT_EQ(ll4["AddressOrigin"]["ID"], 6);
  EXPECT_EQ(ll4["NetworkType"]["ID"], 8);
  // The current configuration: the static addresses, not the link-local ones.
  EXPECT_EQ(cfg.ipv4AO, "static");
  EXPECT_EQ(cfg.ipv4Address, "10.0.0.6");  // the later address of d0
  EXPECT_EQ(cfg.ipv4Netmask, "255.255.255.0");
  EXPECT_EQ(cfg.ipv6AO, "static6");
  EXPECT_EQ(cfg.ipv6Address, "2001:db8::5");
  EXPECT_EQ(cfg.ipv6CIDR, "64");
}

TEST_F(HostListing, FiltersOfTheDeviceTypes) {
  DeviceTypeScope type(global::DeviceSaranthStorageBladeN);
  std::vector<std::string> ids;
  bool made = testing::InOwnNamespaces(CLONE_NEWNET | CLONE_NEWNS, [&] {
    MakeInterfaces();
    ASSERT_EQ(Sh("ip link add eth0 address 02:00:00:00:00:04 type veth peer name p4 && ip link set eth0 addrgenmode none && "
                 "ip addr add 10.1.0.5/24 dev eth0 && ip -6 addr add 2001:db8::9/64 dev eth0 nodad"),
              0);
    // The storage blade's filters: "eth" interfaces, IPv4 addresses only.
    http::Request r = http::Request::Make("GET", "/Storage/Devices/b1/Ports/");
    port::PortsPtr ps =
        port::NewPorts(r, std::string(port::kStorageInterfaceFilter), port::kIPv4AddressFilter, false);
    for (const auto& p : ps->Members) ids.push_back(p->Base->ID.value_or(""));
  });
  if (!made) GTEST_SKIP() << "cannot make namespaces";
  EXPECT_EQ(ids, std::vector<std::string>{"02_00_00_00_00_04_eth0_inet"});
}

TEST_F(HostListing, Adapters) {
  DeviceTypeScope type(global::DeviceComputeN);
  Json doc, one;
  int missing = 0, below = 0, put = 0;
  std::string missingMsg;
  bool made = testing::InOwnNamespaces(CLONE_NEWNET | CLONE_NEWNS, [&] {
    MakeInterfaces();
    {
      std::unique_lock lock(global::Ctx().settings.lock);
      global::Ctx().settings.hostHiddenIPs = {"169.254.10.1"};
    }
    auto serve = [](const std::string& method, const std::string& target, http::ResponseWriter& w) {
      http::Request r = http::Request::Make(method, target);
      r.host = "10.0.0.9:8080";
      component::base::Call c(w, r, "admin");
      adapter::Handler(adapter::NewAdapters(r, "^d", false), c);
    };
    http::ResponseWriter all, single, none, sub, refused;
    serve("GET", "/Compute/Devices/c1/Adapters/", all);
    serve("GET", "/Compute/Devices/c1/Adapters/d0/", single);
    serve("GET", "/Compute/Devices/c1/Adapters/nosuch/", none);
    serve("GET", "/Compute/Devices/c1/Adapters/d0/x/", sub);
    serve("PUT", "/Compute/Devices/c1/Adapters/d0/", refused);
    doc = Json::parse(all.Body(), nullptr, false);
    one = Json::parse(single.Body(), nullptr, false);
    missing = none.Status();
    missingMsg = Json::parse(none.Body())["Response"]["Message"];
    below = sub.Status();
    put = refused.Status();
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().settings.hostHiddenIPs.clear();
  });
  if (!made) GTEST_SKIP() << "cannot make namespaces";
  std::vector<std::string> ids;
  for (const auto& m : doc["Members"]) ids.push_back(m["ID"]);
  // d1's address is hidden; lo does not match; d2 has no address but is listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"d0", "d2"})) << doc.dump();
  EXPECT_EQ(one["Associations"]["Adapters"], Json::array({"d0"}));
  EXPECT_EQ(one["Associations"]["Ports"].size(), 4u) << one.dump();
  EXPECT_EQ(one["Ports"], "http://10.0.0.9:8080/Compute/Devices/c1/Ports/?Adapters=d0");
  EXPECT_EQ(one["Status"]["State"]["ID"], 16);
  EXPECT_FALSE(doc["Members"][1].contains("Associations") && doc["Members"][1]["Associations"].contains("Ports"));
  EXPECT_TRUE(doc["Members"][1].contains("Ports"));
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(missingMsg, "Adapters is nil or Adapters has no instances.");
  EXPECT_EQ(below, 404);
  EXPECT_EQ(put, 405);
}

TEST_F(HostListing, AdaptersOfTheStorageBladeByAlias) {
  DeviceTypeScope type(global::DeviceSaranthStorageBladeN);
  testing::TempDir files;
  std::ofstream(files / "10-data1.network") << "[Match]\nName=d0\n\n[Network]\nDHCP=yes\n";
  const std::string saved = netx::networkd::NetworkdFileDirectory;
  netx::networkd::NetworkdFileDirectory = files.path().string();
  std::vector<std::string> ids;
  int put = 0;
  bool made = testing::InOwnNamespaces(CLONE_NEWNET | CLONE_NEWNS, [&] {
    MakeInterfaces();
    http::Request r = http::Request::Make("GET", "/Storage/Devices/b1/Adapters/");
    auto as = adapter::NewAdapters(r, "", false);
    for (const auto& a : as->Members) ids.push_back(a->Base->ID.value_or(""));
    // Accepted with a matching tag; nothing is applied.
    const std::string tag = netx::httpx::MakeEtag(adapter::toJSON(as, r, ""));
    http::Request p = http::Request::Make("PUT", "/Storage/Devices/b1/Adapters/", "{\"DSCP\": 24}");
    p.header.Set("If-Match", tag);
    http::ResponseWriter w;
    component::base::Call c(w, p, "admin");
    adapter::Handler(adapter::NewAdapters(p, "", false), c);
    put = w.Status();
  });
  netx::networkd::NetworkdFileDirectory = saved;
  if (!made) GTEST_SKIP() << "cannot make namespaces";
  EXPECT_EQ(ids, std::vector<std::string>{"data1"});
  EXPECT_EQ(put, global::CustomerFwVersion() == "3.0.0" ? 405 : 200);
}

}  // namespace
}  // namespace veltrane::network

namespace veltrane::network::port {
namespace {

using network::HostListingBlade;

// The storage blade: ports as its networkd files configure them, and the
// address changes written back into those files.
TEST_F(HostListingBlade, NetworkdFilesAndChanges) {
  DeviceTypeScope type(global::DeviceSaranthStorageBladeN);
  testing::FakeTools tools;
  tools.Add("ifconfig", "");
  tools.Add("systemctl", "");
  std::atomic<int> restarts{0};
  SetServerRestart([&] { ++restarts; }, std::chrono::milliseconds(1));
  testing::TempDir files;
  std::ofstream(files / "10-data1.network") << "[Match]\nName=eth0\n\n[Network]\nDHCP=yes\n";
  std::ofstream(files / "20-management.network") << "[Match]\nName=eth1\n\n[Network]\nDHCP=ipv6\nDNS=10.0.0.53\n";
  std::ofstream(files / "30-hidden.network") << "[Match]\nName=eth2\n";
  const std::string saved = netx::networkd::NetworkdFileDirectory;
  netx::networkd::NetworkdFileDirectory = files.path().string();
  const std::string data = "02_00_00_00_00_04_eth0_inet", mgmt = "02_00_00_00_00_05_eth1_inet";

  std::map<std::string, Json> listing;
  struct Result {
    int status;
    std::string body;
  };
  std::vector<Result> results;
  bool made = testing::InOwnNamespaces(CLONE_NEWNET | CLONE_NEWNS, [&] {
    ASSERT_EQ(Sh("ip link add eth0 address 02:00:00:00:00:04 type veth peer name p4 && "
                 "ip addr add 10.1.0.5/24 dev eth0 && "
                 "ip link add eth1 address 02:00:00:00:00:05 type veth peer name p5 && "
                 "ip addr add 10.2.0.5/24 dev eth1 && "
                 "ip link add eth2 address 02:00:00:00:00:06 type veth peer name p6 && "
                 "ip addr add 10.3.0.5/24 dev eth2"),
              0);
    http::Request l = http::Request::Make("GET", "/Storage/Devices/b1/Ports/");
    PortsPtr ps = newPortsFromNetworkD(l, std::string(kStorageInterfaceFilter), kIPv4AddressFilter, false);
    ASSERT_TRUE(ps);
    for (const auto& p : ps->Members) {
      Json j = Json::parse(schema::Document(p).Data());
      j["fileName"] = p->fileName;
      listing[p->Base->ID.value_or("")] = j;
    }

    auto put = [&](const std::string& id, const std::string& body) {
      const std::string target = "/Storage/Devices/b1/Ports/" + id + "/";
      // The storage tree's collection keeps every port: its tag is the one.
      http::Request g = http::Request::Make("GET", "/Storage/Devices/b1/Ports/");
      http::ResponseWriter gw;
      component::base::Call gc(gw, g, "admin");
      ServeRoute(gc);
      http::Request r = http::Request::Make("PUT", target, body);
      r.header.Set("If-Match", gw.Header().Get("Etag"));
      http::ResponseWriter w;
      component::base::Call c(w, r, "admin");
      ServeRoute(c);
      results.push_back({w.Status(), w.Body()});
    };
    put(data, R"({"AddressOrigin":{"ID":3},"IPv4Address":"127.0.0.9/8"})");
    put(mgmt, R"({"AddressOrigin":{"ID":3},"IPv4Address":"10.2.0.9/24","MTUBytes":9000})");
    put("nosuch", R"({"AddressOrigin":{"ID":4}})");
    put(data, R"({"AddressOrigin":{"ID":3},"IPv4Address":"10.1.0.9/24","IPv4Gateway":"10.1.0.1"})");
    put(data, R"({"AddressOrigin":{"ID":4},"MTUBytes":9000})");
  });
  netx::networkd::NetworkdFileDirectory = saved;
  SetServerRestart(nullptr, std::chrono::milliseconds(5000));
  if (!made) GTEST_SKIP() << "cannot make namespaces";

  // The same IDs as the host listing; origin and alias from the file; the
  // hidden file gives no port.
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[data]["AddressOrigin"]["ID"], 65536);
  EXPECT_EQ(listing[data]["Associations"]["Adapters"], Json::array({"data1"}));
  EXPECT_EQ(listing[data]["fileName"], "10-data1.network");
  EXPECT_EQ(listing[mgmt]["AddressOrigin"]["ID"], 7);
  EXPECT_EQ(listing[mgmt]["DNS"], "10.0.0.53");

  ASSERT_EQ(results.size(), 5u);
  auto message = [](const Result& r) { return Json::parse(r.body)["Response"]["Message"].get<std::string>(); };
  EXPECT_EQ(results[0].status, 400);
  EXPECT_EQ(message(results[0]), "Invalid IPv4 address; matches '^0.|^127.'");
  EXPECT_EQ(results[1].status, 400);
  EXPECT_EQ(message(results[1]), "MTUBytes not writeable for management ports: eth1");
  EXPECT_EQ(results[2].status, 404);
  EXPECT_EQ(message(results[2]), "Ports is nil or Ports has no instances.");
  EXPECT_EQ(results[3].status, 200) << results[3].body;
  EXPECT_EQ(results[3].body, "");
  EXPECT_EQ(results[4].status, 200) << results[4].body;
  EXPECT_TRUE(Json::parse(results[4].body).contains("Members")) << results[4].body;
  const std::string file = testing::ReadFile(files / "10-data1.network");
  EXPECT_NE(file.find("DHCP=ipv4"), std::string::npos) << file;
  EXPECT_NE(file.find("MTUBytes=9000"), std::string::npos) << file;
  EXPECT_EQ(file.find("Address="), std::string::npos) << file;
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{"systemctl restart systemd-networkd.service", "ifconfig eth0 mtu 9000",
                                                     "systemctl restart systemd-networkd.service"}));
  // Every address PUT but the one to no port restarts the servers.
  for (int i = 0; i < 6000 && restarts.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(restarts.load(), 4);
}

}  // namespace
}  // namespace veltrane::network::port
