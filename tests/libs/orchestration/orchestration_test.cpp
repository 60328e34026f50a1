#include "libs/orchestration/orchestration.h"

#include <gtest/gtest.h>

#include "support/faketools.h"

namespace veltrane::orchestration {
namespace orchestration_test {
namespace {

TEST(OrchestrationCheck, ModuleDocumentation) {
  const std::string name = "community.general.tmq_redfish_info";
  struct Case {
    std::string out;
    int rc;
    bool found;
  } cases[] = {
      {"> COMMUNITY.GENERAL.TMQ_REDFISH_INFO    (/x/tmq_redfish_info.py)\n", 0, true},
      {"module community.general.tmq_redfish_info reads", 0, true},  // lower case counts
      {"", 0, false},                                                 // the warning went to standard error
      {"[WARNING]: module community.general.tmq_redfish_info not found in: /x\ncommunity.general.tmq_redfish_info", 0,
       false},
      {"> COMMUNITY.GENERAL.TMQ_REDFISH_INFO", 1, false},
  };
  // The fourth row exits 0 and holds the name twice, yet counts as missing, so neither status nor
  // name is enough alone.
  for (const auto& c : cases) EXPECT_EQ(ModuleDocumented(name, c.out, c.rc), c.found) << c.out;
}

TEST(OrchestrationCheck, ToolsByReturnCode) {
  testing::FakeTools tools;
  logx::ExecSource exs;  // the tests run as root: "sudo" is dropped
  tools.Add("ansible", "echo 'ansible [core 2.14]'", 0);
  tools.Add("python3", "", 127);
  tools.Add("nslookup", "", 0);
  EXPECT_TRUE(AnsibleInstalled(exs));
  EXPECT_FALSE(Python3Installed(exs));
  EXPECT_TRUE(NslookupInstalled(exs));
  tools.Add("ansible", "", 127);
  EXPECT_FALSE(AnsibleInstalled(exs));

  // The second module is not asked for when the first is missing.
  tools.ClearCalls();
  // Exits 0 and writes to standard error alone, so the verdict has to come from the empty standard
  // output.
  tools.Add("ansible-doc", "echo \"[WARNING]: $1 was not found\" >&2", 0);
  EXPECT_FALSE(TMQInfoModule(exs));
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{"ansible-doc community.general.tmq_redfish_info"}));
  tools.ClearCalls();
  // Prints a heading for any module but dralt_command, so the command probe passes its first
  // question and fails at the second.
  tools.Add("ansible-doc", "[ \"$1\" = community.general.dralt_command ] || echo \"> $(echo \"$1\" | tr a-z A-Z)\"", 0);
  EXPECT_FALSE(TMQCommandModule(exs));
  EXPECT_EQ(tools.Calls().size(), 2u);
  EXPECT_TRUE(TMQInfoModule(exs));
}

}  // namespace
}  // namespace orchestration_test
}  // namespace veltrane::orchestration
