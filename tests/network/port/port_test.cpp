// The Ports collection as its handler answers it, built from listed ports
// (no host needed), with stand-ins for the transceiver and configuration
// tools.
#include "network/port/port.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "global/devicetype.h"
#include "libs/netx/httpx/etag.h"
#include "support/faketools.h"

namespace veltrane::network::port {
namespace {

using Json = nlohmann::json;

// Sets the global device type for the life of the object and puts the old value back in the
// destructor, also when an ASSERT returns early. It has to be a named variable: an unnamed
// temporary would restore the old type at the end of its own statement.
struct DeviceTypeScope {
  explicit DeviceTypeScope(global::DeviceTypeN t) : saved(global::DeviceType) { global::DeviceType = t; }
  ~DeviceTypeScope() { global::DeviceType = saved; }
  global::DeviceTypeN saved;
};

struct Spec {
  std::string adapter, mac, address;
  std::optional<uint64_t> mtu = 1500;
};

PortPtr Make(const Spec& s) {
  auto p = std::make_shared<Port>();
  p->adapterName = s.adapter;
  p->MACAddress = s.mac;
  p->MTUBytes = s.mtu;
  if (s.address.find(':') == std::string::npos) {
    p->IPv4Address = s.address;
  } else {
    p->IPv6Address = s.address;
  }
  p->AddressOrigin = cim::NewAddressOrigin(cim::NetworkAddressOriginStaticN, false);
  return p;
}

// One request on a collection of the given ports (rebuilt per request, as
// the service does).
struct Answer {
  http::ResponseWriter w;
  // With exceptions turned off, an empty or non-JSON body parses to a discarded value, which
  // message() then sees as no object.
  Json body() const { return Json::parse(w.Body(), nullptr, false); }
  // Falls back to the raw body when the answer has no Response object, so a failed comparison
  // still shows what came back.
  std::string message() const {
    Json j = body();
    return j.is_object() && j.contains("Response") ? j["Response"]["Message"].get<std::string>() : w.Body();
  }
};

class PortsHandler : public ::testing::Test {
 protected:
  // Restarts are counted instead of carried out, with a delay of 1 ms. The third port is both the
  // IPv6 one and the one without an MTU.
  void SetUp() override {
    SetServerRestart([this] { ++restarts_; }, std::chrono::milliseconds(1));
    ports_ = {{"eth0", "02:00:00:00:00:01", "10.0.0.5/24"},
              {"eth1", "02:00:00:00:00:02", "10.0.1.5/24"},
              {"ens1p1", "02:00:00:00:00:03", "2001:db8::5/64", std::nullopt}};
  }
  // The callback captures this, so it has to be taken out before the fixture is destroyed.
  void TearDown() override { SetServerRestart(nullptr, std::chrono::milliseconds(5000)); }

