/*
 * Checks the power supplies that a host or a switch reports through a command line tool, dmidecode
 * or redis-dump, without an enclosure. The fixture registers a test route, and each request
 * travels through ServeRoutes to Tree, which builds the collection anew and hands it to Handler.
 * The device type decides which tool is read, so a test switches the source by setting the type
 * and adding a script for the tool.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "global/devicetype.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/route.h"
#include "element/powersupply/powersupply.h"
#include "support/faketools.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::element::powersupply {
namespace {

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/";

// A test device root serving /Compute/Devices/PsuHost/PowerSupplies/ as the
// compute and network roots do: built per request, no enclosure.
class DevicePowerSuppliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = global::DeviceType;
    global::DeviceType = global::DeviceComputeN;
    logx::SetLogging(logDir_ / "log", "debug", 1 << 30);
    // SetUp runs before each test, but routes belong to the process and outlive the fixture, so
    // the route is added only once.
    static bool registered = false;
    if (!registered) {
      registered = true;
      netx::httpx::RegisterRoute("/Compute/Devices/PsuHost/", Tree, true);
    }
  }
  // Logging is moved away while logDir_ still exists; the members are destroyed after TearDown.
  void TearDown() override {
    global::DeviceType = saved_;
    logx::SetLogging("", "error", 1 << 30);
  }

  static void Tree(http::ResponseWriter& w, http::Request& r) {
    static const logx::ExecSource runner;
    component::base::Call call(w, r, component::base::FactsOf(r).user);
    // Built per request, so a script replaced between two calls shows in the next answer. With the
    // null enclosure an LED change has no target, which the PUT cases below rely on.
    Handler(NewDevicePowerSupplies(r), call, nullptr, &runner);
  }
  static http::ResponseWriter Serve(const std::string& method, const std::string& target,
                                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                                    const std::string& body = {}) {
    http::Request r = http::Request::Make(method, target, body);
    // The fields from here on stand in for what a connection and the login would supply before a
    // request reaches the routes.
    r.host = "10.0.0.5:8080";
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:5555";
    netx::httpx::AdmissionOf(r).user = "admin";
    for (const auto& [k, v] : headers) r.header.Add(k, v);
    http::ResponseWriter w;
    netx::httpx::ServeRoutes(w, r);
    return w;
  }
  static std::string Message(const http::ResponseWriter& w) {
    auto j = nlohmann::json::parse(w.Body(), nullptr, false);
    return j.is_object() && j.contains("Response") ? j["Response"].value("Message", "") : "";
  }

  global::DeviceTypeN saved_{};
  testing::TempDir logDir_;
  testing::FakeTools tools_;
};

TEST_F(DevicePowerSuppliesTest, ComputeNodeRecords) {
  tools_.Add("dmidecode", "cat " + kFixtures + "dmi/two.txt");
  http::ResponseWriter all = Serve("GET", "/Compute/Devices/PsuHost/PowerSupplies/");
  ASSERT_EQ(all.Status(), 200) << all.Body();
  EXPECT_EQ(Serve("OPTIONS", "/Compute/Devices/PsuHost/PowerSupplies/").Header().Get("Allow"), "GET,HEAD,OPTIONS");
  auto j = nlohmann::json::parse(all.Body());
  ASSERT_EQ(j["Members"].size(), 2u);
  EXPECT_EQ(j["Members"][0]["Self"], "http://10.0.0.5:8080/Compute/Devices/PsuHost/PowerSupplies/1/");

  http::ResponseWriter two = Serve("GET", "/Compute/Devices/PsuHost/PowerSupplies/2/");
  ASSERT_EQ(two.Status(), 200) << two.Body();
  auto m = nlohmann::json::parse(two.Body());
  EXPECT_EQ(m["Name"], "PowerSupply 2");
  // The blank in front of the serial number is kept as read.
  EXPECT_EQ(m["SerialNumber"], " DEF");
  EXPECT_EQ(m["TotalOutputPower"], 1100);
  EXPECT_EQ(m["Status"]["Health"][0]["ID"], 5);

  // The LED of a host's power supply has nowhere to go.
  const std::string tag = std::string(two.Header().Get("Etag"));
  // The member is looked up before the tag is compared, and the tag before the LED is used: supply
  // 9 gives 404 although the tag of supply 2 is sent, and a missing tag gives 428 with a valid LED
  // in the body. A valid LED and an empty one end in the same message, as there is no enclosure to
  // pass either to.
  struct {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"2/", {{"If-Match", tag}}, R"({"IndicatorLED":{"ID":2}})", 400,
       "IndicatorLED is nil or the enclosure was not found."},
      {"2/", {{"If-Match", tag}}, R"({"IndicatorLED":{}})", 400,
       "IndicatorLED is nil or the enclosure was not found."},
      {"2/", {{"If-Match", tag}}, "{", 400, "Error calling Unmarshal (invalid JSON) on body for Device:{"},
      {"2/", {}, R"({"IndicatorLED":{"ID":2}})", 428, ""},
      {"", {{"If-Match", tag}}, R"({"IndicatorLED":{"ID":2}})", 405,
       "Method not allowed. Allowed methods: GET,HEAD,OPTIONS"},
      {"9/", {{"If-Match", tag}}, R"({"IndicatorLED":{"ID":2}})", 404,
       "PowerSupplies is nil or PowerSupplies has no instances."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    http::ResponseWriter w = Serve("PUT", "/Compute/Devices/PsuHost/PowerSupplies/" + c.target, c.headers, c.body);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    // An empty message marks a row whose text is not compared, as with 428.
    if (!c.message.empty()) {
      EXPECT_EQ(Message(w), c.message);
    }
  }

  global::DeviceType = global::DeviceZantheEMIN;  // neither a compute node nor a switch
  http::Request other = http::Request::Make("GET", "/Compute/Devices/PsuHost/PowerSupplies/");
  EXPECT_EQ(NewDevicePowerSupplies(other), nullptr);
}

TEST_F(DevicePowerSuppliesTest, SwitchEntriesAndFailingTools) {
  global::DeviceType = global::DeviceNetworkN;
  tools_.Add("redis-dump", "cat " + kFixtures + "redis/psu_info.json");
  http::ResponseWriter two = Serve("GET", "/Compute/Devices/PsuHost/PowerSupplies/PSU_2/");
  ASSERT_EQ(two.Status(), 200) << two.Body();
  auto m = nlohmann::json::parse(two.Body());
  EXPECT_EQ(m["Name"], "PSU 2");
  EXPECT_EQ(m["Status"]["Health"][0]["ID"], 25);
  EXPECT_EQ(m["RemovalConditions"]["ID"], 2);

  tools_.Add("redis-dump", "exit 1");
  http::ResponseWriter none = Serve("GET", "/Compute/Devices/PsuHost/PowerSupplies/");
  // A tool that fails is no server error: the collection answers 200 without a Members key, while
  // a single supply that was found a moment ago is now 404.
  EXPECT_EQ(none.Status(), 200);
  EXPECT_EQ(none.Body().find("Members"), std::string::npos) << none.Body();
  EXPECT_EQ(Serve("GET", "/Compute/Devices/PsuHost/PowerSupplies/PSU_2/").Status(), 404);

  global::DeviceType = global::DeviceComputeN;
  // A host behaves the same way: neither the exit code nor the text on stderr changes the status
  // of the answer.
  tools_.Add("dmidecode", "echo '/dev/mem: Permission denied' >&2; exit 1");
  http::ResponseWriter host = Serve("GET", "/Compute/Devices/PsuHost/PowerSupplies/");
  EXPECT_EQ(host.Status(), 200);
  EXPECT_EQ(host.Body().find("Members"), std::string::npos) << host.Body();
}

}  // namespace
}  // namespace veltrane::element::powersupply
