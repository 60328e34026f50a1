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
  component::base::Call onPut(w, put, "admin");
  // The two actions report success in opposite ways: the LED action returns true, the reboot an
  // error that converts to false.
  EXPECT_TRUE(setRedfishIOMIndicatorLED(onPut, "IOModuleAFRU", 2));
  EXPECT_FALSE(setRedfishControllerReboot(onPut, "IOModuleAFRU"));
  // Two refusals are queued although one is expected to be used: a retry would find the second and
  // raise the request count to four.
  enc.Script(R"([{"status": 400, "json": {"error": {"message": "busy"}}},
                 {"status": 400, "json": {"error": {"message": "busy"}}}])");
  Error err = setRedfishControllerReboot(onPut, "IOModuleAFRU");
  EXPECT_EQ(err.Message(), "Enclosure: busy");
  // An ordinary refusal leaves the reply untouched, so answering is up to the caller.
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
  component::base::Call onGet(w, get, "admin");
  component::base::Call onLocal(w, local, "admin");
  EXPECT_FALSE(setRedfishIOMIndicatorLED(onGet, "IOModuleAFRU", 2));
  EXPECT_EQ(setRedfishControllerReboot(onLocal, "IOModuleAFRU").Message(),
            "Controller: Invalid Device Type or Invalid Method");
  // The count is unchanged, so both calls were turned down before contacting the enclosure.
  EXPECT_EQ(enc.Requests().size(), 3u);

  // A reply the action cannot read is answered 500 by the guard.
  enc.Script(R"([{"status": 400, "json": {"error": 7}}, {"status": 400, "json": {"error": 7}}])");
  // A fresh writer, because here the action itself writes the reply as well as returning an error.
  http::ResponseWriter guarded;
  component::base::Call onGuarded(guarded, put, "admin");
  EXPECT_TRUE(setRedfishControllerReboot(onGuarded, "IOModuleAFRU"));
  EXPECT_EQ(guarded.Status(), 500);
}

}  // namespace
}  // namespace veltrane::element::controller
