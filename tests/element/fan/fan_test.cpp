/*
 * Covers fans from two sources: the SES cooling elements of an enclosure and the fan entries in a
 * switch's database. The SES tests send requests straight to Handler with a collection made by
 * NewSes, then read the recorded sg_ses calls to see which LED change was issued. The proxied test
 * puts a Redfish peer in the enclosure's place, and the last test replaces redis-dump by a script.
 */
#include "element/fan/fan.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "global/devicetype.h"
#include "element/fanpsufixture.h"
#include "libs/netx/httpx/uri.h"
#include "support/faketools.h"
#include "support/paths.h"
#include "support/redfishpeer.h"

namespace veltrane::element::fan {
namespace {

using Json = nlohmann::json;
using testing::FanPsuStandIn;

const std::string kFans = "/Storage/Devices/E1/Fans/";

// Sets the process-wide device type for one block. The destructor puts the old one back, also when
// a failed ASSERT leaves the test early.
struct DeviceTypeScope {
  explicit DeviceTypeScope(global::DeviceTypeN t) : old(global::DeviceType) { global::DeviceType = t; }
  ~DeviceTypeScope() { global::DeviceType = old; }
  global::DeviceTypeN old;
};

http::ResponseWriter Serve(const FanPsuStandIn& sg, http::Request r, bool withEnclosure = true) {
  http::ResponseWriter w;
  component::base::Call call(w, r, component::base::FactsOf(r).user);
  Handler(NewSes(r, sg.enc()), call, withEnclosure ? sg.enc() : nullptr, sg.runner());
  return w;
}

std::string Message(const http::ResponseWriter& w) {
  Json j = Json::parse(w.Body(), nullptr, false);
  return j.is_object() && j.contains("Response") ? j["Response"].value("Message", "") : "";
}

std::string Etag(const http::ResponseWriter& w) { return std::string(w.Header().Get("Etag")); }

TEST(SesFans, SpeedsUnitsRemovalAndNames) {
  FanPsuStandIn sg;
  // The raw speed of FAN_ENCL_1 is 700, from the bytes 02 BC. The device type picks the factor:
  // 700 * 16 = 11200 for the first, 700 * 10 = 7000 for the second.
  for (auto [type, speed] : {std::pair{global::DeviceSaranthBMCBladeN, 11200}, {global::DeviceZantheEMIN, 7000}}) {
    DeviceTypeScope scope(type);
    auto w = Serve(sg, FanPsuStandIn::Request("GET", kFans));
    ASSERT_EQ(w.Status(), 200) << w.Body();
    Json doc = Json::parse(w.Body());
    // Four cooling elements are on the page; the first is the overall one and gives no member.
    ASSERT_EQ(doc["Members"].size(), 3u);
    const Json& first = doc["Members"][0];
    EXPECT_EQ(first["ID"], "FAN_ENCL_1");
    EXPECT_EQ(first["Name"], "FAN ENCL 1");
    EXPECT_EQ(first["CurrentSpeed"], speed) << type;
    EXPECT_EQ(first["BaseUnits"]["ID"], 19);
    EXPECT_EQ(first["RateUnits"]["ID"], 0);
    EXPECT_EQ(first["UnitModifier"], 0);
  }
  auto w = Serve(sg, FanPsuStandIn::Request("GET", kFans));
  Json members = Json::parse(w.Body())["Members"];
  // Hot swap alone, hot swap with do-not-remove, neither.
  EXPECT_EQ(members[0]["RemovalConditions"]["ID"], 4);
  EXPECT_EQ(members[1]["RemovalConditions"]["ID"], 10);
  EXPECT_EQ(members[2]["RemovalConditions"]["ID"], 2);
  // 4 and 2 are the IDs that clear and set the locate light in the LED test below; FAN_IOM_2 shows
  // 2 because its ident bit is set.
  EXPECT_EQ(members[0]["IndicatorLED"]["ID"], 4);
  EXPECT_EQ(members[1]["IndicatorLED"]["ID"], 2);
  EXPECT_EQ(members[2]["Status"]["Health"][0]["ID"], 25);
}

TEST(SesFans, MovingSpeedKeepsTheTag) {
  FanPsuStandIn sg;
  auto first = Serve(sg, FanPsuStandIn::Request("GET", kFans + "FAN_ENCL_1/"));
  ASSERT_EQ(first.Status(), 200);
  auto types = testing::FanPsuEnclosure();
  // Type 3 is cooling and element 0 the overall one, so this is FAN_ENCL_1; the bytes 03 00 give
  // 768 in place of 700.
  types[3].elements[1].status = testing::SesBytes({0x01, 0x03, 0x00, 0x80});  // 768
  FanPsuStandIn faster(types);
  auto second = Serve(faster, FanPsuStandIn::Request("GET", kFans + "FAN_ENCL_1/"));
  // The bodies differ, yet the tags must match: a tag that followed the speed would go stale
  // between a client's GET and its PUT.
  EXPECT_NE(first.Body(), second.Body());
  EXPECT_FALSE(Etag(first).empty());
  EXPECT_EQ(Etag(first), Etag(second));
  auto cached = Serve(faster, FanPsuStandIn::Request("GET", kFans + "FAN_ENCL_1/", {{"If-None-Match", Etag(first)}}));
  EXPECT_EQ(cached.Status(), 304);
}

TEST(SesFans, LocateLed) {
  FanPsuStandIn sg;
  // The tag comes from a GET of the same fan, and the record is cleared after it so that Calls()
  // shows what the PUT did alone.
  auto put = [&](const std::string& id, const std::string& body, bool withTag = true) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (withTag) headers.push_back({"If-Match", Etag(Serve(sg, FanPsuStandIn::Request("GET", kFans + id + "/")))});
    sg.ClearCalls();
    return Serve(sg, FanPsuStandIn::Request("PUT", kFans + id + "/", headers, body));
  };
  // The sg_ses index does not follow the fan's place on the page: FAN_IOM_2 is the second fan but
  // is addressed as 3,5. FAN_OTHER gets 404 for its LED although it is a member. An ID of 3 is
  // accepted with 200 and issues no command.
  struct Case {
    std::string id, body;
    int status;
    std::string message, call;
  } cases[] = {
      {"FAN_IOM_2", R"({"IndicatorLED":{"ID":2}})", 200, "", "/dev/sg9 -I3,5 --set locate\n"},
      {"FAN_ENCL_1", R"({"IndicatorLED":{"ID":4}})", 200, "", "/dev/sg9 -I3,0 --clear locate\n"},
      {"FAN_IOM_2", R"({"IndicatorLED":{"ID":3}})", 200, "", ""},
      {"FAN_OTHER", R"({"IndicatorLED":{"ID":2}})", 404, "IndicatorLED instance not found", ""},
      {"FAN_IOM_2", R"({"IndicatorLED":{}})", 400, "Nil object when changing Fan IndicatorLED", ""},
      {"FAN_IOM_2", R"({"IndicatorLED":)", 400, "Error calling Unmarshal (invalid JSON) on body for Device:{\"IndicatorLED\":", ""},
  };
  for (const auto& c : cases) {
    auto w = put(c.id, c.body);
    EXPECT_EQ(w.Status(), c.status) << c.id << " " << c.body << " " << w.Body();
    EXPECT_EQ(Message(w), c.message) << c.id << " " << c.body;
    EXPECT_EQ(sg.Calls(), c.call) << c.id << " " << c.body;
  }
  EXPECT_EQ(put("FAN_IOM_2", R"({"IndicatorLED":{"ID":2}})", false).Status(), 428);
  EXPECT_EQ(sg.Calls(), "");
  EXPECT_EQ(Serve(sg, FanPsuStandIn::Request("PUT", kFans, {}, R"({"IndicatorLED":{"ID":2}})")).Status(), 405);

