// Test helper: snmptrapd in the background on loopback (v1 and v2c
// communities unchecked, the v3 user "trapuser" of engine "engine-01" with
// SHA "auth-pass-1" and DES "priv-pass-1"), numeric OIDs, one line per trap:
// "V1 <enterprise> <agent> <generic> <specific> <uptime>\t<bindings>" or
// "V2 <security>\t<bindings>", bindings separated by tabs.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/namespaces.h"
#include "support/tempdir.h"

namespace veltrane::testing {

class TrapReceiver {
 public:
  TrapReceiver(const TempDir& dir, int port) : dir_(dir) {
    std::ofstream(dir / "snmptrapd.conf")
        << "disableAuthorization yes\n"
           "createUser -e 0x656e67696e652d3031 trapuser SHA auth-pass-1 DES priv-pass-1\n"
           "format1 V1 %N %a %w %q %#T\\t%v\\n\n"
           "format2 V2 %P\\t%v\\n\n";
    const std::string d = dir.path().string();
    ok_ = Sh("SNMP_PERSISTENT_DIR=" + d + " snmptrapd -C -c " + d + "/snmptrapd.conf -On -n -m '' -M " + d +
                      " -Lf " + d + "/traps.log -p " + d + "/snmptrapd.pid udp:127.0.0.1:" + std::to_string(port)) ==
          0;
    for (int i = 0; ok_ && i < 100 && Output().find("NET-SNMP version") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~TrapReceiver() {
    const std::string pid = ReadFile(dir_ / "snmptrapd.pid");
    if (!pid.empty()) kill(std::stoi(pid), SIGTERM);
  }
  bool ok() const { return ok_; }
  std::string Output() const { return ReadFile(dir_ / "traps.log"); }
  // The lines that start with "V", waiting up to 3 s for `n` of them.
  std::vector<std::string> Traps(std::size_t n) const {
    std::vector<std::string> v;
    for (int i = 0; i < 60; ++i) {
      v.clear();
      std::istringstream in(Output());
      for (std::string line; std::getline(in, line);)
        if (line.rfind("V1 ", 0) == 0 || line.rfind("V2 ", 0) == 0) v.push_back(line);
      if (v.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return v;
  }

 private:
  const TempDir& dir_;
  bool ok_ = false;
};

}  // namespace veltrane::testing
