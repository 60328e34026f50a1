// Test helper: the host files a service run reads its host facts from
// (/etc/machine-id, /etc/os-release, /proc/meminfo, /proc/sys/kernel/*, the
// DMI files), as the test gives them. The service runs in a mount namespace
// of its own where each given file is bind-mounted over its path; DMI files
// go into a private /sys/class (the host's classes bound back, dmi/id
// holding only the given files), since a host may have no DMI files at all.
// The paths other than DMI files must exist on the host.
//
//   testing::HostFiles host;
//   host.Set("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
//   host.Set("/sys/class/dmi/id/chassis_type", "10\n");
//   ServiceRun run(install, args, host.Prefix());   // host.Prefix(other) runs `other` inside
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace veltrane::testing {

class HostFiles {
 public:
  static constexpr const char* kDmi = "/sys/class/dmi/id/";

  void Set(const std::string& path, const std::string& content) {
    const bool dmi = path.rfind(kDmi, 0) == 0;
    const std::string file = dmi ? dir_ / ("dmi-" + path.substr(std::string(kDmi).size()))
                                 : dir_ / ("file" + std::to_string(files_.size()));
    std::ofstream(file, std::ios::trunc) << content;
    files_[path] = file;
  }

  // The command line that runs the service (with `then` before it) in the
  // namespace.
  std::vector<std::string> Prefix(const std::vector<std::string>& then = {}) const {
    std::string script = "set -e\n";
    bool dmi = false;
    for (const auto& [path, file] : files_) {
      if (path.rfind(kDmi, 0) == 0) {
        dmi = true;
        continue;
      }
      script += "/usr/bin/mount --bind '" + file + "' '" + path + "'\n";
    }
    if (dmi) {
      const std::string classes = dir_ / "class";
      script += "/usr/bin/mkdir -p '" + classes + "'\n/usr/bin/mount --bind /sys/class '" + classes +
                "'\n/usr/bin/mount -t tmpfs none /sys/class\n"
                "for c in '" + classes + "'/*; do n=${c##*/}; [ \"$n\" = dmi ] && continue; "
                "/usr/bin/mkdir \"/sys/class/$n\"; /usr/bin/mount --bind \"$c\" \"/sys/class/$n\"; done\n"
                "/usr/bin/mkdir -p " + std::string(kDmi) + "\n";
      for (const auto& [path, file] : files_)
        if (path.rfind(kDmi, 0) == 0) script += "/usr/bin/cp '" + file + "' '" + path + "'\n";
    }
    script += "exec \"$0\" \"$@\"\n";
    std::vector<std::string> out{"/usr/bin/unshare", "-m", "/bin/sh", "-c", script};
    out.insert(out.end(), then.begin(), then.end());
    return out;
  }

 private:
  TempDir dir_;
  std::map<std::string, std::string> files_;  // path on the host -> the file given for it
};

}  // namespace veltrane::testing