  setenv("SGSES_INDEX_RC", "1", 1);
  auto failed = put("FAN_IOM_2", R"({"IndicatorLED":{"ID":2}})");
  unsetenv("SGSES_INDEX_RC");
  EXPECT_EQ(failed.Status(), 400);
  EXPECT_EQ(Message(failed), "Error setting IndicatorLED, error:exit status 1");

  DeviceTypeScope blade(global::DeviceSaranthBMCBladeN);
  // Without an enclosure on a blade the LED is reported as nil although the body names one.
  auto noEnclosure = Serve(sg, FanPsuStandIn::Request("PUT", kFans + "FAN_IOM_2/?IPAddress=127.0.0.1:1",
                                                      {}, R"({"IndicatorLED":{"ID":2}})"), false);
  EXPECT_EQ(Message(noEnclosure), "Nil object when changing Fan IndicatorLED");
}

TEST(SesFans, LocateLedOfAProxiedEnclosure) {
  FanPsuStandIn sg;
  testing::RedfishEnclosure enc;
  enc.Script(R"([{"status": 200, "json": {}}])");
  const std::string target = kFans + "FAN_IOM_2/?IPAddress=" + enc.address();
  // No If-Match is sent: with an IPAddress the PUT goes through without a tag, where the local one
  // above got 428.
  auto w = Serve(sg, FanPsuStandIn::Request("PUT", target, {}, R"({"IndicatorLED":{"ID":2}})"), false);
  EXPECT_EQ(w.Status(), 200) << w.Body();
  Json reqs = enc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q["path"], "/redfish/v1/Chassis/FAN_IOM_2/Actions/Chassis.Locate");
    EXPECT_EQ(q["body"], R"({"LocateState": "On"})");
  }
  EXPECT_EQ(reqs[0]["authorization"], testing::RedfishEnclosure::kDefaultAuthorization);
  EXPECT_EQ(sg.Calls(), "") << "no sg_ses change for a proxied enclosure";

  enc.Script(R"([{"status": 400, "json": {"error": {"message": "x"}}}])");
  auto refused = Serve(sg, FanPsuStandIn::Request("PUT", target, {}, R"({"IndicatorLED":{"ID":4}})"), false);
  EXPECT_EQ(refused.Status(), 400);
  EXPECT_EQ(Message(refused), "Error modifying IndicatorLED");

  // An address outside every netmask gets nothing.
  testing::RedfishEnclosure::SetNetmask("10.0.0.0/8");
  auto unknown = Serve(sg, FanPsuStandIn::Request("PUT", target, {}, R"({"IndicatorLED":{"ID":2}})"), false);
  EXPECT_EQ(unknown.Status(), 400);
  EXPECT_EQ(Message(unknown), "Error modifying IndicatorLED");
  // The peer has seen two requests since its start, so the third PUT was stopped before it was
  // sent.
  EXPECT_EQ(enc.Requests().size(), 2u);
}

