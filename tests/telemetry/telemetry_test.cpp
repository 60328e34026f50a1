/*
 * Sends requests straight to the telemetry Handler and checks the status, headers and JSON body it
 * leaves in the ResponseWriter. Each test puts a provider into the global GetTelemetry, and Ask
 * then builds the request, runs Handler and returns the writer. The provider and the admin check
 * are process-wide, so TearDown clears both to keep one test's setup out of the next.
 */
#include "libs/netx/httpx/route.h"
#include "telemetry/telemetry.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "component/base/resource.h"

namespace veltrane::telemetry {
namespace {

using nlohmann::json;

class TelemetryResource : public ::testing::Test {
 protected:
  void SetUp() override { component::base::SetAdminCheck([](const std::string& u) { return u == "admin"; }); }
  void TearDown() override {
    component::base::SetAdminCheck(nullptr);
    GetTelemetry = nullptr;
  }
  http::ResponseWriter Ask(const std::string& method, const std::string& target) {
    auto r = http::Request::Make(method, target);
    r.host = "192.0.2.1:8080";
    netx::httpx::AdmissionOf(r).user = "admin";
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    Handler(c);
    return w;
  }
};

constexpr const char* kPath = "/Compute/Devices/C1/Telemetry/";

TEST_F(TelemetryResource, GetWrapsTheProvidersPayloadWithoutTag) {
  GetTelemetry = [](http::Request&) { return std::string(R"({"Devices":[{"ID":"C1"}]})"); };
  auto w = Ask("GET", kPath);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto doc = json::parse(w.Body());
  EXPECT_EQ(doc["Self"], "http://192.0.2.1:8080/Compute/Devices/C1/Telemetry/");
  EXPECT_EQ(doc["Members"], json::parse(R"({"Devices":[{"ID":"C1"}]})"));
  EXPECT_TRUE(doc["LastAccessed"].get<std::string>().ends_with(" UTC"));
  EXPECT_TRUE(w.Header().Get("Etag").empty());
}

// The provider returns text that is not JSON, yet HEAD still expects 200 where GET expects 500.
// The path without its trailing slash expects a 301 redirect.
TEST_F(TelemetryResource, FailuresAndRefusals) {
  GetTelemetry = [](http::Request&) { return std::string("not json"); };
  struct Case {
    std::string method, path;
    int status;
    std::string message;
  } cases[] = {
      {"GET", kPath, 500, "not valid JSON"},
      {"GET", std::string(kPath) + "x/", 404, "Telemetry has no instance."},
      {"GET", "/Compute/Devices/C1/Telemetry", 301, ""},
      {"PUT", kPath, 405, ""},
      {"HEAD", kPath, 200, ""},
  };
  for (const Case& c : cases) {
    auto w = Ask(c.method, c.path);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.path;
    // An empty message matches any body, because find("") returns 0.
    EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
  }
  const std::string allow(Ask("PUT", kPath).Header().Get("Allow"));
  for (const char* m : {"GET", "HEAD", "OPTIONS"}) EXPECT_NE(allow.find(m), std::string::npos) << allow;
  EXPECT_EQ(allow.find("PUT"), std::string::npos) << allow;
  // A device type without a provider has no telemetry to give.
  GetTelemetry = nullptr;
  EXPECT_EQ(Ask("GET", kPath).Status(), 404);
}

}  // namespace
}  // namespace veltrane::telemetry
