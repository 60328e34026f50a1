// Test helper: the fixture host of tests/fixtures/inventory (an enclosure
// whose slots name a SAS drive seen through two handles and an NVMe drive;
// an NVMe management endpoint; a direct SAS and a direct NVMe drive),
// served by stand-ins first on PATH for ls, sg_map, sg_inq, sg_raw, sg_ses,
// sg_senddiag and nvme. Every stand-in call is recorded (Calls()).
//
//   InventoryHost host;
//   auto encs = enclosure::New(host.runner);
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "libs/logx/exec.h"
#include "support/faketools.h"
#include "support/paths.h"

namespace veltrane::testing {

inline const std::string kInventoryFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/inventory";

class InventoryHost {
 public:
  explicit InventoryHost(const std::string& fixtures = kInventoryFixtures) {
    for (const char* v : kVars) setenv(v, fixtures.c_str(), 1);
    const std::string peers = std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/";
    for (const char* t : {"ls", "sg_map", "sg_raw"}) tools.AddScript(t, peers + "inventory/" + t);
    tools.AddScript("sg_inq", peers + "sginq/sg_inq");
    tools.AddScript("sg_ses", peers + "sgses/sg_ses");
    tools.AddScript("nvme", peers + "nvme/nvme");
    // The enclosure's zoning request goes nowhere: the fixture host has no
    // device node (what the tool says when there is none).
    tools.Add("sg_senddiag", "echo 'sg_senddiag failed: No such file or directory' >&2", 52);
  }
  ~InventoryHost() {
    for (const char* v : kVars) unsetenv(v);
  }
  InventoryHost(const InventoryHost&) = delete;
  InventoryHost& operator=(const InventoryHost&) = delete;

  std::vector<std::string> Calls() const { return tools.Calls(); }

  FakeTools tools;
  logx::ExecSource runner;

 private:
  static constexpr const char* kVars[] = {"INVENTORY_FIXTURES", "SGINQ_FIXTURES", "SGSES_FIXTURES", "NVME_FIXTURES"};
};

}  // namespace veltrane::testing
