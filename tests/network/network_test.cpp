// The network switch tree of the real executable ("-device network"), run in
// network, mount and UTS namespaces of the test's own with one switch port
// (a veth link named Ethernet0) and stand-ins for the switch's tools: the
// state database dump answers each key pattern from a file of the test.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/deviceorder.h"
#include "support/networktree.h"

namespace veltrane {
namespace {

using testing::BodyOf;
using testing::NetworkTreeTest;
using testing::Header;
using testing::Status;
using Json = nlohmann::json;

TEST_F(NetworkTreeTest, FormsAndRoutes) {
  Dump("FAN_INFO*", R"({"FAN_INFO|fan1":{"value":{"speed":"40","status":"True","led_status":"green"}}})");
  ASSERT_NO_FATAL_FAILURE(Start());
  Json all = Json::parse(BodyOf(Get("/Network/Devices/")));
  ASSERT_EQ(all["Members"].size(), 1u) << all.dump();
  const Json& summary = all["Members"][0];
  std::vector<int> caps;
  for (const auto& c : summary["Capabilities"]["Members"]) caps.push_back(c["ID"]);
  EXPECT_EQ(caps, (std::vector<int>{5, 14, 38, 47301}));
  for (const char* absent : {"Fans", "Ports", "Accounts", "Location", "Memory", "MaximumBandwidth"})
    EXPECT_FALSE(summary.contains(absent)) << absent;
  EXPECT_EQ(summary["Name"], "sw-1");

  Json instance = Json::parse(BodyOf(Get(Device())));
  EXPECT_EQ(instance["Fans"], Json({{"Self", URL(Device() + "Fans/")}})) << instance.dump();
  EXPECT_TRUE(instance.contains("Location"));
  // The tree's parts show in the order the device document always had.
  const std::vector<std::string> keys = testing::DeviceKeys(BodyOf(Get(Device())));
  EXPECT_EQ(keys, testing::InDeviceOrder(keys));
  for (const char* part : {"InformationStructure", "Connections", "Location", "Accounts", "Telemetry"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), part), keys.end()) << part;
  Json full = Json::parse(BodyOf(Get(Device() + "Full/")));
  ASSERT_EQ(full["Fans"]["Members"].size(), 1u) << full.dump();
  ASSERT_EQ(full["Ports"]["Members"].size(), 1u) << full["Ports"].dump();
  EXPECT_NE(full["Ports"]["Members"][0].value("ID", "").find("Ethernet0"), std::string::npos) << full["Ports"].dump();
  EXPECT_FALSE(full.contains("PowerSupplies"));  // the dump has none

  // A sub-resource in any letter case, built alone.
  tools_.ClearCalls();
  std::string fans = Get(Device() + "fAnS/");
  ASSERT_EQ(Status(fans), 200) << fans;
  EXPECT_EQ(Json::parse(BodyOf(fans))["Members"][0]["Self"], URL(Device() + "Fans/fan1/"));
  std::vector<std::string> switchTools;  // (host facts may still be read in the background)
  for (const auto& call : tools_.Calls())
    for (const char* tool : {"redis-dump ", "portstat ", "show ", "sensors ", "hostname"})
      if (call.rfind(tool, 0) == 0) switchTools.push_back(call);
  EXPECT_EQ(switchTools, (std::vector<std::string>{"redis-dump -d 6 -k FAN_INFO* -y"}));

