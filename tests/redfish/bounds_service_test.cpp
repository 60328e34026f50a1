// The running service against a hostile enclosure: a proxied read of a huge
// or endless document is refused at the service's document limit, and the
// service's own peak memory stays bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/hostilepeer.h"
#include "support/rawhttp.h"
#include "support/service.h"

namespace veltrane::redfish::bounds_service_test {
namespace {

using Json = nlohmann::json;
constexpr const char* kPassword = "bounds-test-secret";
constexpr const char* kAuth = "Authorization: Basic YWRtaW46Ym91bmRzLXRlc3Qtc2VjcmV0\r\n";  // admin:bounds-test-secret

TEST(EnclosureBoundsService, HugeDocumentsLeaveTheServiceSmall) {
  testing::HostilePeer peer(testing::HostilePeer::kServicePort);
  testing::ServiceInstall install;
  // The access server knows the enclosure's address from its discovery
  // netmasks (read with a port setting).
  const int http = testing::FreePort();
  const int https = testing::FreePort();
  std::ofstream(install / "supportfiles/informationstructure.json")
      << Json{{"HTTPSPort", https},
              {"Discovery", {{"Netmasks", {{{"Netmask", peer.address() + "/32"}, {"Enabled", true}}}}}}}
             .dump();
  setenv("VELTRANE_ADMIN_PASSWORD", kPassword, 1);
  testing::ServiceRun run(install, {"-device", "tirn", "-httpport", std::to_string(http), "-httpsport",
                                    std::to_string(https), "-varnex=false", "-redfish=false", "-obln=false"});
  unsetenv("VELTRANE_ADMIN_PASSWORD");
  ASSERT_TRUE(testing::WaitListening(http, 60)) << run.Output();
  const std::string pid = std::to_string(run.Pid());

  const std::string large = "Invalid answer from the enclosure at " + peer.address() +
                            ": a document larger than 8388608 bytes.";
  const Json root = {{"mode", "json"}, {"json", {{"Id", "RootService"}}}};
  struct Case {
    const char* what;
    Json modes;
  } cases[] = {
      {"a service root of 400 MB", {{"/redfish/v1/", {{"mode", "huge"}, {"bytes", 400 << 20}}}}},
      {"documents without end", {{"/redfish/v1/", root}, {"/redfish/v1/*", {{"mode", "endless"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer.Reset();
    peer.Modes(c.modes);
    const std::string answer = testing::Exchange(
        http, "GET /Storage/Devices/E1/?IPAddress=" + peer.address() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                  std::to_string(http) + "\r\n" + kAuth + "\r\n");
    EXPECT_EQ(testing::Status(answer), 502) << answer << run.Output();
    Json body = Json::parse(testing::BodyOf(answer), nullptr, false);
    EXPECT_EQ(body.is_object() ? body["Response"].value("Message", "") : answer, large);
    EXPECT_EQ(peer.WaitIdle(), 0);
  }
  const long peak = testing::PeakRSS(pid);
  EXPECT_GT(peak, 0) << "the service's peak memory cannot be read";
  EXPECT_LT(peak, testing::kPeakRSSBound);
}

}  // namespace
}  // namespace veltrane::redfish::bounds_service_test
