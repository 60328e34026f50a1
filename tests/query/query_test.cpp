#include "query/query.h"

#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "global/devicetype.h"
#include "global/context.h"
#include "global/settings.h"
#include "libs/auth/gate.h"
#include "system/query.h"
#include "../global/files_fixture.h"

namespace veltrane::query {
namespace {

using http::Request;
using http::ResponseWriter;
using nlohmann::json;

class QueryTest : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    savedType_ = global::DeviceType;
    global::DeviceType = global::DeviceTIRNN;
    (void)auth::SetClientFilter("");
  }
  void TearDown() override {
    system::SetDeviceMembers(nullptr);
    auth::ResetForTest();
    (void)auth::SetClientFilter("");
    global::DeviceType = savedType_;
    ServiceFilesTest::TearDown();
  }
  static ResponseWriter Serve(const std::string& method, const std::string& target = "/Query/",
                              const std::string& client = "127.0.0.1") {
    Request r = Request::Make(method, target);
    r.host = "device.example";
    r.remoteIP = client;
    r.remoteAddr = client + ":1234";
    r.header.Set("Authorization", "Basic c2VjcmV0OnNlY3JldA==");
    ResponseWriter w;
    queryHandlerFunc(w, r);
    return w;
  }

 private:
  global::DeviceTypeN savedType_{};
};

TEST_F(QueryTest, HeadIsTheDoorbell) {
  ResponseWriter w = Serve("HEAD");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Server"), "Veltrane API");
  EXPECT_TRUE(w.Body().empty());
  // The request log leaves the credentials out.
  EXPECT_NE(Log().find("HTTP Request (Query):"), std::string::npos);
  EXPECT_EQ(Log().find("c2VjcmV0"), std::string::npos);
}

TEST_F(QueryTest, GetDataFormOrDataAndSchema) {
  json doc = json::parse(Serve("GET").Body());
  EXPECT_EQ(doc["Self"], "http://device.example:80/Query/");
  EXPECT_EQ(doc["SystemJobs"], "http://device.example:80/System/Jobs/");
  EXPECT_EQ(doc["InformationStructure"]["Self"], "http://device.example:80/Query/InformationStructure/");
  EXPECT_EQ(doc["Devices"], json({{"Self", "http://device.example:80/Devices/"}}));
  EXPECT_EQ(doc.dump().find("Schema\":"), std::string::npos) << doc.dump();
  // The access server shows orchestration as one flag, no discovery, no directory.
  EXPECT_EQ(doc["InformationStructure"]["Orchestration"], json({{"Enabled", false}}));
  EXPECT_FALSE(doc["InformationStructure"].contains("Discovery"));
  EXPECT_FALSE(doc["InformationStructure"].contains("LDAPSettings"));

  for (std::string id : {"DataAndSchema", "dataandschema"}) {
    json full = json::parse(Serve("GET", "/Query/" + id + "/").Body());
    EXPECT_TRUE(full.contains("SelfSchema")) << id;
    EXPECT_TRUE(full["InformationStructure"].contains("VersionSchema")) << id;
  }
}

TEST_F(QueryTest, OtherDeviceTypesShowLess) {
  global::DeviceType = global::DeviceNetworkN;
  {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().settings.ldap.Enabled = true;
    global::Ctx().settings.ldap.Server = "ldap.example";
  }
  json doc = json::parse(Serve("GET").Body());
  {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().settings.ldap = {};
  }
  EXPECT_TRUE(doc.contains("SystemQuery"));
  EXPECT_FALSE(doc.contains("SystemGroups"));
  EXPECT_FALSE(doc.contains("SystemJobs"));
  EXPECT_FALSE(doc["InformationStructure"].contains("Orchestration"));
  EXPECT_EQ(doc["InformationStructure"]["LDAPSettings"], json({{"Enabled", true}}));
}

TEST_F(QueryTest, MethodsFilterAndFailures) {
  for (std::string m : {"PUT", "POST", "DELETE"}) {
    ResponseWriter w = Serve(m);
    EXPECT_EQ(w.Status(), 405) << m;
    EXPECT_EQ(w.Header().Get("Allow"), "GET,HEAD,OPTIONS") << m;
  }
  (void)auth::SetClientFilter("^10\\.2\\.");
  EXPECT_EQ(Serve("GET", "/Query/", "10.3.0.1").Status(), 403);
  EXPECT_EQ(Serve("HEAD", "/Query/", "10.3.0.1").Status(), 403);
  EXPECT_EQ(Serve("GET", "/Query/", "10.2.0.1").Status(), 200);

  // A failure while the document is built: 500, the stack only in the log.
  system::SetDeviceMembers(
      [](http::Request&) -> std::vector<device::DevicePtr> { throw std::runtime_error("probe broke"); });
  ResponseWriter w = Serve("GET", "/Query/", "10.2.0.1");
  EXPECT_EQ(w.Status(), 500);
  EXPECT_NE(w.Body().find("Panic: probe broke"), std::string::npos) << w.Body();
  EXPECT_EQ(w.Body().find("Stack"), std::string::npos);
  EXPECT_NE(Log().find("Stack:"), std::string::npos);
}

TEST_F(QueryTest, OverTheLimitAnswers429AndUncounts) {
  auth::SetMaxThreads(1u);
  ResponseWriter held;
  ASSERT_FALSE(auth::ActiveThreadsIncreasing(held, Request::Make("GET", "/Query/")));
  EXPECT_EQ(Serve("GET").Status(), 429);
  EXPECT_EQ(Serve("HEAD").Status(), 429);
  EXPECT_EQ(auth::ActiveThreads(), 1u);
  auth::ActiveThreadsDecreasing();
  EXPECT_EQ(Serve("GET").Status(), 200);
  EXPECT_EQ(auth::ActiveThreads(), 0u);
}

TEST(DevicesFromQuery, ThePeersDeviceListOrNone) {
  auto [devices, err] = system::NewDevicesFromQuery(
      R"({"Self":"http://p:80/Query/","Devices":{"Self":"http://p:80/Devices/","Members":[{"ID":"d1"},{"ID":"d2"}]}})");
  ASSERT_FALSE(err);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->Members.size(), 2u);
  EXPECT_EQ(devices->Members[1]->ID, "d2");
  auto [none, noErr] = system::NewDevicesFromQuery(R"({"Self":"http://p:80/Query/"})");
  EXPECT_FALSE(none);
  EXPECT_FALSE(noErr);
  EXPECT_TRUE(system::NewDevicesFromQuery("<html>").second);
}

}  // namespace
}  // namespace veltrane::query