  struct Case {
    std::string method, path;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/Network/", 403, ""},
           {"GET", "/Network/Devices/other/Fans/", 400, "Invalid device ID."},
           {"GET", Device() + "unknown/", 400, "Invalid device ID."},
           {"GET", Device() + "Jobs/", 404, "Network default route, no valid ID or component found in URI."},
           {"GET", Device() + "PORTS/", 404, "Network default route, no valid ID or component found in URI."},
           {"GET", Device() + "Performance/", 404, "Performance URI requested, but feature not enabled."},
           {"GET", Device() + "PowerSupplies/", 404, "PowerSupplies Members is nil."},
           {"PUT", "/Network/Devices/", 405, "Method not allowed. Allowed methods: GET,HEAD,OPTIONS"},
           {"DELETE", Device() + "OperatingSystem/", 405, "Method not allowed. Allowed methods: GET,HEAD,OPTIONS"},
       }) {
    std::string a = Req(c.method, c.path, {}, c.method == "PUT" ? "{}" : "");
    EXPECT_EQ(Status(a), c.status) << c.method << " " << c.path << "\n" << a;
    if (!c.message.empty()) { EXPECT_EQ(Message(a), c.message) << c.method << " " << c.path; }
  }
  std::string os = Get(Device() + "operatingsystem/");
  ASSERT_EQ(Status(os), 200) << os;
  EXPECT_EQ(Json::parse(BodyOf(os))["Name"], "SONiC");
  // The other sub-resources answer on their own routes.
  for (const char* sub : {"Accounts/", "Adapters/", "Files/", "Ports/", "SystemClock/", "Location/",
                          "InformationStructure/", "Telemetry/"})
    EXPECT_EQ(Status(Get(Device() + sub)), 200) << sub;
}

TEST_F(NetworkTreeTest, HealthFromTheStateDatabase) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    std::string dump;
    bool fails;
    int health;
    std::vector<std::string> details;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"SYSTEM_HEALTH_INFO":{"value":{"summary":"Warning","fan1":"Not OK"}}})", false, 10, {"fan1: Not OK"}},
           {R"({"SYSTEM_HEALTH_INFO":{"value":{"summary":"OK"}}})", false, 5, {"None"}},
           {R"({"SYSTEM_HEALTH_INFO":{"value":{"summary":"Critical","psu":"Not OK","fan":"OK"}}})", false, 25,
            {"fan: OK", "psu: Not OK"}},
           {R"({"SYSTEM_HEALTH_INFO":{"value":{"summary":"Fine"}}})", false, 0, {"None"}},
           {"not json", false, 0, {}},
           {"", true, 0, {}},
       }) {
    Dump("SYSTEM_HEALTH_INFO", c.dump, c.fails);
    Json all = Json::parse(BodyOf(Get("/Network/Devices/")));
    const Json& status = all["Members"][0]["Status"];
    EXPECT_EQ(status["Health"][0]["ID"], c.health) << c.dump << "\n" << status.dump();
    EXPECT_EQ(status.value("Details", std::vector<std::string>{}), c.details) << c.dump;
  }
  // The dump runs as an argument list.
  const auto calls = tools_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "redis-dump -d 6 -k SYSTEM_HEALTH_INFO -y"), calls.end());
}

TEST_F(NetworkTreeTest, PutRenamesRebootsOrRefuses) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string get = Get(Device());
  const std::string tag = Header(get, "Etag");
  ASSERT_FALSE(tag.empty()) << get;
  EXPECT_EQ(Header(Req("OPTIONS", Device()), "Allow"), "GET,PUT,HEAD,OPTIONS");

  EXPECT_EQ(Status(Req("PUT", Device(), {}, R"({"Reboot":true})")), 428);
  EXPECT_EQ(Status(Req("PUT", Device(), "If-Match: \"stale\"\r\n", R"({"Reboot":true})")), 412);
  std::string same = Req("PUT", Device(), "If-Match: " + tag + "\r\n", R"({"Name":"sw-1"})");
  EXPECT_EQ(Status(same), 400) << same;
  EXPECT_EQ(Message(same), "No valid inputs found causing action.");
  std::string bad = Req("PUT", Device(), "If-Match: " + tag + "\r\n", R"({"Reboot":"yes"})");
  EXPECT_EQ(Status(bad), 400) << bad;

  std::string reboot = Req("PUT", Device(), "If-Match: " + tag + "\r\n", R"({"Reboot":true})");
  EXPECT_EQ(Status(reboot), 202) << reboot;
  EXPECT_EQ(Header(reboot, "Location"), URL(Device() + "Jobs/Reboot/"));
}

}  // namespace
}  // namespace veltrane
