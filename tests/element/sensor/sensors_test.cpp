/*
 * Sends whole HTTP requests through the route table to the sensor collections of a test enclosure
 * and a test switch. Serve builds the request, the registered Tree function picks the device by
 * path, and Handler answers. The enclosure's pages are read from files on each request, so a test
 * can rewrite them and see the effect in the next reply. Checks cover membership, tags, the
 * indicator change down to the bytes sent, allowed methods and tool failure.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "libs/enclosure/enclosure.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/route.h"
#include "element/sensor/sensor.h"
#include "element/sensor/sesfixture.h"
#include "support/faketools.h"
#include "support/paths.h"

namespace veltrane::element::sensor {
namespace sensors_test {
namespace {

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/sensors/";

// A test device tree: /Storage/Devices/SensE9/Sensors/ from the pages of
// /dev/sg9, /Network/Devices/SensSw/Sensors/ from the switch's tool, both
// built afresh per request as the device roots do.
class SensorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writes fresh default pages for each test, so a change made by Rewrite does not reach the
    // next one.
    testing::WriteSesSensorPages(sgses_.Dir(), testing::SensorEnclosure());
    logx::SetLogging(logDir_ / "log", "debug", 1 << 30);
    // SetUp runs before each test, but the routes last for the whole process, so the static flag
    // registers them only once.
    static bool registered = false;
    if (!registered) {
      registered = true;
      netx::httpx::RegisterRoute("/Storage/Devices/SensE9/", Tree, true);
      netx::httpx::RegisterRoute("/Network/Devices/SensSw/", Tree, true);
    }
  }
  // Runs before the fixture's members are destroyed, so the logger has let go of the file when its
  // directory is removed.
  void TearDown() override { logx::SetLogging("", "error", 1 << 30); }

  // Static, because the route outlives each fixture object: it must not hold a pointer to the test
  // that registered it.
  static void Tree(http::ResponseWriter& w, http::Request& r) {
    static const logx::ExecSource runner;
    component::base::Call call(w, r, component::base::FactsOf(r).user);
    // The switch has no enclosure, so null is passed, and its sensors come from the tool through
    // the runner.
    if (r.path.starts_with("/Network/")) return Handler(NewNetworkDeviceSensors(r), call, nullptr, &runner);
    auto enc = std::make_shared<enclosure::SesEnclosure>();
    enc->SCSIEnclosureDevice = std::make_shared<scsi::Device>();
    // The handle is set on the device here and again on its pages below, because the pages are
    // read through their own copy of it.
    enc->SCSIEnclosureDevice->DeviceHandle = "/dev/sg9";
    enc->SCSIEnclosureDevice->Pages = std::make_shared<scsi::ses::Pages>();
    enc->SCSIEnclosureDevice->Pages->DeviceHandle = "/dev/sg9";
    // The call returns something that tests true on failure, so EXPECT_FALSE demands that the
    // pages were read.
    EXPECT_FALSE(enc->SCSIEnclosureDevice->Pages->GetSesSupportedPages(&runner, {0x01, 0x02, 0x05, 0x07}));
    // Only raw pointers are passed on. The shared pointer in this function keeps the enclosure
    // alive until Handler returns.
    Handler(NewSes(r, enc.get()), call, enc.get(), &runner);
  }

  static http::ResponseWriter Serve(const std::string& method, const std::string& target,
                                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                                    const std::string& body = {}) {
    http::Request r = http::Request::Make(method, target, body);
    // The host appears in the Self and Location links, so it has to be fixed for the replies to be
    // predictable.
    r.host = "10.0.0.5:8080";
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:5555";
    // Sets the user on the request before it is routed, as the tests do not log in.
    netx::httpx::AdmissionOf(r).user = "admin";
    for (const auto& [k, v] : headers) r.header.Add(k, v);
    http::ResponseWriter w;
    netx::httpx::ServeRoutes(w, r);
    return w;
  }
  // Returns "" for a body that is not JSON or has no Response, instead of throwing.
  static std::string Message(const http::ResponseWriter& w) {
    auto j = nlohmann::json::parse(w.Body(), nullptr, false);
    return j.is_object() && j.contains("Response") ? j["Response"].value("Message", "") : "";
  }
  // A member without an ID adds "" to the list, so it shows up as a mismatch. A reply without
  // Members gives an empty list.
  static std::vector<std::string> IDs(const http::ResponseWriter& w) {
    std::vector<std::string> out;
    auto j = nlohmann::json::parse(w.Body(), nullptr, false);
    if (j.is_object() && j.contains("Members"))
      for (const auto& m : j["Members"]) out.push_back(m.value("ID", ""));
    return out;
  }
  // The sg_ses calls that were no page reads, with the control pages' lines.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    std::istringstream in(sgses_.Calls());
    for (std::string l; std::getline(in, l);)
      if (l.find("-rr") == std::string::npos) out.push_back(l);
    return out;
  }
  // Replaces the pages on disk. The next request sees them because Tree reads the pages anew each
  // time.
  void Rewrite(std::vector<testing::SesSensorType> types) { testing::WriteSesSensorPages(sgses_.Dir(), types); }

  testing::SgSesStandIn sgses_;
  testing::TempDir logDir_;
};

TEST_F(SensorsTest, EnclosureCollectionAndSelection) {
  http::ResponseWriter all = Serve("GET", "/Storage/Devices/SensE9/Sensors/");
  ASSERT_EQ(all.Status(), 200) << all.Body();
  EXPECT_EQ(IDs(all), (std::vector<std::string>{"TEMP_PSU_A_AMB", "Temp_Zero", "VOLT_12V", "VOLT_AC_12", "VOLT_X",
                                                "IOM_B_5V", "PSU_A_IN"}));
  EXPECT_FALSE(all.Header().Get("Etag").empty());

  // The type query keeps only the three voltage sensors, in the same order as in the full
  // collection.
  http::ResponseWriter volts = Serve("GET", "/Storage/Devices/SensE9/Sensors/?type=voltagesensor");
  EXPECT_EQ(IDs(volts), (std::vector<std::string>{"VOLT_12V", "VOLT_AC_12", "VOLT_X"}));

  // An overall element is no member.
  http::ResponseWriter overall = Serve("GET", "/Storage/Devices/SensE9/Sensors/Volts/");
  EXPECT_EQ(overall.Status(), 404);
  EXPECT_EQ(Message(overall), "Sensors is nil or Sensors has no instances.");
  // Without the trailing slash the reply is a redirect, not the collection.
  EXPECT_EQ(Serve("GET", "/Storage/Devices/SensE9/Sensors").Status(), 301);
}

TEST_F(SensorsTest, EnclosureTagLeavesOutNonNegativeReadings) {
  const std::string temp = "/Storage/Devices/SensE9/Sensors/TEMP_PSU_A_AMB/";
  const std::string acVolts = "/Storage/Devices/SensE9/Sensors/VOLT_AC_12/";
  // Both tags are taken before the pages change, to be compared with the tags after it.
  const std::string tempTag = std::string(Serve("GET", temp).Header().Get("Etag"));
  const std::string acTag = std::string(Serve("GET", acVolts).Header().Get("Etag"));
  ASSERT_FALSE(tempTag.empty());

  auto types = testing::SensorEnclosure();
  // The raw byte is 20 above the temperature, so 46 reads as 26 C. Index 0 is the overall element,
  // which makes index 1 the first member.
  types[0].elements[1].status = testing::SesBytes({0x01, 0, 46, 0});           // 25 C -> 26 C
  // 0xFFFE is -2 as a signed 16-bit number, in steps of 10 mV, hence -20 mV. A negative reading
  // does count towards the tag, so this change must alter it.
  types[1].elements[2].status = testing::SesBytes({0x05, 0, 0xFF, 0xFE});      // -10 mV -> -20 mV
  Rewrite(types);
  http::ResponseWriter warmer = Serve("GET", temp);
  EXPECT_NE(warmer.Body().find("\"CurrentReading\":26,"), std::string::npos) << warmer.Body();
  // The body now shows 26, yet the tag is the same as for 25.
  EXPECT_EQ(warmer.Header().Get("Etag"), tempTag);
  EXPECT_NE(Serve("GET", acVolts).Header().Get("Etag"), acTag);
  // The cached document is not served for a query.
  EXPECT_EQ(Serve("GET", temp, {{"If-None-Match", tempTag}}).Status(), 304);
  EXPECT_EQ(Serve("GET", temp + "?x=1", {{"If-None-Match", tempTag}}).Status(), 200);
}

TEST_F(SensorsTest, EnclosureIndicatorChange) {
  const std::string volts = "/Storage/Devices/SensE9/Sensors/VOLT_12V/";
  http::ResponseWriter got = Serve("GET", volts);
  const std::string tag = std::string(got.Header().Get("Etag"));
  const std::string self = nlohmann::json::parse(got.Body())["Self"];
  EXPECT_EQ(got.Body().find("IndicatorLED"), std::string::npos);

  // ID 2 asks for the light to be turned on. The change is answered with 202 and a Location equal
  // to the member's Self.
  http::ResponseWriter lit = Serve("PUT", volts, {{"If-Match", tag}}, R"({"IndicatorLED":{"ID":2}})");
  ASSERT_EQ(lit.Status(), 202) << lit.Body();
  EXPECT_EQ(lit.Header().Get("Location"), self);
  // The change is answered, but the element does not list PUT among its methods.
  EXPECT_EQ(Serve("OPTIONS", volts).Header().Get("Allow"), "GET,HEAD,OPTIONS");

  // The whole status page went back with this element selected and its
  // identify bit set; the other elements as they were.
  std::vector<std::string> calls = Changes();
  // At least three lines are needed: the command, one or more lines of hex bytes, and the closing
  // "--".
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), "-p 2 --control --data=- /dev/sg9");
  EXPECT_EQ(calls.back(), "--");
  std::string sent;
  // Skips the command line and the closing line and joins the hex bytes in between, however they
  // are split into lines.
  for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
    std::istringstream hex(calls[i]);
    for (std::string b; hex >> b;) sent.push_back(static_cast<char>(std::stoi(b, nullptr, 16)));
  }
  // The page from byte 4 on: the generation code, Temps' three elements,
  // Volts' overall element, then VOLT_12V.
  const std::size_t at = 4 + 3 * 4 + 4;
  // The offset is 4 + 12 + 4 = 20, so at least 24 bytes must be present before the element's four
  // bytes can be examined.
  ASSERT_GE(sent.size(), at + 4);
  EXPECT_EQ(static_cast<uint8_t>(sent[at]) & 0x80, 0x80);      // SELECT
  EXPECT_EQ(static_cast<uint8_t>(sent[at + 1]) & 0x80, 0x80);  // IDENT
  // Byte 17 is the second byte of the voltage type's overall element, which sits right before
  // VOLT_12V.
  EXPECT_EQ(static_cast<uint8_t>(sent[at - 4 + 1]) & 0x80, 0);  // the overall element untouched

  // None of these requests may send a page to the device. The tag from before the first PUT still
  // matches, so those cases fail or pass on their body alone. A missing If-Match gives 428 and a
  // stale one 412, while the collection itself answers 405.
  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target, body;
    int status;
    std::string message;
  } cases[] = {
      {{{"If-Match", tag}}, volts, R"({"IndicatorLED":{}})", 400, "IndicatorLED is nil or the enclosure was not found."},
      {{{"If-Match", tag}}, volts, R"({"Name":"x"})", 400, "IndicatorLED is nil or the enclosure was not found."},
      {{{"If-Match", tag}}, volts, R"({"IndicatorLED":{"ID":3}})", 202, ""},  // nothing sent
      {{{"If-Match", tag}}, volts, R"({"IndicatorLED":)", 400,
       "Error calling Unmarshal (invalid JSON) on body for Device:{\"IndicatorLED\":"},
      {{}, volts, R"({"IndicatorLED":{"ID":4}})", 428, ""},
      {{{"If-Match", "stale"}}, volts, R"({"IndicatorLED":{"ID":4}})", 412, ""},
      {{{"If-Match", tag}}, "/Storage/Devices/SensE9/Sensors/", R"({"IndicatorLED":{"ID":4}})", 405,
       "Method not allowed. Allowed methods: GET,HEAD,OPTIONS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + std::to_string(c.status));
    // Drops the calls of earlier requests, so that Changes() below reflects this case alone.
    sgses_.ClearCalls();
    http::ResponseWriter w = Serve("PUT", c.target, c.headers, c.body);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    // Cases with an empty expected message are checked by status only.
    if (!c.message.empty()) {
      EXPECT_EQ(Message(w), c.message);
    }
    EXPECT_TRUE(Changes().empty());
  }
}

TEST_F(SensorsTest, OptionsOfEnclosureAndSwitchCollections) {
  testing::FakeTools tools;
  tools.Add("sensors", "cat " + kFixtures + "switch.json");

  http::ResponseWriter ses = Serve("OPTIONS", "/Storage/Devices/SensE9/Sensors/");
  EXPECT_EQ(ses.Status(), 200);
  EXPECT_EQ(ses.Header().Get("Allow"), "GET,HEAD,OPTIONS");
  auto doc = nlohmann::json::parse(ses.Body(), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << ses.Body();
  EXPECT_EQ(ses.Body().find("\"CurrentReading\":25"), std::string::npos);  // the schema, not the readings

  // Unlike the enclosure's collection, the switch's answers a plain OPTIONS with an empty body and
  // only the Allow header.
  http::ResponseWriter sw = Serve("OPTIONS", "/Network/Devices/SensSw/Sensors/");
  EXPECT_EQ(sw.Status(), 200);
  EXPECT_EQ(sw.Body(), "");
  EXPECT_EQ(sw.Header().Get("Allow"), "GET,HEAD,OPTIONS");

  // The Documentation header asks for the descriptive text instead.
  http::ResponseWriter info = Serve("OPTIONS", "/Network/Devices/SensSw/Sensors/", {{"Documentation", "Info"}});
  EXPECT_NE(info.Body().find("Resource:    Sensors Collection"), std::string::npos) << info.Body();
}

TEST_F(SensorsTest, SwitchCollection) {
  testing::FakeTools tools;
  tools.Add("sensors", "cat " + kFixtures + "switch.json");
  http::ResponseWriter all = Serve("GET", "/Network/Devices/SensSw/Sensors/");
  ASSERT_EQ(all.Status(), 200) << all.Body();
  // Member IDs must be unique to be addressable, so the second temp1 gets the suffix _002.
  EXPECT_EQ(IDs(all),
            (std::vector<std::string>{"temp1", "temp1_002", "in1", "curr1", "fan1", "power1", "intrusion0"}));

  http::ResponseWriter second = Serve("GET", "/Network/Devices/SensSw/Sensors/temp1_002/");
  ASSERT_EQ(second.Status(), 200) << second.Body();
  auto j = nlohmann::json::parse(second.Body());
  // Only the ID carries the suffix; the name stays as the tool gave it.
  EXPECT_EQ(j["Name"], "temp1");
  // A fatal limit of 90 identifies the second temp1, so the suffixed path leads to the right
  // record.
  EXPECT_EQ(j["HighThresholdFatal"], 90);
  EXPECT_EQ(j["Status"]["Health"][0]["ID"], 5);

  http::ResponseWriter put = Serve("PUT", "/Network/Devices/SensSw/Sensors/temp1/",
                                   {{"If-Match", std::string(all.Header().Get("Etag"))}}, R"({"IndicatorLED":{"ID":2}})");
  // Switch sensors take no change, even for a body that an enclosure sensor accepts.
  EXPECT_EQ(put.Status(), 405);

  // Adding the same tool name again replaces its earlier answer, here with one that fails.
  tools.Add("sensors", "exit 1");
  http::ResponseWriter none = Serve("GET", "/Network/Devices/SensSw/Sensors/");
  // A failing tool is not an HTTP error: the collection is still served with 200, but without a
  // Members key.
  EXPECT_EQ(none.Status(), 200);
  EXPECT_EQ(none.Body().find("Members"), std::string::npos);
}

}  // namespace
}  // namespace sensors_test
}  // namespace veltrane::element::sensor
