// The enclosure read against the HTTPS enclosure fake: what it fetches for a
// request, how the storage tree answers from it, and the credential and
// address rules of its requests.
#include "redfish/enclosure_fixture.h"

#include <gtest/gtest.h>

#include "support/deviceorder.h"

namespace veltrane::redfish {
namespace {

using namespace testfix;

TEST_F(EnclosureRead, DeviceIdentityAndTheDocumentsEachRequestNeeds) {
  Answer a = Get("abc-A/");
  ASSERT_EQ(a.status, 200) << a.body;
  Json d = a.json();
  EXPECT_EQ(d["ID"], "abc-A");
  EXPECT_EQ(d["Name"], "abc-A");
  EXPECT_EQ(d["DurableName"], "ABC");
  EXPECT_EQ(d["SerialNumber"], "S-A");
  EXPECT_EQ(d["Model"], "EN-102-J");
  std::vector<int64_t> caps;
  for (const auto& c : d["Capabilities"]["Members"]) caps.push_back(c["ID"]);
  EXPECT_EQ(caps, (std::vector<int64_t>{3, 15, 31, 47202}));
  EXPECT_EQ(d["Status"]["Details"], Json::array({"None"}));
  EXPECT_EQ(d["IndicatorLED"]["ID"], 2);
  EXPECT_EQ(d["PowerState"]["ID"], 4);
  EXPECT_EQ(d["EnclosureCover"], "OK");
  EXPECT_FALSE(d.contains("Format"));
  EXPECT_FALSE(d.contains("Sanitize"));
  // The sections' collections show in the order the device document always had.
  const std::vector<std::string> keys = testing::DeviceKeys(a.body);
  EXPECT_EQ(keys, testing::InDeviceOrder(keys));
  EXPECT_GT(keys.size(), 10u) << a.body;
  EXPECT_EQ(enc_.Paths(), Plan({{kRoot, kOobmA, kChassis}, kSetB, {kOobmA, kOobmB, kStorage, kFwStatus}}));
  for (const auto& r : enc_.Requests()) {
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["user"], "def");
  }

  enc_.Reset();
  enc_.Documents(Healthy());
  EXPECT_EQ(Get("ABC-a").status, 200);
  EXPECT_EQ(Get("ABC-a").json()["ID"], "abc-A");

  enc_.Reset();
  enc_.Documents(Healthy());
  (void)Get("abc-A/Fans/");
  EXPECT_EQ(enc_.Paths(), Plan({{kRoot, kOobmA, kChassis}, Fans(), {"/redfish/v1/Chassis/Enclosure/Thermal"}}));

  // The IOM-B firmware is read only when the IOM-A one gives nothing.
  enc_.Reset();
  enc_.Documents(Healthy());
  enc_.Faults({{kOobmA, {{"status", 200}, {"text", "null"}}}});
  (void)Get("abc-A/Sensors/");
  EXPECT_EQ(enc_.Paths(), Plan({{kRoot, kOobmA, kOobmB, kChassis},
                                {"/redfish/v1/Chassis/Enclosure/Power", "/redfish/v1/Chassis/Enclosure/Thermal"}}));

