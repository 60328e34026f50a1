#include "element/controller/redfish.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/redfishpeer.h"

namespace veltrane::element::controller {
namespace {

TEST(ControllerRedfish, LocateAndReset) {
  testing::RedfishEnclosure enc;
  auto put = http::Request::Make("PUT", "/Storage/Devices/E1/Controllers/IOModuleAFRU/?IPAddress=" + enc.address(), "");
  http::ResponseWriter w;
  EXPECT_TRUE(setRedfishIOMIndicatorLED(w, put, "IOModuleAFRU", 2));
  EXPECT_FALSE(setRedfishControllerReboot(w, put, "IOModuleAFRU"));
  enc.Script(R"([{"status": 400, "json": {"error": {"message": "busy"}}},
                 {"status": 400, "json": {"error": {"message": "busy"}}}])");
  Error err = setRedfishControllerReboot(w, put, "IOModuleAFRU");
  EXPECT_EQ(err.Message(), "Enclosure: busy");
  EXPECT_FALSE(w.WroteHeader());

  nlohmann::json reqs = enc.Requests();
  ASSERT_EQ(reqs.size(), 3u) << "the default credential's refusal is not retried";
  EXPECT_EQ(reqs[0]["path"], "/redfish/v1/Chassis/IOModuleAFRU/Actions/Chassis.Locate");
  EXPECT_EQ(reqs[0]["body"], R"({"LocateState": "On"})");
  EXPECT_EQ(reqs[1]["path"], "/redfish/v1/Chassis/IOModuleAFRU/Actions/Chassis.Reset");
  EXPECT_EQ(reqs[1]["body"], "");
  EXPECT_EQ(reqs[1]["contentLength"], "0");

  // Only a proxied PUT reaches the enclosure.
  auto get = http::Request::Make("GET", "/Storage/Devices/E1/Controllers/IOModuleAFRU/?IPAddress=" + enc.address(), "");
  auto local = http::Request::Make("PUT", "/Storage/Devices/E1/Controllers/IOModuleAFRU/", "");
  EXPECT_FALSE(setRedfishIOMIndicatorLED(w, get, "IOModuleAFRU", 2));
  EXPECT_EQ(setRedfishControllerReboot(w, local, "IOModuleAFRU").Message(),
            "Controller: Invalid Device Type or Invalid Method");
  EXPECT_EQ(enc.Requests().size(), 3u);

  // A reply the action cannot read is answered 500 by the guard.
  enc.Script(R"([{"status": 400, "json": {"error": 7}}, {"status": 400, "json": {"error": 7}}])");
  http::ResponseWriter guarded;
  EXPECT_TRUE(setRedfishControllerReboot(guarded, put, "IOModuleAFRU"));
  EXPECT_EQ(guarded.Status(), 500);
}

}  // namespace
}  // namespace veltrane::element::controller
