// The groups resource of the real executable as the access server, in a
// network namespace of the test's own: the route, a creation and its read,
// and an operation refused without an Ansible control node.
#include <sched.h>

#include "support/namespaces.h"
#include "support/rawhttp.h"
#include "support/service.h"
#include "system/systemgroup/fixture.h"

namespace veltrane::system::systemgroup {
namespace service_test {

using testfixture::Json;

constexpr const char* kAuth = "Authorization: Basic YWRtaW46Z3JvdXBzLXRlc3Qtc2VjcmV0LUEx\r\n";  // admin:groups-test-secret-A1

TEST(GroupsService, CreateReadAndAnOperationWithoutAnsible) {
  bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
    testing::ServiceInstall install;
    const int http = testing::FreePort();
    setenv("VELTRANE_ADMIN_PASSWORD", "groups-test-secret-A1", 1);
    // No Ansible on the search path of the service.
    testing::ServiceRun run(install,
                            {"-device", "tirn", "-httpport", std::to_string(http), "-httpsport",
                             std::to_string(testing::FreePort()), "-varnex=false", "-redfish=false", "-obln=false"},
                            {"env", "PATH=" + (install / "nobin") + ":/usr/sbin:/sbin"});
    unsetenv("VELTRANE_ADMIN_PASSWORD");
    ASSERT_TRUE(testing::WaitListening(http, 60)) << run.Output();
    const auto req = [&](const std::string& method, const std::string& path, const std::string& body = "") {
      std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http) + "\r\n" + kAuth;
      if (!body.empty()) head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
      return testing::Exchange(http, head + "\r\n" + body);
    };
    const Json body = {{"Name", "g"},
                       {"Resources", Json::array({{{"Self", "http://127.0.0.1:1/Storage/Devices/E7/"}, {"Hostname", "e7"}}})}};
    const std::string created = req("POST", "/System/Groups/", body.dump());
    ASSERT_EQ(testing::Status(created), 201) << created;
    const std::string id = Json::parse(testing::BodyOf(created))["ID"];
    EXPECT_NE(created.find("Location: http://127.0.0.1:" + std::to_string(http) + "/System/Groups/" + id + "/"),
              std::string::npos)
        << created;
    Json all = Json::parse(testing::BodyOf(req("GET", "/System/Groups/")), nullptr, false);
    ASSERT_EQ(all["Members"].size(), 1u) << all.dump();
    EXPECT_EQ(all["Members"][0]["Resources"][0]["ConnectionStatus"], "Unknown");
    EXPECT_EQ(testing::Status(req("GET", "/System/Groups")), 301);
    const std::string reboot = req("POST", "/System/Groups/" + id + "/Reboot/");
    EXPECT_EQ(testing::Status(reboot), 503) << reboot;
    EXPECT_NE(reboot.find("The Ansible Orchestration Control Node is not installed or not on the path."),
              std::string::npos);
  });
  if (!made) GTEST_SKIP() << "cannot make a network namespace";
}

}  // namespace service_test
}  // namespace veltrane::system::systemgroup