  // Another enclosure at the address is not this device.
  enc_.Reset();
  enc_.Documents(Healthy());
  EXPECT_EQ(Get("xyz-A/").status, 404);
}

TEST_F(EnclosureRead, FirmwareGateUnauthorizedAndDocumentErrors) {
  // A missing document ends the read on a firmware that should have it.
  enc_.Faults({{kIomAFru, {{"status", 404}, {"text", ""}}}});
  Answer gate = Get("abc-A/");
  EXPECT_EQ(gate.status, 504) << gate.body;
  EXPECT_EQ(gate.json()["Response"]["Message"], kTimedOut);
  EXPECT_EQ(enc_.Paths().back(), kIomAFru) << "nothing is read after the gate closes";

  enc_.Documents({{kOobmA, {{"Version", std::string(kFwVerChecker)}}}});
  Answer tolerant = Get("abc-A/");
  ASSERT_EQ(tolerant.status, 200) << tolerant.body;
  EXPECT_EQ(tolerant.json()["Status"]["Details"], Json::array({"None"}));

  // Error documents name themselves in the details and count as absent.
  enc_.Faults({{kIomAFru, {{"status", 500}, {"json", {{"error", {{"message", "FRU gone"}}}}}}},
               {"/redfish/v1/Chassis/HEMModuleAFRU", {{"status", 200}, {"json", {{"error", Json::object()}}}}},
               {"/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate/Status",
                {{"status", 400}, {"json", {{"error", {{"code", 1}}}}}}}});
  Json cover = Healthy()[kChassis];
  cover["Oem"]["TMQ"]["CoverSensor"] = "Open";
  enc_.Documents({{kChassis, cover}});
  Answer errs = Get("abc-A/");
  ASSERT_EQ(errs.status, 200) << errs.body;
  EXPECT_EQ(errs.json()["Status"]["Details"],
            Json::array({"Controllers: IOM-A: FRU gone", "Operating System: FW Status Check: <nil>",
                         "Enclosure Cover Sensor: Open Status", "Jobs: FW Status Check: <nil>"}));

  // A refused credential: the unauthorised stand-in, nothing more read.
  enc_.Reset();
  enc_.Documents(Healthy());
  enc_.Faults({{kChassis, {{"status", 401}, {"json", {{"error", {{"message", "401 Unauthorized"}}}}}}}});
  std::vector<device::DevicePtr> dvs = Read("abc-A/");
  ASSERT_EQ(dvs.size(), 1u);
  EXPECT_EQ(dvs[0]->ID.value_or(""), "Unknown");
  Json u = Json::parse(dvs[0]->String());
  EXPECT_EQ(u["Status"]["State"]["ID"], 65545);
  EXPECT_EQ(u["Status"]["Health"][0]["ID"], 0);
  EXPECT_EQ(u["SystemType"]["ID"], 0);
  EXPECT_EQ(enc_.Paths(), (std::vector<std::string>{kRoot, kOobmA, kChassis}));
}

// Documents of the wrong shape or type, and JSON nested too deeply to read,
// are the enclosure's fault: 502 naming it, answered once.
TEST_F(EnclosureRead, InvalidAnswersAnswer502Once) {
  struct Case {
    const char* what;
    Json chassisChange;
    std::string chassisText;  // served as it is instead of the document
  } cases[] = {
      {"no storage link", {{"Links", {{"Storage", Json::array()}}}}, ""},
      {"no OEM block", {{"Oem", "none"}}, ""},
      {"error no object", {{"error", "bad"}}, ""},
      {"wrong types", {{"Links", "x"}, {"SerialNumber", 5}, {"Status", Json::array({1})}}, ""},
      {"nested too deeply", Json::object(), std::string(200000, '[') + std::string(200000, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    enc_.Reset();
    enc_.Documents(Healthy());
    if (c.chassisText.empty()) {
      Json chassis = Healthy()[kChassis];
      chassis.update(c.chassisChange);
      enc_.Documents({{kChassis, chassis}});
    } else {
      enc_.Faults({{kChassis, {{"status", 200}, {"text", c.chassisText}}}});
    }
    Answer a = Get("abc-A/");
    EXPECT_EQ(a.status, 502) << a.body;
    EXPECT_EQ(a.body.find("Stack"), std::string::npos);
    // Only one answer was written: the body is one JSON document naming the fault.
    const Json body = Json::parse(a.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << a.body;
    EXPECT_TRUE(body["Response"]["Message"].get<std::string>().starts_with(
        "Invalid answer from the enclosure at " + enc_.address() + ": "))
        << a.body;
  }
  EXPECT_NE(Log().find("Invalid answer from the enclosure"), std::string::npos);
}

TEST_F(EnclosureRead, UnknownAddressesAndClosedPorts) {
  for (const std::string& address :
       std::vector<std::string>{"a@127.0.0.1", "127.0.0.2", enc_.address() + ":8443", "../x", "h/x"}) {
    SCOPED_TRACE(address);
    Answer a = Get("abc-A/", address);
    EXPECT_EQ(a.status, 400) << a.body;
  }
  EXPECT_TRUE(enc_.Requests().empty());

  // No service root: nothing to serve, and the log names the enclosure.
  enc_.Faults({{kRoot, {{"close", true}}}});
  EXPECT_EQ(Get("abc-A/").status, 404);
  EXPECT_EQ(enc_.Paths(), (std::vector<std::string>{kRoot}));
  EXPECT_NE(Log().find("The enclosure at " + enc_.address() + " gave no service root: "), std::string::npos) << Log();
}

TEST_F(EnclosureRead, StoredCredentialFirstAndReplyShapes) {
  // The search engine holds one credential, for the enclosure's address.
  const Json seed = {{"indices",
                      {{global::kAssetsIndex,
                        {{netx::httpx::MakeID(enc_.address()),
                          {{"Accounts", {{{"UserID", "ops"}, {"BasicAuthentication", {{"UserPassword", "s3cret"}}}}}}}}}}}},
                     {"aliases", {{std::string(global::kAssetsIndex) + "-alias", global::kAssetsIndex}}}};
  std::ofstream(dir / "seed.json") << seed.dump();
  testing::PeerProcess es({testing::PeerScript("fake_search_engine.py"), "--data", dir / "seed.json"});
  ASSERT_NE(es.port(), 0);
  std::shared_ptr<const es::ElasticSearch> conn;
  ASSERT_FALSE(es::New({es.url()}, "", "", conn));
  global::Elastic = conn;

  // A host name the store does not hold is no device either.
  testing::RedfishEnclosure::SetNetmask("");
  EXPECT_EQ(Get("abc-A/", "encl.example").status, 400);
  ASSERT_EQ(Get("abc-A/").status, 200) << "the store makes the address known";
  for (const auto& r : enc_.Requests()) EXPECT_EQ(r["user"], "ops");

  enc_.Reset();
  const redfishclient::Credentials creds = global::RedfishCredentials();
  auto url = [&](const char* p) { return redfishclient::RedfishURL(enc_.address(), {p}); };
  enc_.Faults({{"/redfish/v1/null", {{"status", 200}, {"text", "null"}}},
               {"/redfish/v1/list", {{"status", 200}, {"text", "[]"}}},
               {"/redfish/v1/html", {{"status", 401}, {"text", "<html>no</html>"}}},
               {"/redfish/v1/empty", {{"status", 200}, {"text", "{}"}}},
               {"/redfish/v1/refused", {{"status", 401}, {"json", {{"error", {{"message", "no"}}}}}}}});
  for (const char* p : {"null", "list", "html"})
    EXPECT_FALSE(redfishclient::GetRedfishRequest(creds, url(p), enc_.address())) << p;
  auto empty = redfishclient::GetRedfishRequest(creds, url("empty"), enc_.address());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::object());
  auto refused = redfishclient::GetRedfishRequest(creds, url("refused"), enc_.address());
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->contains("error"));

  // An element action refused to the stored account is tried once with the
  // default.
  enc_.Reset();
  enc_.Script(R"([{"status": 400, "json": {"error": {"message": "x"}}}, {"status": 204}])");
  redfishclient::RedfishReply rep = redfishclient::setRedfishRetryingPost(creds, url("Chassis"), enc_.address(), "{}");
  EXPECT_FALSE(rep.Failed()) << rep.Reason();
  Json reqs = enc_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["user"], "ops");
  EXPECT_EQ(reqs[1]["user"], "def");
  EXPECT_EQ(reqs[1]["body"], "{}");
}

}  // namespace
}  // namespace veltrane::redfish
