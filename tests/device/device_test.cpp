/*
 * Exercises a device document from construction to the requests that act on it: its schema marks
 * and JSON form, the merging of duplicates, the jobs a PUT starts, and the Support document below
 * it. Action tests pass a body through Act, which parses it and hands it to DoAction; hooks set on
 * the job registry write down what would have run, and a fake storage stack does the same for its
 * requests. The device type, the job registry, the restart hook and the admin check are
 * process-wide, so what a test changes must be put back before the next one runs. Expected log
 * lines are found in the fixture's log.
 */
#include "device/device.h"

#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "../global/files_fixture.h"
#include "component/base/element.h"
#include "component/base/resource.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "job/jobs.h"
#include "libs/cim/location.h"
#include "libs/schema/passes.h"
#include "peers/fake_storage_stack.h"
#include "element/fan/fan.h"
#include "fabric/vlantag/vlantag.h"
#include "support/jobs.h"
#include "telemetry/telemetry.h"
#include "support/faketools.h"

namespace veltrane::device {
namespace {

using Json = nlohmann::json;

// Converts plain numbers to the schema's value type, so that a whole enum can be compared with ==,
// order and length included.
std::vector<schema::EnumValue> Ints(std::vector<int64_t> v) { return {v.begin(), v.end()}; }
std::vector<schema::EnumValue> Texts(std::vector<std::string> v) { return {v.begin(), v.end()}; }

class DeviceDoc : public testing::ServiceFilesTest {};

TEST_F(DeviceDoc, FormatAndSanitizeInputsFollowTheSupportedMethods) {
  // The first list holds the secure erase methods, the second the sanitize methods. The secure
  // erase list is deliberately out of order: {2, 0} has to come out as the enum {0, 2}, with the
  // names in the same order as the IDs.
  DevicePtr dv = New({2, 0}, {4});
  schema::Fill(json::RecordView(*dv));
  const SecureErase& se = *dv->Format->SecureErase;
  EXPECT_EQ(se.IDSchema->SchemaEnum, Ints({0, 2}));  // method order, not list order
  EXPECT_EQ(se.NameSchema->SchemaEnum, Texts({"No secure erase.", "Crypto secure erase."}));
  EXPECT_EQ(se.IDSchema->SchemaWriteOnly, true);
  EXPECT_EQ(se.IDSchema->SchemaReadOnly, false);
  EXPECT_EQ(se.NameSchema->SchemaReadOnly, true);
  EXPECT_EQ(dv->Format->SetCountSchema->SchemaEnum, Ints({1, 2, 4, 8}));
  EXPECT_EQ(dv->Format->Schema->SchemaWriteOnly, true);
  EXPECT_EQ(dv->Sanitize->IDSchema->SchemaEnum, Ints({4}));
  EXPECT_EQ(dv->Sanitize->NameSchema->SchemaEnum, Texts({"Start crypto erase."}));
  // The log shows the list as it was given, [2 0], while the enum above is in method order. Each
  // method left out of the list is reported with its number, here 1 for secure erase and 2 for
  // sanitize.
  EXPECT_NE(Log().find("Secure erase option not supported: 1, supported options: [2 0]"), std::string::npos);
  EXPECT_NE(Log().find("Sanitize option not supported: 2, supported options: [4]"), std::string::npos);

  // With no supported methods there is nothing a client could choose, so the enum is empty and the
  // ID inputs change from write-only to read-only.
  DevicePtr none = New({}, {});
  schema::Fill(json::RecordView(*none));
  EXPECT_TRUE(none->Format->SecureErase->IDSchema->SchemaEnum.empty());
  EXPECT_EQ(none->Format->SecureErase->IDSchema->SchemaReadOnly, true);
  EXPECT_EQ(none->Sanitize->IDSchema->SchemaReadOnly, true);
  // Action inputs carry neither mark until the tree offers them.
  EXPECT_FALSE(none->RebootSchema->SchemaReadOnly.has_value());
  EXPECT_FALSE(none->RebootSchema->SchemaWriteOnly.has_value());
  none->offered.Reboot = true;
  // Drops the record made by the first Fill, so the write-only mark checked below can come only
  // from the second Fill, which sees Reboot as offered.
  none->RebootSchema.reset();
  schema::Fill(json::RecordView(*none));
  EXPECT_EQ(none->RebootSchema->SchemaWriteOnly, true);
  EXPECT_FALSE(none->RebootSchema->SchemaReadOnly.has_value());
  // The data form of a bare device: nothing but the inputs' own records.
  EXPECT_EQ(json::MarshalData(*New({}, {})), R"({"Sanitize":{},"Format":{"SecureErase":{}}})");
  // An empty address list leaves Members out altogether instead of writing an empty array.
  EXPECT_EQ(json::Marshal(*NewIPAddresses({})), "{}");
}

TEST_F(DeviceDoc, DuplicatesMergeIntoTheFirstDevice) {
  auto dev = [](std::string id, std::string self, std::vector<std::string> aliases) {
    DevicePtr d = New({}, {});
    d->ID = id;
    d->Self = self;
    d->SelfAliases = aliases;
    return d;
  };
  auto a = dev("x", "s1", {"a"});
  // The third entry shares the ID "x" with the first, so it is folded into it, while "y" stays a
  // device of its own. Of its aliases "A" equals "a" apart from case and is dropped, and "b" is
  // added; its Self "S2" follows after the aliases. That gives a, b, S2 and leaves two devices.
  auto merged = AggregateDuplicateDeviceIdentifier({a, dev("y", "s9", {}), dev("x", "S2", {"A", "b"})});
  ASSERT_EQ(merged.size(), 2u);
  // Compares pointers: the first device is changed in place and returned, not replaced by a merged
  // copy, which is why the aliases can be read from `a` below.
  EXPECT_EQ(merged[0], a);
  EXPECT_EQ(a->SelfAliases, (std::vector<std::string>{"a", "b", "S2"}));
  // The same Self in other letters adds nothing; a new Self is added once.
  AggregateDuplicateDeviceIdentifier({a, dev("x", "S1", {}), dev("x", "s3", {}), dev("x", "s3", {})});
  // `a` still carries the aliases of the first merge. "S1" matches its own Self "s1", and the
  // second "s3" matches the alias that the first one added, so the list grows by one.
  EXPECT_EQ(a->SelfAliases, (std::vector<std::string>{"a", "b", "S2", "s3"}));
  EXPECT_NE(Log().find("Removing duplicate device, id:x"), std::string::npos);

  // One device without an ID empties the whole result, the valid `a` included. The failure shows
  // up as a log line and an empty list, not as an exception reaching the caller.
  auto noID = New({}, {});
  noID->Self = "s";
  EXPECT_TRUE(AggregateDuplicateDeviceIdentifier({a, noID}).empty());
  EXPECT_NE(Log().find("Panic : "), std::string::npos);
}

TEST_F(DeviceDoc, LinksOnlyAndPlaceholder) {
  DevicePtr dv = New({}, {});
  dv->SetMembersToNil();  // nothing present: nothing changes
  EXPECT_EQ(json::MarshalData(*dv), R"({"Sanitize":{},"Format":{"SecureErase":{}}})");
  // Gives the collection both a link and a member, so that the links-only form can be told apart
  // from an empty one: afterwards Self must remain and Members must be gone.
  auto fans = std::make_shared<element::fan::Fans>();
  fans->Bases = std::make_shared<component::base::Bases>();
  fans->Bases->Self = "f/";
  fans->Members.push_back(std::make_shared<element::fan::Fan>());
  dv->Set("Fans", fans);
  auto jobs = std::make_shared<job::Jobs>();
  jobs->Members.push_back(std::make_shared<job::Job>());
  dv->Set("Jobs", jobs);
  // Support has no member list; what the links-only form removes here is the RemoteDebug value,
  // leaving its Self.
  auto support = NewSupport();
  support->Self = "s/";
  support->RemoteDebug = true;
  dv->Set("Support", support);
  auto samples = std::make_shared<telemetry::Telemetry>();
  samples->Members = telemetry::RawJSON{R"({"a":1})"};
  dv->Set("Telemetry", samples);
  // The device's own lists and a collection without a links-only form stay.
  dv->IPAddresses = NewIPAddresses({"192.0.2.1"});
  auto tags = std::make_shared<fabric::vlantag::VLANTags>();
  tags->Members.push_back(std::make_shared<fabric::vlantag::VLANTag>());
  dv->Set("VLANTags", tags);
  // A name set again keeps its place.
  dv->Set("Telemetry", samples);
  dv->SetMembersToNil();
  // Removes the Format and Sanitize inputs, which a bare device otherwise writes even when they
  // are empty, as the first check of this test shows.
  dv->SetWriteOnlyToNil();
  EXPECT_EQ(json::MarshalData(*dv),
            R"({"IPAddresses":{"Members":[{"IPAddress":"192.0.2.1"}]},"Fans":{"Self":"f/"},"Jobs":{},)"
            R"("Support":{"Self":"s/"},"Telemetry":{},"VLANTags":{"Members":[{}]}})");

  // The placeholder is checked for what it leaves out as well as for what it holds. Absent keys
  // are tested with contains, because operator[] on a non-const json object would insert the key
  // as null.
  DevicePtr u = UnknownDeviceSummary();
  auto j = Json::parse(json::MarshalData(*u));
  EXPECT_EQ(j["ID"], "Unknown");
  EXPECT_EQ(j["SystemType"]["ID"], 0);
  EXPECT_EQ(j["IPAddresses"]["Members"][0]["IPAddress"], "Unknown");
  EXPECT_EQ(j["Capabilities"]["Members"][0]["ID"], 1);
  EXPECT_EQ(j["OperatingSystem"]["Version"], "Unknown");
  EXPECT_FALSE(j["OperatingSystem"].contains("Self"));
  EXPECT_FALSE(j.contains("Format"));
  EXPECT_FALSE(j.contains("Sanitize"));
}

// The sub-documents show at their places among the device's own properties,
// in the order the tree gave (Order) or set them, and come back typed.
TEST_F(DeviceDoc, LinksShowAtTheirPlacesAndComeBackTyped) {
  DevicePtr dv = New({}, {});
  dv->SetWriteOnlyToNil();
  constexpr std::string_view kOrder[] = {"Fans", "Jobs"};
  // The order is fixed before anything is set. Jobs is then set ahead of Fans, so Fans can come
  // first in the output only because of this list.
  dv->Order(kOrder);
  auto jobs = std::make_shared<job::Jobs>();
  dv->Set("Jobs", jobs);
  dv->Set("Fans", std::make_shared<element::fan::Fans>());
  dv->Set("Telemetry", std::shared_ptr<telemetry::Telemetry>());  // null: not shown
  dv->Set("Location", std::make_shared<cim::Location>(), Place::BeforeIndicatorLED);
  dv->Set("Support", NewSupport(), Place::AfterChassisPackageType);
  dv->ChassisPackageType = cim::NewChassisPackageType("Rack Mount Chassis");
  dv->Domain = "d";
  dv->EnclosureCover = "OK";
  dv->IndicatorLED = cim::NewIndicatorLed(2, false);
  const std::string data = json::MarshalData(*dv);
  // Looks for the quoted name with its colon, so a value or a longer name containing the same
  // letters does not match. The result is the offset of the first match.
  auto at = [&](std::string_view key) { return data.find("\"" + std::string(key) + "\":"); };
  // Has to come before the comparisons: a missing key gives npos, the largest size_t, and would
  // pass as the right-hand side of EXPECT_LT.
  for (std::string_view k : {"ChassisPackageType", "Support", "Domain", "EnclosureCover", "Location", "IndicatorLED",
                             "Fans", "Jobs"})
    ASSERT_NE(at(k), std::string::npos) << k << " in " << data;
  EXPECT_LT(at("ChassisPackageType"), at("Support"));
  EXPECT_LT(at("Support"), at("Domain"));
  EXPECT_LT(at("EnclosureCover"), at("Location"));
  EXPECT_LT(at("Location"), at("IndicatorLED"));
  EXPECT_LT(at("IndicatorLED"), at("Fans"));
  EXPECT_LT(at("Fans"), at("Jobs"));
  EXPECT_EQ(data.find("Telemetry"), std::string::npos);

  // Find returns the very object that was set, not a copy. Both a wrong type and a name that was
  // never set give null, so a caller cannot tell these two apart from the result.
  EXPECT_EQ(dv->Find<job::Jobs>("Jobs"), jobs);
  EXPECT_EQ(dv->Find<element::fan::Fans>("Jobs"), nullptr);  // another type
  EXPECT_EQ(dv->Find<job::Jobs>("Files"), nullptr);
  EXPECT_TRUE(dv->Has("Fans"));
  EXPECT_FALSE(dv->Has("Telemetry"));

  // A request body is read with the kinds of the device's sub-documents: a
  // wrong type in one of them is refused as in any other field.
  Device req;
  // Tells the empty request which type belongs to each sub-document name. This has to happen
  // before parsing, since the kinds decide how "jobs" and "Fans" are read.
  req.LinkKindsOf(*dv);
  // The key is in lower case on purpose: names in a body match without regard to case, and the
  // parsed value is found under "Jobs". An Error that converts to true means failure, hence
  // EXPECT_FALSE for success.
  Error err = json::Unmarshal(R"({"Reboot":true,"jobs":{"Members":[]}})", req);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(req.Find<job::Jobs>("Jobs"));
  err = json::Unmarshal(R"({"Reboot":true,"Fans":5})", req);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("\"Fans\""), std::string::npos) << err.Message();
}

TEST_F(DeviceDoc, UsageTextNamesTheTreeOfTheRequest) {
  // Put back by the last line of the test. The checks in between are EXPECT ones; a failing ASSERT
  // would return early and leave the changed type to later tests.
  auto saved = global::DeviceType;
  global::DeviceType = global::DeviceTIRNN;
  DevicePtr dv = New({}, {});
  EXPECT_TRUE(dv->Info().starts_with("Resource:    Compute Instance\n")) << dv->Info();
  http::Request own = http::Request::Make("OPTIONS", "/Compute/Devices/D1/");
  EXPECT_EQ(dv->InfoFor(own), dv->Info());
  // The path, not the process's own device type, selects the text: this process still runs as a
  // Compute device, yet a /Storage/ request gets the Storage wording and URI.
  http::Request proxied = http::Request::Make("OPTIONS", "/Storage/Devices/D1/?IPAddress=192.0.2.7");
  const std::string text = dv->InfoFor(proxied);
  EXPECT_TRUE(text.starts_with("Resource:    Storage Instance\n")) << text;
  EXPECT_NE(text.find("URI:         /Storage/Devices/{ID}/"), std::string::npos);
  EXPECT_EQ(text.find("admin"), std::string::npos);
  global::DeviceType = saved;
}

// ---------------------------------------------------------------------------
// Actions

class Actions : public testing::ServiceFilesTest {
 protected:
  // The base fixture comes first, and the registry is reset before DoInit so that no job of an
  // earlier test can block one here. The restart hook counts calls instead of restarting anything.
  void SetUp() override {
    ServiceFilesTest::SetUp();
    savedType_ = global::DeviceType;
    global::DeviceType = global::DeviceComputeN;
    job::Devices().Reset();
    job::SetStartDelay(std::chrono::milliseconds(300));
    SetRestart([this] {
      ++restarts_;
      return Error();
    });
    DoInit({});
  }
  // Undoes SetUp, with the base fixture last. The restart hook captures this fixture and so must
  // be removed before the fixture is destroyed.
  void TearDown() override {
    SetRestart(nullptr);
    job::SetStartDelay(std::chrono::seconds(15));
    job::Devices().Reset();
    global::DeviceType = savedType_;
    ServiceFilesTest::TearDown();
  }
  // Every kind with recording hooks answering `status`.
  void Init(int status = 202) {
    // Only five kinds are built here. Reboot and Shutdown are looked up further down all the same,
    // so InitDeviceJobs has to provide them; the pointer from FindState is used without a check.
    std::vector<job::StatePtr> kinds;
    for (const char* id : {"FactoryReset", "FirmwareActivate", "FirmwareUpdate", "FormatBlade", "Sanitize"}) {
      auto st = std::make_shared<job::State>();
      st->ID = st->FilePath = id;
      // Each of these kinds blocks all seven, itself included, so one open job is enough to turn
      // away any further action.
      st->BlocksJobs = {"Reboot", "Shutdown", "FactoryReset", "FirmwareActivate", "FirmwareUpdate", "FormatBlade",
                        "Sanitize"};
      kinds.push_back(st);
    }
    testing::InitDeviceJobs({}, kinds);
    // Copied into each hook, so it outlives this function, and the status it returns becomes the
    // answer of the action. It also holds `this`, which ties the hooks to the lifetime of the
    // fixture.
    auto record = [this, status](std::string call) {
      calls_.push_back(std::move(call));
      return status;
    };
    for (const char* id : {"Reboot", "Shutdown", "FactoryReset", "FirmwareActivate", "FirmwareUpdate"})
      job::Devices().FindState(id)->start = [record, id](const job::Args&) { return record(id); };
    job::Devices().FindState("Sanitize")->start = [record](const job::Args& a) {
      return record("Sanitize " + std::to_string(a.value));
    };
    // Writes block size, secure erase and set count in that order: a body with SetCount 8 and
    // SecureErase ID 1 but no block size is recorded as "FormatBlade 0 1 8".
    job::Devices().FindState("FormatBlade")->start = [record](const job::Args& a) {
      return record("FormatBlade " + std::to_string(a.blockSize) + " " + std::to_string(a.secureErase) + " " +
                    std::to_string(a.setCount));
    };
  }
  // Supports secure erase 0 and 1 and sanitize 2 and 4, which covers the IDs used in the request
  // bodies. Self matters as well: the Location of a started job is built on it.
  DevicePtr Dev(const std::string& self = "https://h:8443/Network/Devices/x/") {
    DevicePtr dv = New({0, 1}, {2, 4});
    dv->Self = self;
    dv->ID = "x";
    return dv;
  }
  // Returns the status from DoAction. With `fw` the request pointer is null, as a firmware upload
  // has no document to act on, though the body is still parsed and must be valid JSON. The writer
  // belongs to the caller, so headers stay in it when several calls share one.
  int Act(Device& dv, const std::string& body, http::ResponseWriter& w, bool fw = false,
          const std::string& target = "/Network/Devices/x/") {
    Device req;
    EXPECT_FALSE(json::Unmarshal(body, req)) << body;
    http::Request r = http::Request::Make("PUT", target, body);
    component::base::Call c(w, r, "admin");
    return dv.DoAction(c, fw ? nullptr : &req, fw);
  }
  global::DeviceTypeN savedType_{};
  std::vector<std::string> calls_;
  int restarts_ = 0;
};

TEST_F(Actions, OneActionPerRequestInOrder) {
  Init();
  // The storage stack takes the first description and refuses the next two
  // (busy, then another code).
  auto err = [](int code) {
    return Json{{"reply", {{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", code}, {"message", "m"}}}}}};
  };
  // Replies are used up in order: success, code 14, code 2. The three description cases must
  // therefore stay in this order in the table to get 200, 409 and 400.
  testing::FakeStorageStack stack(
      Json::array({{{"reply", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", true}}}}, err(14), err(2)}));
  ASSERT_TRUE(stack.Started());
  struct Case {
    std::string name;
    Offered offered;
    std::string body;
    bool fw;
    // 100 is what comes back when nothing in the body leads to an action, whether it is absent,
    // false, unknown or not offered.
    int status;
    std::vector<std::string> calls;
    std::string location;     // job ID of the Location, "" for none
    std::string description;  // sent to the storage stack, "" for nothing sent
  } cases[] = {
      {"description before the others, on any device", {.Reboot = true},
       R"({"Description":"d1","Reboot":true})", false, 200, {}, "", "d1"},
      {"description the stack is busy with", {}, R"({"Description":"d2"})", false, 409, {}, "", "d2"},
      {"description the stack refuses", {}, R"({"Description":"d3"})", false, 400, {}, "", "d3"},
      {"reboot before shutdown", {.Reboot = true, .Shutdown = true}, R"({"Reboot":true,"Shutdown":true})", false,
       202, {"Reboot"}, "Reboot"},
      {"reboot not offered", {.Shutdown = true}, R"({"Reboot":true})", false, 100, {}, ""},
      {"reboot false", {.Reboot = true}, R"({"Reboot":false})", false, 100, {}, ""},
      {"firmware upload", {}, "{}", true, 202, {"FirmwareUpdate"}, "FirmwareUpdate"},
      {"activate", {.FirmwareActivate = true}, R"({"FirmwareActivate":true})", false, 202, {"FirmwareActivate"},
       "FirmwareActivate"},
      {"sanitize", {}, R"({"Sanitize":{"ID":4}})", false, 202, {"Sanitize 4"}, "Sanitize"},
      {"format only on the storage blade", {}, R"({"Format":{"SetCount":2,"SecureErase":{"ID":1}}})", false, 100,
       {}, ""},
      {"factory reset", {.FactoryReset = true}, R"({"FactoryReset":true})", false, 202, {"FactoryReset"},
       "FactoryReset"},
      {"nothing", {.Reboot = true}, R"({"Other":1})", false, 100, {}, ""},
  };
  // Number of requests the stack had received by the end of the previous case; the fake keeps them
  // all, so each case is checked by how much the count grows.
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    // Jobs stay open after their hook returns 202, and each kind blocks the others. Without this
    // the second job in the table would get 409.
    for (const auto& st : job::Devices().States()) (void)st->Delete();
    DevicePtr dv = Dev();
    dv->offered = c.offered;
    http::ResponseWriter w;
    EXPECT_EQ(Act(*dv, c.body, w, c.fw), c.status);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(w.Header().Get("Location"),
              c.location.empty() ? "" : "https://h:8443/Network/Devices/x/Jobs/" + c.location + "/");
    const auto reqs = stack.Requests();
    // Exactly one more request for a description and none otherwise. ASSERT is needed because
    // back() below relies on there being an entry.
    ASSERT_EQ(reqs.size(), sent + (c.description.empty() ? 0 : 1));
    if (c.description.empty()) continue;
    sent = reqs.size();
    const Json& call = reqs.back()["parsed"];
    EXPECT_EQ(call["method"], "tmq_modify_blade");
    EXPECT_EQ(call["params"]["description"], c.description);
    EXPECT_EQ(call["params"]["identify_led"], 0);
  }
  // A running job blocks the next one: 409, nothing called.
  DevicePtr dv = Dev();
  dv->offered = {.Reboot = true, .Shutdown = true};
  http::ResponseWriter w;
  // The last case of the table deleted the earlier jobs and started none, so the reboot finds
  // nothing in its way. Its own job is left open to block the shutdown.
  EXPECT_EQ(Act(*dv, R"({"Reboot":true})", w), 202);
  calls_.clear();
  EXPECT_EQ(Act(*dv, R"({"Shutdown":true})", w), 409);
  EXPECT_TRUE(calls_.empty());
  EXPECT_NE(Log().find("PUT/POST to /Network/Devices/x/ received, but no action requested."), std::string::npos);
}

TEST_F(Actions, FormatOnTheStorageBladeTakesOnlyValidSetCounts) {
  global::DeviceType = global::DeviceSaranthStorageBladeN;
  Init();
  DevicePtr dv = Dev();
  http::ResponseWriter w;
  // Set counts are limited to 1, 2, 4 and 8. A 3 is treated as no action rather than as an error,
  // so it gives 100 and never reaches the hook; the recorded calls hold the 8 alone.
  EXPECT_EQ(Act(*dv, R"({"Format":{"SetCount":3,"SecureErase":{"ID":1}}})", w), 100);
  EXPECT_EQ(Act(*dv, R"({"Format":{"SetCount":8,"SecureErase":{"ID":1}}})", w), 202);
  EXPECT_EQ(calls_, (std::vector<std::string>{"FormatBlade 0 1 8"}));
}

TEST_F(Actions, HookRefusalsAreReportedAndCloseTheirJob) {
  Init(501);
  DevicePtr dv = Dev();
  dv->offered.Reboot = true;
  http::ResponseWriter w;
  EXPECT_EQ(Act(*dv, R"({"Reboot":true})", w), 501);
  // The refusal goes back to the client unchanged as 501, while the job's record on disk is closed
  // with RC 1. A record left open would keep blocking later jobs.
  Json rec = Json::parse(Read(job::Devices().FindState("Reboot")->FilePath));
  EXPECT_EQ(rec["RC"], 1);
  // The refused job blocks nothing.
  EXPECT_FALSE(job::Devices().Blocked("Shutdown"));
}

TEST_F(Actions, BladeLedAndDescriptionFollowTheStackAnswer) {
  global::DeviceType = global::DeviceSaranthStorageBladeN;
  Init();
  auto err = [](int code) {
    return Json{{"reply", {{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", code}, {"message", "m"}}}}}};
  };
  // Two error replies for four requests: the last two calls succeed, so the fake accepts once its
  // list is used up.
  testing::FakeStorageStack stack(Json::array({err(14), err(2)}));
  ASSERT_TRUE(stack.Started());
  DevicePtr dv = Dev();
  http::ResponseWriter w;
  EXPECT_EQ(Act(*dv, R"({"IndicatorLED":{"ID":2}})", w), 409);
  EXPECT_EQ(Act(*dv, R"({"IndicatorLED":{"ID":4}})", w), 400);
  // LED and description together travel in one request, which is why four calls make four
  // requests. The LED decides the status: 202 here, against 200 for the description alone.
  EXPECT_EQ(Act(*dv, R"({"IndicatorLED":{"ID":2},"Description":"d1"})", w), 202);
  EXPECT_EQ(Act(*dv, R"({"Description":"d2"})", w), 200);
  auto reqs = stack.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // LED ID 2 turns the identify light on (1) and ID 4 turns it off (0). A request with just a
  // description sends 0 too.
  EXPECT_EQ(reqs[0]["parsed"]["params"]["identify_led"], 1);
  EXPECT_EQ(reqs[1]["parsed"]["params"]["identify_led"], 0);
  EXPECT_EQ(reqs[2]["parsed"]["params"]["description"], "d1");
  EXPECT_EQ(reqs[3]["parsed"]["params"]["description"], "d2");
  EXPECT_EQ(reqs[3]["parsed"]["params"]["identify_led"], 0);
}

TEST_F(Actions, NameActsOnlyWhereOfferedAndDescriptionNeedsTheStack) {
  Init();
  testing::FakeTools tools;
  tools.Add("hostname", "echo node1");
  DevicePtr dv = Dev();
  http::ResponseWriter w;
  // Not offered: no call at all.
  EXPECT_EQ(Act(*dv, R"({"Name":"other"})", w), 100);
  EXPECT_TRUE(tools.Calls().empty());
  // A node without a storage stack: the description's call fails, 400.
  fabric::spdk::SetSocketPath(dir / "no.sock");
  EXPECT_EQ(Act(*dv, R"({"Description":"d","Name":"other"})", w), 400);
  fabric::spdk::SetSocketPath(std::string(fabric::spdk::kDefaultSocketPath));
  EXPECT_NE(Log().find("Error creating/modifying, error:"), std::string::npos);
  EXPECT_TRUE(tools.Calls().empty());
  // The current host name is no action.
  dv->offered.Name = true;
  // Asking for the name the host already has must not change anything. The single recorded call,
  // "hostname " with no argument, is the query for the current name; setting it would show an
  // argument.
  EXPECT_EQ(Act(*dv, R"({"Name":"node1"})", w), 100);
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{"hostname "}));
}

TEST_F(Actions, AccessServerFactoryResetRunsOncePerDevice) {
  global::DeviceType = global::DeviceTIRNN;
  Init();
  DevicePtr dv = Dev("https://h:8443/Compute/Devices/x/");
  dv->offered.FactoryReset = true;
  http::ResponseWriter w1, w2;
  // The job is named after kind and device, FactoryReset_x, instead of plain FactoryReset. The
  // second request arrives while that job is still open and gets 409.
  EXPECT_EQ(Act(*dv, R"({"FactoryReset":true})", w1, false, "/Compute/Devices/x/"), 202);
  EXPECT_EQ(w1.Header().Get("Location"), "https://h:8443/Compute/Devices/x/Jobs/FactoryReset_x/");
  EXPECT_EQ(Act(*dv, R"({"FactoryReset":true})", w2, false, "/Compute/Devices/x/"), 409);
  EXPECT_TRUE(calls_.empty());  // the device's own reset, not the kind's hook
  job::StatePtr st = job::Devices().FindState("FactoryReset_x");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->FilePath, global::JoinPath(global::Ctx().paths.support, "FactoryReset_x.job.json"));
  Json rec;
  // The reset runs after the response was sent, so its record is polled. RC is null until the job
  // ends; the loop gives up after 300 tries of 20 ms, about 6 seconds, and the check below then
  // fails on the null.
  for (int i = 0; i < 300; ++i) {
    rec = Json::parse(Read(st->FilePath));
    if (!rec["RC"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(rec["RC"], 0);
  EXPECT_EQ(rec["PercentComplete"], 100);
  for (int i = 0; i < 6000 && restarts_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(restarts_, 1);
  // Finished: the same device may be reset again.
  EXPECT_FALSE(job::Devices().Blocked("FactoryReset_x"));
}

// ---------------------------------------------------------------------------
// Support

class SupportTest : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    DoInit({});
    // Makes "admin" the sole administrator, so any other user name passed to Get counts as
    // read-only.
    component::base::SetAdminCheck([](const std::string& u) { return u == "admin"; });
  }
  void TearDown() override {
    component::base::SetAdminCheck(nullptr);
    ServiceFilesTest::TearDown();
  }
  // Sends one request through the same Serve path that a resource uses, access check included. The
  // resource is static and shared by all calls, so its loader captures nothing and builds a new
  // Support each time.
  http::ResponseWriter Get(const std::string& query, const std::string& user = "admin",
                           const std::string& method = "GET") {
    static const component::base::Resource res = SupportResource([](component::base::Call&) {
      auto s = NewSupport();
      s->Self = "https://h/Chassis/Devices/x/Support/";
      return s;
    });
    http::Request r = http::Request::Make(method, "/Chassis/Devices/x/Support/" + query);
    http::ResponseWriter w;
    component::base::Call c(w, r, user);
    component::base::Serve(res, c);
    return w;
  }
  testing::FakeTools tools;
};

TEST_F(SupportTest, QueriesSwitchRemoteDebug) {
  // Prints the key unless called with -e, which asks for the current mode. Calls without an
  // argument switch the mode on and calls with -d switch it off.
  tools.Add("remote_debug", "[ \"$1\" = -e ] || echo PGP-KEY");
  struct Case {
    std::string query;
    int status;
    std::string body;
    // A lone "remote_debug -e" shows that the mode was read for the document but the query was
    // refused before anything was switched. Giving the parameter twice is refused even when both
    // values are valid.
    std::vector<std::string> calls;
    std::string method = "GET";
  } cases[] = {
      // Its documentation without being asked for a form of it; nothing runs.
      {"", 200, "\"Enable or disable remote debug.\"", {}, "OPTIONS"},
      {"?RemoteDebug=TRUE", 200, "PGP-KEY", {"remote_debug -e", "remote_debug "}},
      {"?remotedebug=False", 200, "PGP-KEY", {"remote_debug -e", "remote_debug -d"}},
      {"?RemoteDebug=yes", 400, "Invalid value for parameter remotedebug:yes", {"remote_debug -e"}},
      {"?RemoteDebug=true&RemoteDebug=true", 400, "Invalid value for parameter remotedebug:true",
       {"remote_debug -e"}},
      {"?Other=1", 400, "Invalid Support parameter, query map:map[Other:[1]]", {"remote_debug -e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The fake adds to its list with each call, so it is emptied to let a case be compared with
    // its own calls alone.
    tools.ClearCalls();
    http::ResponseWriter w = Get(c.query, "admin", c.method);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_NE(w.Body().find(c.body), std::string::npos) << w.Body();
    EXPECT_EQ(tools.Calls(), c.calls);
  }
  // A read-only user's query runs nothing.
  tools.ClearCalls();
  // The user is turned away before the document is built: not even the -e call is made, unlike the
  // refused queries above.
  EXPECT_EQ(Get("?RemoteDebug=true", "viewer").Status(), 403);
  EXPECT_TRUE(tools.Calls().empty());
}

TEST_F(SupportTest, DocumentShowsTheMode) {
  // Both scripts are empty, so the mode cannot come from printed text. The final argument, 1 here
  // and left out below, is what turns RemoteDebug from false to true. The viewer gets 200: reading
  // needs no admin rights, switching does.
  tools.Add("remote_debug", "", 1);
  http::ResponseWriter off = Get("", "viewer");
  ASSERT_EQ(off.Status(), 200);
  EXPECT_EQ(off.Body(), R"({"Self":"https://h/Chassis/Devices/x/Support/","RemoteDebug":false})");
  tools.Add("remote_debug", "");
  EXPECT_EQ(Json::parse(Get("").Body())["RemoteDebug"], true);
}

}  // namespace
}  // namespace veltrane::device
