// The orchestration tool check of the access server's start-up, with the
// stand-in Ansible collection of the test fixtures.
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/namespaces.h"
#include "support/paths.h"
#include "support/service.h"
#include "support/tempdir.h"

namespace veltrane::orchestration_startup_test {
namespace {

// The output of the access server's start-up with `config` as ANSIBLE_CONFIG.
std::string StartupOutput(const std::string& config) {
  std::string out;
  bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
    setenv("ANSIBLE_CONFIG", config.c_str(), 1);
    setenv("VELTRANE_ADMIN_PASSWORD", "orchestration-test-secret-A1", 1);
    testing::ServiceInstall install;
    const int http = testing::FreePort();
    testing::ServiceRun run(install, {"-device", "tirn", "-httpport", std::to_string(http), "-httpsport",
                                      std::to_string(testing::FreePort()), "-varnex=false", "-redfish=false",
                                      "-obln=false"});
    unsetenv("ANSIBLE_CONFIG");
    unsetenv("VELTRANE_ADMIN_PASSWORD");
    EXPECT_TRUE(testing::WaitListening(http, 90)) << run.Output();
    // The checks run beside start-up.
    EXPECT_TRUE(run.WaitFor("TIRN Orchestration is", std::chrono::seconds(120))) << run.Output();
    out = run.Output();
  });
  if (!made) ADD_FAILURE() << "cannot make a network namespace";
  return out;
}

TEST(OrchestrationStartup, EnabledWithEveryToolAndModule) {
  if (::system("command -v ansible-doc > /dev/null 2>&1") != 0) GTEST_SKIP() << "ansible-doc missing";
  const std::string fixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/ansible";
  const std::string out = StartupOutput(fixtures + "/ansible.cfg");
  EXPECT_NE(out.find("TIRN Orchestration is enabled"), std::string::npos) << out;

  // The same collection without one information module.
  testing::TempDir dir;
  std::filesystem::copy(fixtures, dir.path(), std::filesystem::copy_options::recursive);
  std::filesystem::remove(dir / "collections/ansible_collections/community/general/plugins/modules/dralt_info.py");
  const std::string without = StartupOutput(dir / "ansible.cfg");
  EXPECT_NE(without.find("The TMQ community.general.dralt_info for Ansible module is not installed or not on the "
                         "path. Unexpected behavior, including app crashes, may result."),
            std::string::npos)
      << without;
  EXPECT_NE(without.find("TIRN Orchestration is not enabled"), std::string::npos) << without;
}

}  // namespace
}  // namespace veltrane::orchestration_startup_test
