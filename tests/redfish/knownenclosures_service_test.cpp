// The running compute node proxies the enclosures its deployment names, from
// the environment or from deployment.json, and no other address: the default
// credential goes only to a named one.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "redfish/enclosure_fixture.h"
#include "support/rawhttp.h"
#include "support/redfishpeer.h"
#include "support/service.h"

namespace veltrane::redfish::knownenclosures_test {
namespace {

using Json = nlohmann::json;
constexpr const char* kAuth = "Authorization: Basic YWRtaW46a25vd24tdGVzdC1BMQ==\r\n";  // admin:known-test-A1

TEST(KnownEnclosures, ComputeNodeProxiesOnlyTheNamedEnclosures) {
  testing::RedfishEnclosure known, other;
  known.Documents(testfix::Healthy("4.1.0", known.address()));
  other.Documents(testfix::Healthy("4.1.0", other.address()));
  struct Case {
    const char* what;
    std::string env;   // VELTRANE_KNOWN_ENCLOSURES ("": unset)
    std::string file;  // deployment.json ("": none)
  } cases[] = {
      {"an address in the environment", known.address(), ""},
      {"an address block in deployment.json", "", Json{{"KnownEnclosures", {known.address() + "/32"}}}.dump()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    known.Reset();
    known.Documents(testfix::Healthy("4.1.0", known.address()));
    other.Reset();
    other.Documents(testfix::Healthy("4.1.0", other.address()));
    testing::ServiceInstall install;
    if (!c.file.empty()) std::ofstream(install / "supportfiles/deployment.json") << c.file;
    const int http = testing::FreePort();
    setenv("VELTRANE_ADMIN_PASSWORD", "known-test-A1", 1);
    setenv("VELTRANE_DEFAULT_DEVICE_CREDENTIAL", "ZGVmOmRlZnB3", 1);  // def:defpw
    if (!c.env.empty()) setenv("VELTRANE_KNOWN_ENCLOSURES", c.env.c_str(), 1);
    testing::ServiceRun run(install, {"-device", "compute", "-httpport", std::to_string(http), "-httpsport",
                                      std::to_string(testing::FreePort()), "-varnex=false", "-redfish=false",
                                      "-obln=false"});
    unsetenv("VELTRANE_ADMIN_PASSWORD");
    unsetenv("VELTRANE_DEFAULT_DEVICE_CREDENTIAL");
    unsetenv("VELTRANE_KNOWN_ENCLOSURES");
    ASSERT_TRUE(testing::WaitListening(http, 60)) << run.Output();
    auto get = [&](const std::string& address) {
      return testing::Exchange(http, "GET /Storage/Devices/abc-A/?IPAddress=" + address + " HTTP/1.1\r\nHost: x\r\n" +
                                         kAuth + "\r\n");
    };

    const std::string served = get(known.address());
    ASSERT_EQ(testing::Status(served), 200) << served << run.Output();
    const Json device = Json::parse(testing::BodyOf(served), nullptr, false);
    ASSERT_TRUE(device.is_object()) << served;
    EXPECT_EQ(device.value("SerialNumber", ""), "S-A");
    for (const auto& r : known.Requests()) EXPECT_EQ(r["authorization"], testing::RedfishEnclosure::kDefaultAuthorization);

    const std::string refused = get(other.address());
    EXPECT_EQ(testing::Status(refused), 400) << refused;
    EXPECT_NE(refused.find("IPAddress is not a known device."), std::string::npos) << refused;
    EXPECT_EQ(other.Requests(), Json::array()) << "nothing may reach an address the service does not know";
  }
}

}  // namespace
}  // namespace veltrane::redfish::knownenclosures_test
