// The telemetry providers over a fake of the service's own listener: the
// devices of the summary are fetched from it with the caller's credentials,
// under the chosen address and the listener's real port.
#include "system/telemetry.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "global/devicetype.h"
#include "global/servers.h"
#include "global/context.h"
#include "global/settings.h"
#include "libs/logx/log.h"
#include "support/peer.h"
#include "support/tempdir.h"
#include "system/query.h"

namespace veltrane::system {
namespace {

using Json = nlohmann::json;

class TelemetryProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::SetLogging(dir / "service.log", "debug", 20'000'000);
    std::unique_lock lock(global::Ctx().settings.lock);
    savedIPs_ = global::Ctx().settings.hostIPs;
    savedHTTP_ = global::Ctx().servers.httpPort;
    savedHTTPS_ = global::Ctx().servers.httpsPort;
    savedType_ = global::DeviceType;
    global::Ctx().settings.hostIPs = {"10.9.8.7", "10.9.8.8"};
  }
  void TearDown() override {
    SetDeviceMembers(nullptr);
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().settings.hostIPs = savedIPs_;
    global::Ctx().servers.httpPort = savedHTTP_;
    global::Ctx().servers.httpsPort = savedHTTPS_;
    global::DeviceType = savedType_;
    logx::SetLogging("", "info", 20'000'000);
  }
  // The listener on `port`; the summary's devices are `ids`, their links
  // built from the request the provider makes.
  void Listener(int port, std::vector<std::string> ids) {
    {
      std::unique_lock lock(global::Ctx().settings.lock);
      global::Ctx().servers.httpPort = port;
    }
    SetDeviceMembers([ids](http::Request& r) {
      std::vector<device::DevicePtr> out;
      for (const auto& id : ids) {
        auto d = std::make_shared<device::Device>();
        d->ID = id;
        d->Self = "http://" + r.host + "/Compute/Devices/" + id + "/";
        out.push_back(d);
      }
      return out;
    });
  }
  static http::Request Incoming(const std::string& target, const std::string& host = "10.9.8.8") {
    http::Request r = http::Request::Make("GET", target);
    r.host = host;
    r.header.Set("Authorization", "Basic dXNlcjpwdw==");
    return r;
  }

  testing::TempDir dir;

 private:
  std::vector<std::string> savedIPs_;
  std::optional<int> savedHTTP_, savedHTTPS_;
  global::DeviceTypeN savedType_{};
};

TEST_F(TelemetryProviders, TIRNBundleHoldsTheDocumentsAnswered200) {
  testing::PeerProcess listener({testing::PeerScript("full_documents.py")});
  ASSERT_NE(listener.port(), 0);
  const std::string port = std::to_string(listener.port());
  Listener(listener.port(), {"d1", "missing", "d3"});

  http::Request r = Incoming("/Compute/Devices/d1/Files/");
  auto [text, id] = TIRNTelemetry(r);
  const Json bundle = Json::parse(text, nullptr, false);
  ASSERT_TRUE(bundle.is_array()) << text;
  ASSERT_EQ(bundle.size(), 2u) << text;
  std::set<std::string> selves;
  for (const auto& d : bundle) {
    selves.insert(d["Self"].get<std::string>());
    // The Host a client would use, with the real port; the caller's credentials.
    EXPECT_EQ(d["Host"], "10.9.8.8:" + port);
    EXPECT_EQ(d["Authorization"], "Basic dXNlcjpwdw==");
  }
  // "/Full" removed and the query turned into the Telemetry part.
  EXPECT_EQ(selves, (std::set<std::string>{"http://10.9.8.8:" + port + "/Compute/Devices/d1/Telemetry/",
                                           "http://10.9.8.8:" + port + "/Compute/Devices/d3/Telemetry/"}));
  EXPECT_EQ(id, "d1");

  // A Host that is none of the host's addresses: the first one.
  http::Request other = Incoming("/Compute/Devices/d1/Telemetry/", "10.9.8.8:8443");
  const Json fromFirst = Json::parse(TIRNTelemetry(other).first, nullptr, false);
  ASSERT_EQ(fromFirst.size(), 2u);
  EXPECT_EQ(fromFirst[0]["Host"], "10.9.8.7:" + port);

  // Nothing answers: an empty list.
  listener.Stop();
  http::Request again = Incoming("/Compute/Devices/d1/Files/");
  EXPECT_EQ(TIRNTelemetry(again).first, "[]");
}

TEST_F(TelemetryProviders, StorageFilesAskForTheLongFormAndNameTheDevice) {
  testing::PeerProcess listener({testing::PeerScript("full_documents.py")});
  ASSERT_NE(listener.port(), 0);
  Listener(listener.port(), {"s1"});
  http::Request r = Incoming("/Storage/Devices/s9/Files/");
  auto [text, id] = TIRNTelemetry(r);
  EXPECT_EQ(id, "s9");
  EXPECT_NE(text.find("/Compute/Devices/s1/Telemetry&telemetry=true/"), std::string::npos) << text;
}

TEST_F(TelemetryProviders, TelemetryObjectKeysAndNoAddress) {
  testing::PeerProcess listener({testing::PeerScript("full_documents.py")});
  ASSERT_NE(listener.port(), 0);
  const std::string port = std::to_string(listener.port());
  Listener(listener.port(), {"a", "missing"});
  http::Request r = Incoming("/Storage/Devices/a/Files/");
  auto [text, id] = Telemetry(r);
  const Json doc = Json::parse(text, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << text;
  EXPECT_EQ(id, "a");
  EXPECT_EQ(doc["Self"], "http://10.9.8.8:" + port + "/Compute/Devices/a/Telemetry/");
  EXPECT_EQ(doc["Members[0]"]["Self"], "http://10.9.8.8:" + port + "/Compute/Devices/a/Full/");
  EXPECT_TRUE(doc["Members[1]"].is_null());  // answered 404 with no document
  // The keys in their order: the summary's, then one per device.
  EXPECT_LT(text.find("\"Members\":"), text.find("\"Members[0]\":"));
  EXPECT_LT(text.find("\"Members[0]\":"), text.find("\"Members[1]\":"));

  // No device: no device ID and no device keys.
  Listener(listener.port(), {});
  auto [empty, noID] = Telemetry(r);
  EXPECT_FALSE(noID);
  EXPECT_EQ(empty.find("Members["), std::string::npos) << empty;

  {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().settings.hostIPs.clear();
  }
  EXPECT_EQ(Telemetry(r), (TelemetryResult{}));
  EXPECT_EQ(TIRNTelemetry(r), (TelemetryResult{}));
  EXPECT_NE(testing::ReadFile(dir / "service.log").find("Telemetry not available because host has no HostIPs."),
            std::string::npos);
}

}  // namespace
}  // namespace veltrane::system
