/*
 * Sends GET and PUT requests for an enclosure's power supplies straight to Handler and checks the
 * replies. FanPsuStandIn supplies the enclosure and the runner and records the locate commands
 * sent to the device. The tests cover the member documents built from descriptors, the locate LED
 * changed by a local command, and the same change passed on to a Redfish peer named in the query.
 * A local PUT first needs a GET for its tag, which the tests wrap in one helper.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "global/devicetype.h"
#include "element/fanpsufixture.h"
#include "element/powersupply/powersupply.h"
#include "support/redfishpeer.h"

namespace veltrane::element::powersupply {
namespace ses_test {
namespace {

using Json = nlohmann::json;
using testing::FanPsuStandIn;

const std::string kPsus = "/Storage/Devices/E1/PowerSupplies/";
// The last path segment of PSU_B's Self. It joins the descriptor's fields, among them part P1,
// serial S1, maker M1 and 750W, so a change to one of them changes the address.
const std::string kB = "POWER_SUPPLY_B_P1_S1_R1_M1_750W";

http::ResponseWriter Serve(const FanPsuStandIn& sg, http::Request r, bool withEnclosure = true) {
  http::ResponseWriter w;
  component::base::Call call(w, r, component::base::FactsOf(r).user);
  Handler(New(r, sg.enc()), call, withEnclosure ? sg.enc() : nullptr, sg.runner());
  return w;
}

// The false argument makes the parser return a discarded value instead of throwing, so a body that
// is empty or not JSON yields "".
std::string Message(const http::ResponseWriter& w) {
  Json j = Json::parse(w.Body(), nullptr, false);
  return j.is_object() && j.contains("Response") ? j["Response"].value("Message", "") : "";
}

// Returns its own string, so the tag stays valid when the response passed in is a temporary.
std::string Etag(const http::ResponseWriter& w) { return std::string(w.Header().Get("Etag")); }

TEST(SesPowerSupplies, MembersFromTheirDescriptors) {
  auto types = testing::FanPsuEnclosure();
  // Adds a third supply whose descriptor is a bare name, to show what is reported when there are
  // no fields to split: empty strings, 0 watts and a Self ending in the plain name.
  types[2].elements.push_back({"PSU1", testing::SesBytes({0x01, 0, 0, 0})});
  FanPsuStandIn sg(types);
  auto w = Serve(sg, FanPsuStandIn::Request("GET", kPsus));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  Json members = Json::parse(w.Body())["Members"];
  // Must stop the test on a mismatch, because the loop below uses the member index on the
  // three-entry want array.
  ASSERT_EQ(members.size(), 3u);
  struct Want {
    std::string id, name, part, serial, maker;
    int64_t watts;
    std::string details, self;
  } want[] = {
      {"PSU_A", "PSU A", "PA", "SA", "MA", 1600, "None", "POWER_SUPPLY_A_PA_SA_RA_MA_1600W"},
      {"PSU_B", "PSU B", "P1", "S1", "M1", 750, "Input AC failed|Output DC failed", kB},
      {"PSU1", "PSU1", "", "", "", 0, "None", "PSU1"},
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Json& m = members[i];
    EXPECT_EQ(m["ID"], want[i].id);
    EXPECT_EQ(m["Name"], want[i].name);
    EXPECT_EQ(m["PartNumber"], want[i].part);
    EXPECT_EQ(m["Model"], want[i].part);
    EXPECT_EQ(m["SerialNumber"], want[i].serial);
    EXPECT_EQ(m["Manufacturer"], want[i].maker);
    EXPECT_EQ(m["TotalOutputPower"], want[i].watts);
    EXPECT_EQ(m["BaseUnits"]["ID"], 7);
    // Details is an array with one string. Two faults are joined by "|" inside that string rather
    // than listed as two entries.
    EXPECT_EQ(m["Status"]["Details"], Json::array({want[i].details})) << want[i].id;
    EXPECT_EQ(m["Self"], "http://10.0.0.5:8080" + kPsus + want[i].self + "/");
    EXPECT_FALSE(m.contains("IndicatorLED"));
  }
  EXPECT_EQ(members[0]["RemovalConditions"]["ID"], 4);
  EXPECT_EQ(members[2]["RemovalConditions"]["ID"], 2);

  // A member is addressed by its Self, not by its ID.
  EXPECT_EQ(Serve(sg, FanPsuStandIn::Request("GET", kPsus + "PSU_B/")).Status(), 404);
  auto b = Serve(sg, FanPsuStandIn::Request("GET", kPsus + kB + "/"));
  ASSERT_EQ(b.Status(), 200);
  EXPECT_EQ(Json::parse(b.Body())["ID"], "PSU_B");
}

TEST(SesPowerSupplies, LocateLed) {
  auto types = testing::FanPsuEnclosure();
  types[2].elements.push_back({"PSU1", testing::SesBytes({0x01, 0, 0, 0})});
  FanPsuStandIn sg(types);
  // Fetches the current tag, then sends the PUT with it. The calls are cleared between the two, so
  // Calls() afterwards shows only what the PUT caused.
  auto put = [&](const std::string& id, const std::string& body) {
    const std::string tag = Etag(Serve(sg, FanPsuStandIn::Request("GET", kPsus + id + "/")));
    sg.ClearCalls();
    return Serve(sg, FanPsuStandIn::Request("PUT", kPsus + id + "/", {{"If-Match", tag}}, body));
  };
  // ID 2 sets the locate bit and ID 4 clears it. The index 2,1 selects PSU_B, the second supply,
  // and 2,0 selects PSU_A, the first. ID 3 is accepted without a command, and both refused
  // requests must also leave the call log empty.
  struct Case {
    std::string id, body;
    int status;
    std::string message, call;
  } cases[] = {
      {kB, R"({"IndicatorLED":{"ID":2}})", 200, "", "/dev/sg9 -I2,1 --set locate\n"},
      {"POWER_SUPPLY_A_PA_SA_RA_MA_1600W", R"({"IndicatorLED":{"ID":4}})", 200, "", "/dev/sg9 -I2,0 --clear locate\n"},
      {"PSU1", R"({"IndicatorLED":{"ID":4}})", 400, "Error setting IndicatorLED, error:", ""},
      {"PSU1", R"({"IndicatorLED":{"ID":3}})", 200, "", ""},
      {kB, R"({"IndicatorLED":{}})", 400, "IndicatorLED is nil or the enclosure was not found.", ""},
  };
  for (const auto& c : cases) {
    auto w = put(c.id, c.body);
    EXPECT_EQ(w.Status(), c.status) << c.id << " " << c.body << " " << w.Body();
    EXPECT_EQ(Message(w), c.message) << c.id << " " << c.body;
    EXPECT_EQ(sg.Calls(), c.call) << c.id << " " << c.body;
  }
  // The documents still show no LED.
  EXPECT_FALSE(Json::parse(Serve(sg, FanPsuStandIn::Request("GET", kPsus + kB + "/")).Body()).contains("IndicatorLED"));

  // DeviceType is global, so it is put back right after the one request that needs the other
  // value. Otherwise later tests in the same process would run as that device type.
  const auto saved = global::DeviceType;
  global::DeviceType = global::DeviceZantheEMIN;
  auto refused = put(kB, R"({"IndicatorLED":{"ID":2}})");
  global::DeviceType = saved;
  EXPECT_EQ(refused.Status(), 405);
  // The helper cleared the log before the PUT, so an empty log here means the refused request
  // reached no device.
  EXPECT_EQ(sg.Calls(), "");
}

TEST(SesPowerSupplies, LocateLedOfAProxiedEnclosure) {
  FanPsuStandIn sg;
  testing::RedfishEnclosure enc;
  // The IPAddress query names the peer that should receive the change. No enclosure is passed to
  // Handler in this test, and no If-Match header is sent.
  const std::string target = kPsus + kB + "/?IPAddress=" + enc.address();
  const std::string err = R"({"status": 400, "json": {"error": {"message": "x"}}})";
  struct Case {
    std::string replies;
    int status;
  } cases[] = {
      {R"([{"status": 200, "json": {"error": null}}])", 200},
      {"[" + err + ", " + err + "]", 400},
  };
  // The peer's request list grows over both cases. This index marks the first request of the
  // current case, and it moves to the list's size after each one.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    enc.Script(c.replies);
    auto w = Serve(sg, FanPsuStandIn::Request("PUT", target, {}, R"({"IndicatorLED":{"ID":4}})"), false);
    EXPECT_EQ(w.Status(), c.status) << c.replies << w.Body();
    if (c.status == 400) { EXPECT_EQ(Message(w), "Error modifying IndicatorLED"); }
    Json reqs = enc.Requests();
    ASSERT_GT(reqs.size(), seen);
    EXPECT_EQ(reqs[seen]["path"], "/redfish/v1/Chassis/" + kB + "/Actions/Chassis.Locate");
    // The body is compared as raw text, so the space after the colon counts. ID 4 becomes "Off".
    EXPECT_EQ(reqs[seen]["body"], R"({"LocateState": "Off"})");
    seen = reqs.size();
  }
  // A proxied change must not run the local locate command as well.
  EXPECT_EQ(sg.Calls(), "");
}

}  // namespace
}  // namespace ses_test
}  // namespace veltrane::element::powersupply