TEST(SwitchFans, DatabaseEntries) {
  auto fans = ParseNetworkFans(testing::ReadFile(std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/redis/fan_info.json"));
  // The entries are expected in text order, so FAN 10 stands before FAN 2. The optional fields
  // tell a value that is unset from the text "N/A", which is kept as it is.
  struct Want {
    std::string name;
    int64_t speed, removal, health;
    std::optional<std::string> model, serial;
  } want[] = {
      {"FAN 1", 40, 2, 25, {}, {}},  // "status" in lower case is not "True"
      {"FAN 10", 60, 4, 5, "FAN-M1", "SN10"},
      {"FAN 2", 57, 2, 5, "N/A", "N/A"},
      {"FAN 3", 0, 2, 25, {}, {}},
  };
  ASSERT_EQ(fans.size(), std::size(want));
  for (std::size_t i = 0; i < fans.size(); ++i) {
    const Fan& f = *fans[i];
    EXPECT_EQ(f.Base->Name, want[i].name);
    EXPECT_EQ(f.Base->ID, netx::httpx::MakeID(want[i].name));
    EXPECT_EQ(f.CurrentSpeed, want[i].speed) << want[i].name;
    EXPECT_EQ(f.RemovalConditions->ID, want[i].removal) << want[i].name;
    EXPECT_EQ(f.Base->Status->Health.at(0)->ID, want[i].health) << want[i].name;
    EXPECT_EQ(f.BaseUnits->ID, 65);
    EXPECT_EQ(f.PartNumber, want[i].model);
    EXPECT_EQ(f.SerialNumber, want[i].serial);
  }
}

TEST(SwitchFans, ServedFromTheTool) {
  testing::FakeTools tools;
  tools.Add("redis-dump", "cat '" + std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/redis/fan_info.json'");
  SetExecSource(logx::ExecSource());
  // The fans are made anew for each request, so a replaced redis-dump takes effect on the next
  // one. Handler gets neither an enclosure nor a runner.
  auto serve = [](http::Request r) {
    http::ResponseWriter w;
    component::base::Call call(w, r, component::base::FactsOf(r).user);
    Handler(NewNetworkDeviceFans(r), call, nullptr, nullptr);
    return w;
  };
  auto second = serve(FanPsuStandIn::Request("GET", "/Network/Devices/S1/Fans/FAN_10/"));
  ASSERT_EQ(second.Status(), 200) << second.Body();
  Json doc = Json::parse(second.Body());
  EXPECT_EQ(doc["Name"], "FAN 10");
  EXPECT_EQ(doc["Status"]["Health"][0]["ID"], 5);
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{"redis-dump -d 6 -k FAN_INFO* -y"}));

  // A current tag and a well-formed body still give 400, since a switch fan has no LED to change.
  auto put = serve(FanPsuStandIn::Request("PUT", "/Network/Devices/S1/Fans/FAN_10/",
                                          {{"If-Match", Etag(second)}}, R"({"IndicatorLED":{"ID":2}})"));
  EXPECT_EQ(put.Status(), 400);
  EXPECT_EQ(Message(put), "Nil object when changing Fan IndicatorLED");

  tools.Add("redis-dump", "echo broken >&2", 1);
  auto none = serve(FanPsuStandIn::Request("GET", "/Network/Devices/S1/Fans/"));
  EXPECT_EQ(none.Status(), 200);
  // A failing tool leaves a collection without the Members key and status 200, not an error.
  EXPECT_FALSE(Json::parse(none.Body()).contains("Members"));
}

}  // namespace
}  // namespace veltrane::element::fan