  // Reads ports_, config_ and proxied_ as they stand at the call, so a test steers what the
  // handler sees by changing them between requests.
  PortsPtr Build(http::Request& r) {
    std::vector<Listed> listed;
    for (const Spec& s : ports_) {
      auto [id, err] = MakeID(s.mac + "_" + s.adapter, s.address);
      listed.push_back({id, Make(s)});
    }
    PortsPtr ps = assemble(r, std::move(listed), {}, false);
    ps->config = config_;
    ps->proxied = proxied_;
    ps->Load(r);
    return ps;
  }
  // The answer is created first because the handler writes into its ResponseWriter. Nothing
  // carries over from one request to the next except the members that Build reads.
  std::unique_ptr<Answer> Do(const std::string& method, const std::string& target, const std::string& body = "",
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto a = std::make_unique<Answer>();
    http::Request r = http::Request::Make(method, target, body);
    // The links in the documents start with this host, as the Self and Adapters checks in Reads
    // show.
    r.host = "10.0.0.9:8080";
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    component::base::Call c(a->w, r, "admin");
    Handler(Build(r), c, "");
    return a;
  }
  // A PUT with the tag of the port's current document.
  std::unique_ptr<Answer> Put(const std::string& target, const std::string& body) {
    // The GET's answer is a temporary that is gone after this statement, so the tag has to be
    // copied into a string. Sending the current tag keeps 428 and 412 out of the way of the status
    // a test is after.
    const std::string tag = Do("GET", target)->w.Header().Get("Etag").data();
    // The body is sent, an empty one too.
    return Do("PUT", target, body, {{"If-Match", tag}, {"Content-Length", std::to_string(body.size())}});
  }
  static std::string Under(std::string_view tree, const std::string& rest) {
    return "/" + std::string(tree) + "/Devices/dev1/Ports/" + rest;
  }
  // Polls every 10 ms for at most 6000 rounds, about 60 seconds. It returns in silence on a
  // timeout, so the caller must compare the count itself.
  void WaitRestarts(int n) {
    for (int i = 0; i < 6000 && restarts_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<Spec> ports_;
  ConfigNetworkInputs config_;
  // Stays false in these tests, which is what the access server test relies on for its refusal.
  bool proxied_ = false;
  // Atomic, so that the delayed callback can count from another thread while the test polls.
  std::atomic<int> restarts_{0};
  testing::FakeTools tools_;
};

// An ID is the MAC address with underscores for colons, then the adapter name, then the kind of
// address. The literals are written out, not made with MakeID, so a change of the format shows up
// as a failure.
const std::string kEth0 = "02_00_00_00_00_01_eth0_inet";
const std::string kEth1 = "02_00_00_00_00_02_eth1_inet";
const std::string kEns = "02_00_00_00_00_03_ens1p1_inet6";

TEST(PortID, AddressWithPrefix) {
  struct {
    std::string address, id;
  } cases[] = {
      {"10.1.2.3/24", "02_00_00_00_00_01_eth0_inet"},   {"fe80::1/64", "02_00_00_00_00_01_eth0_inet6ll"},
      {"FE80::1/64", "02_00_00_00_00_01_eth0_inet6ll"}, {"Fe80::1/64", "02_00_00_00_00_01_eth0_inet6"},
      {"2001:db8::5/64", "02_00_00_00_00_01_eth0_inet6"}, {"10.1.2.3/33", "02_00_00_00_00_01_eth0_inet6"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeID("02:00:00:00:00:01_eth0", c.address).first, c.id) << c.address;
  // Both arguments are empty and the message is about the MAC address, so that check comes before
  // the one on the address.
  EXPECT_EQ(MakeID("", "").second.Message(), "MakeID no MAC address, skipping port ");
}

TEST_F(PortsHandler, Reads) {
  DeviceTypeScope type(global::DeviceMemoryN);
  // The collection: greatest ID first, each port linked to its adapters.
  auto all = Do("GET", Under("Memory", ""));
  ASSERT_EQ(all->w.Status(), 200) << all->w.Body();
  Json doc = all->body();
  EXPECT_EQ(doc["Self"], "http://10.0.0.9:8080/Memory/Devices/dev1/Ports/");
  std::vector<std::string> ids;
  for (const auto& m : doc["Members"]) ids.push_back(m["ID"]);
  // The IDs compare as text and first differ in the last byte of the MAC address, so 03 comes
  // before 02 and 01. Adapter names do not matter here.
  EXPECT_EQ(ids, (std::vector<std::string>{kEns, kEth1, kEth0}));
  // Index 2 is the last member and so the smallest ID, kEth0.
  EXPECT_EQ(doc["Members"][2]["Adapters"], "http://10.0.0.9:8080/Memory/Devices/dev1/Adapters/?Ports=" + kEth0);
  EXPECT_EQ(doc["Members"][2]["Status"]["State"]["ID"], 0);
  // The tag is computed from the body exactly as sent, so a change in formatting alone changes it.
  EXPECT_EQ(all->w.Header().Get("Etag"), netx::httpx::MakeEtag(all->w.Body()));

  auto one = Do("GET", Under("Memory", kEth0 + "/"));
  ASSERT_EQ(one->w.Status(), 200);
  EXPECT_EQ(one->body()["IPv4Address"], "10.0.0.5/24");
  EXPECT_EQ(one->body()["MTUBytes"], 1500);
  // Sending back the tag of the unchanged document gives 304 instead of the document.
  EXPECT_EQ(Do("GET", Under("Memory", kEth0 + "/"), "", {{"If-None-Match", one->w.Header().Get("Etag").data()}})
                ->w.Status(),
            304);

  auto missing = Do("GET", Under("Memory", "nosuch/"));
  EXPECT_EQ(missing->w.Status(), 404);
  // An unknown ID gets the same message as an empty collection, although three ports exist.
  EXPECT_EQ(missing->message(), "Ports is nil or Ports has no instances.");

  auto slash = Do("GET", "/Memory/Devices/dev1/Ports");
  EXPECT_EQ(slash->w.Status(), 301);
  EXPECT_EQ(slash->w.Header().Get("Location"), "/Memory/Devices/dev1/Ports/");
  // With a query the path without its final slash is answered directly, while the bare path above
  // is redirected.
  EXPECT_EQ(Do("GET", "/Memory/Devices/dev1/Ports?ID=" + kEth0)->w.Status(), 200);

  auto head = Do("HEAD", Under("Memory", ""));
  EXPECT_EQ(head->w.Status(), 200);
  EXPECT_EQ(head->w.Body(), "");
  // HEAD sends neither the body nor the tag, so a client needs a GET to obtain a tag for If-Match.
  EXPECT_FALSE(head->w.Header().Has("Etag"));

  for (const char* method : {"POST", "DELETE"}) {
    auto refused = Do(method, Under("Memory", kEth0 + "/"));
    EXPECT_EQ(refused->w.Status(), 405) << method;
    EXPECT_EQ(refused->w.Header().Get("Allow"), "GET,PUT,HEAD,OPTIONS") << method;
  }
  // The tag "x" matches no document, yet the answer is 405 and not 412: the method is refused
  // before the tag matters.
  auto collectionPut = Do("PUT", Under("Memory", ""), "{}", {{"If-Match", "x"}});
  EXPECT_EQ(collectionPut->w.Status(), 405);
  EXPECT_EQ(collectionPut->w.Header().Get("Allow"), "GET,HEAD,OPTIONS");
}

TEST_F(PortsHandler, Documentation) {
  DeviceTypeScope type(global::DeviceComputeN);
  // A collection documents its first member only.
  auto doc = Do("OPTIONS", Under("Compute", ""), "", {{"Documentation", "Schema"}});
  ASSERT_EQ(doc->w.Status(), 200) << doc->w.Body();
  Json schema = doc->body();
  ASSERT_TRUE(schema.contains("Properties")) << doc->w.Body();
  EXPECT_EQ(schema["Properties"]["Members"].size(), 1u) << doc->w.Body();

  // A compute node's own ports read only; the same ports of an enclosure
  // under the storage tree are writable.
  struct {
    std::string tree;
    bool readOnly;
    std::string allow;
  } cases[] = {{"Compute", true, "GET,HEAD,OPTIONS"}, {"Storage", false, "GET,PUT,HEAD,OPTIONS"}};
  for (const auto& c : cases) {
    auto member = Do("OPTIONS", Under(c.tree, kEth0 + "/"), "", {{"Documentation", "Schema"}});
    ASSERT_EQ(member->w.Status(), 200) << member->w.Body();
    EXPECT_EQ(member->w.Header().Get("Allow"), c.allow) << c.tree;
    Json props = member->body()["Properties"];
    // A property missing from the schema reads as null through operator[], which equals neither
    // true nor false, so it fails the comparison instead of throwing.
    for (const char* f : {"IPv4Address", "IPv6Gateway", "DNS", "MTUBytes", "Speed"})
      EXPECT_EQ(props[f]["ReadOnly"], c.readOnly) << c.tree << " " << f << " " << member->w.Body();
    // The MAC address stays read only even where the port itself takes a PUT.
    EXPECT_EQ(props["MACAddress"]["ReadOnly"], true) << c.tree;
    auto info = Do("OPTIONS", Under(c.tree, kEth0 + "/"), "", {{"Documentation", "Info"}});
    EXPECT_NE(info->w.Body().find("Port Instance"), std::string::npos) << info->w.Body();
    // The Info text separates methods with a comma and a space, the Allow header with a comma
    // alone, hence the second spelling.
    const std::string methods = c.readOnly ? "GET, HEAD, OPTIONS" : "GET, PUT, HEAD, OPTIONS";
    EXPECT_NE(info->w.Body().find("ALLOWED METHODS: " + methods + "\n"), std::string::npos) << info->w.Body();
  }
  // No MTU, no MTU documentation.
  auto noMTU = Do("OPTIONS", Under("Storage", kEns + "/"), "", {{"Documentation", "Schema"}});
  EXPECT_FALSE(noMTU->body()["Properties"].contains("MTUBytes")) << noMTU->w.Body();
}

TEST_F(PortsHandler, PutRefusals) {
  // The DeviceZantheEMIN rows show the order of the checks. An empty body fails in parsing; origin
  // 5 with two addresses fails on the addresses, although 5 is invalid as well; origin 5 alone
  // fails on the value; and the valid origin 3 gets as far as the device type. When both origin
  // and transceiver mode are bad, one message carries both sentences.
  struct Case {
    global::DeviceTypeN type;
    std::string target, body;
    int status;
    std::string message;  // "" = not checked
  } cases[] = {
      {global::DeviceComputeN, Under("Compute", kEth0 + "/"), R"({"AddressOrigin":{"ID":3}})", 405, ""},
      {global::DeviceComputeN, Under("Storage", kEth0 + "/"), R"({"AddressOrigin":{"ID":3}})", 405, ""},
      {global::DeviceMemoryN, Under("Memory", kEth0 + "/"), R"({"AddressOrigin":{"ID":3}})", 405, ""},
      {global::DeviceSaranthBMCBladeN, Under("Chassis", kEth0 + "/"), R"({"AddressOrigin":{"ID":3}})", 405, ""},
      {global::DeviceZantheEMIN, Under("Storage", kEth0 + "/"), R"({"AddressOrigin":{"ID":3}})", 400,
       "Invalid device type for network changes."},
      {global::DeviceTollenCrestN, Under("Storage", kEth0 + "/"), R"({"AddressOrigin":{"ID":4}})", 400,
       "Invalid device type for network changes."},
      {global::DeviceZantheEMIN, Under("Storage", kEth0 + "/"), "", 400,
       "Error calling Unmarshal (invalid JSON) on body for Port:"},
      {global::DeviceZantheEMIN, Under("Storage", kEth0 + "/"),
       R"({"AddressOrigin":{"ID":5},"IPv4Address":"10.0.0.7/24","IPv6Address":"2001:db8::7/64"})", 400,
       "Both IPv4Address and IPv6Address provided, only one address can be changed  per call"},
      {global::DeviceZantheEMIN, Under("Storage", kEth0 + "/"), R"({"AddressOrigin":{"ID":5}})", 400,
       "Put to Ports did not have a valid request. Valid values for AddressOrigin, for this product, are: 3, 4, "
       "65536, 7. "},
      {global::DeviceSaranthBMCBladeN, Under("Chassis", "02_00_00_00_00_02_eth1_inet/"),
       R"({"TransceiverMode":{"ID":57}})", 400,
       "Put to Ports did not have a valid request. Valid range for TransceiverMode, for this product, is: 55 < "
       "TransceiverMode < 62. "},
      {global::DeviceSaranthStorageBladeN, Under("Storage", kEth0 + "/"),
       R"({"AddressOrigin":{"ID":9},"TransceiverMode":{"ID":40}})", 400,
       "Put to Ports did not have a valid request. Valid values for AddressOrigin, for this product, are: 3, 4, "
       "65536, 7. Valid range for TransceiverMode, for this product, is: 55 < TransceiverMode < 62. "},
  };
  for (const Case& c : cases) {
    // Set before Put, so that the GET for the tag and the PUT run under the same device type. It
    // is restored at the end of each round.
    DeviceTypeScope type(c.type);
    auto a = Put(c.target, c.body);
    EXPECT_EQ(a->w.Status(), c.status) << c.target << " " << c.body << " " << a->w.Body();
    if (!c.message.empty()) {
      EXPECT_EQ(a->message(), c.message) << c.target << " " << c.body;
    }
  }
  {
    DeviceTypeScope type(global::DeviceSaranthStorageBladeN);
    // Do is used here and not Put, since Put would add the current tag. Without If-Match the
    // answer is 428, with a tag that does not match it is 412.
    EXPECT_EQ(Do("PUT", Under("Storage", kEth0 + "/"), R"({"AddressOrigin":{"ID":4}})")->w.Status(), 428);
    EXPECT_EQ(Do("PUT", Under("Storage", kEth0 + "/"), "{}", {{"If-Match", "stale"}})->w.Status(), 412);
  }
  // Covers all the requests above: a refused PUT has run no tool and asked for no restart.
  EXPECT_TRUE(tools_.Calls().empty());
  EXPECT_EQ(restarts_.load(), 0);
}

TEST_F(PortsHandler, TransceiverModes) {
  tools_.Add("tcvrcfg", "");
  struct Case {
    global::DeviceTypeN type;
    std::string port;
    int mode;
    std::string call;
  } cases[] = {
      {global::DeviceSaranthStorageBladeN, kEns, 60, "tcvrcfg -port_1_mode 60"},
      {global::DeviceTollenCrestN, kEth0, 56, "tcvrcfg "},  // a name that names no transceiver port
  };
  for (const Case& c : cases) {
    DeviceTypeScope type(c.type);
    tools_.ClearCalls();
    // The pieces join to {"TransceiverMode":{"ID":60}} for mode 60.
    auto a = Put(Under("Storage", c.port + "/"),
                 R"({"TransceiverMode":{"ID":)" + std::to_string(c.mode) + "}}");
    EXPECT_EQ(a->w.Status(), 200) << a->w.Body();
    EXPECT_EQ(a->w.Body(), "");
    EXPECT_EQ(tools_.Calls(), std::vector<std::string>{c.call});
  }
  // Both ports in one run, port 0 first; a failing tool is a failure.
  tools_.ClearCalls();
  // The returned error converts to false when there is none, so EXPECT_FALSE means success.
  EXPECT_FALSE(setTcvrCfg({.Port0Mode = 57, .Port1Mode = 61}));
  EXPECT_EQ(tools_.Calls(), std::vector<std::string>{"tcvrcfg -port_0_mode 57 -port_1_mode 61"});
  tools_.Add("tcvrcfg", "", 3);
  DeviceTypeScope type(global::DeviceSaranthStorageBladeN);
  auto failed = Put(Under("Storage", kEns + "/"), R"({"TransceiverMode":{"ID":58}})");
  EXPECT_EQ(failed->w.Status(), 500);
  EXPECT_EQ(failed->message(), "Error changing transceiver settings:exit status 3");
  // Neither the successful changes nor the failed one ask for a restart, unlike the address
  // changes on the management blade.
  EXPECT_EQ(restarts_.load(), 0);
}

TEST_F(PortsHandler, ManagementBladeConfiguration) {
  DeviceTypeScope type(global::DeviceSaranthBMCBladeN);
  tools_.Add("config_network", "");
  ports_ = {{"eth1", "02:00:00:00:00:02", "10.0.1.5/24"}};
  const std::string port = Under("Chassis", kEth1 + "/");
  struct Case {
    ConfigNetworkInputs current;
    std::string body;
    int status;
    std::string callOrMessage;
  } cases[] = {
      // The family not named keeps its current configuration.
      {{.ipv4AO = "static", .ipv4Address = "10.0.1.5", .ipv4Netmask = "255.255.255.0", .ipv4Gateway = "10.0.1.1"},
       R"({"AddressOrigin":{"ID":7}})", 200, "config_network static 10.0.1.5 255.255.255.0 10.0.1.1 dhcp6"},
      {{.ipv4AO = "static", .ipv4Address = "10.0.1.5", .ipv4Netmask = "255.255.255.0", .ipv6AO = "static6",
        .ipv6Address = "2001:db8::5", .ipv6CIDR = "64"},
       R"({"AddressOrigin":{"ID":4}})", 200, "config_network dhcp static6 2001:db8::5 64"},
      {{}, R"({"AddressOrigin":{"ID":3},"IPv4Address":"10.0.1.9/16","IPv4Gateway":"10.0.0.1"})", 200,
       "config_network static 10.0.1.9 255.255.0.0 10.0.0.1"},
      {{}, R"({"AddressOrigin":{"ID":3},"IPv4Address":"10.0.1.9"})", 400,
       "Error getting netmask from IP, error:Input IP did not contain CIDR, IP:10.0.1.9"},
      {{}, R"({"AddressOrigin":{"ID":3}})", 400, ""},
      // Nothing but an address of its family reaches the tool.
      {{}, R"({"AddressOrigin":{"ID":3},"IPv4Address":"10.0.1.9/16","IPv4Gateway":"-x"})", 400, ""},
      {{}, R"({"AddressOrigin":{"ID":3},"IPv6Address":"2001:db8::9/64","IPv6Gateway":"10.0.0.1"})", 400, ""},
  };
  int expectedRestarts = 0;
  for (const Case& c : cases) {
    // Has to be set before Put, because both the GET and the PUT in it build their ports from
    // config_.
    config_ = c.current;
    tools_.ClearCalls();
    auto a = Put(port, c.body);
    // Counted for the refused requests too: on this device type a PUT that ends in 400 restarts
    // the servers just as a 200 does. The seven cases and the failing tool below make eight.
    ++expectedRestarts;
    EXPECT_EQ(a->w.Status(), c.status) << c.body << " " << a->w.Body();
    if (c.status == 200) {
      EXPECT_EQ(tools_.Calls(), std::vector<std::string>{c.callOrMessage}) << c.body;
    } else {
      // The input is checked in full before the tool is started, so a refusal leaves no call
      // behind.
      EXPECT_TRUE(tools_.Calls().empty()) << c.body;
      if (!c.callOrMessage.empty()) {
        EXPECT_EQ(a->message(), c.callOrMessage);
      }
    }
  }
  // A failing tool is reported, and the servers restart all the same.
  tools_.Add("config_network", "", 2);
  auto failed = Put(port, R"({"AddressOrigin":{"ID":4}})");
  ++expectedRestarts;
  EXPECT_EQ(failed->w.Status(), 400);
  EXPECT_EQ(failed->message(), "handlerPutNetworkTmq returned error:{Stderr:exit status 2 ReturnCode:2}");
  // The callbacks run late, so the count is waited for first. The wait also ends when the count is
  // above the target, and the exact comparison after it catches that.
  WaitRestarts(expectedRestarts);
  EXPECT_EQ(restarts_.load(), expectedRestarts);
}

TEST_F(PortsHandler, AccessServerChangesOnlyProxiedEnclosurePorts) {
  DeviceTypeScope type(global::DeviceTIRNN);
  // Origin 4 is a valid value, so the refusal comes from the kind of port and not from the body.
  auto a = Put(Under("Storage", kEth0 + "/"), R"({"AddressOrigin":{"ID":4}})");
  EXPECT_EQ(a->w.Status(), 400) << a->w.Body();
  EXPECT_EQ(a->message(), "handlerPutNetworkTIRN returned error:Enclosure: Invalid Device Type or Invalid Method");
  EXPECT_EQ(restarts_.load(), 0);
}

TEST(PortLoad, FromPortstat) {
  testing::FakeTools tools;
  // A load is read from a string such as "12.5%". A bare number, text that is not a number, or a
  // missing port gives 0, and a non-zero exit code gives 0 for both values even when the output is
  // good.
  struct {
    std::string output;
    int rc;
    double rx, tx;
  } cases[] = {
      {R"({"Ethernet0":{"RX_UTIL":"12.5%","TX_UTIL":"3%"}})", 0, 12.5, 3},
      {R"({"Ethernet0":{"RX_UTIL":12.5,"TX_UTIL":"x%"}})", 0, 0, 0},
      {R"({"Ethernet4":{"RX_UTIL":"1%","TX_UTIL":"1%"}})", 0, 0, 0},
      {R"({"Ethernet0":{"RX_UTIL":"12.5%","TX_UTIL":"3%"}})", 1, 0, 0},
  };
  for (const auto& c : cases) {
    tools.Add("portstat", "echo '" + c.output + "'", c.rc);
    auto [rx, tx] = getPortLoadPercentage("Ethernet0");
    // Exact comparison works because 12.5 and 3 have exact binary values.
    EXPECT_EQ(rx, c.rx) << c.output;
    EXPECT_EQ(tx, c.tx) << c.output;
  }
  EXPECT_EQ(tools.Calls().front(), "portstat -r -j -i Ethernet0");
}

}  // namespace
}  // namespace veltrane::network::port
