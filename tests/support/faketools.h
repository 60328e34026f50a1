// Test helper: fake host tools, first on PATH for the life of the
// object, each a small /bin/sh script. Every stand-in appends its argument
// list (one line per call) to "calls" in the directory.
//
//   FakeTools tools;
//   tools.Add("dmidecode", "cat " + fixture);
//   tools.Add("shutdown", "echo 'Shutdown scheduled'", 0);
//   ... run ...
//   EXPECT_EQ(tools.Calls(), (std::vector<std::string>{"dmidecode -t 4", ...}));
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace veltrane::testing {

class FakeTools {
 public:
  FakeTools() {
    const char* p = getenv("PATH");
    oldPath_ = p ? p : "";
    setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeTools() {
    setenv("PATH", oldPath_.c_str(), 1);
    if (listings_) {
      if (oldListings_)
        setenv("VELTRANE_NODE_LISTINGS", oldListings_->c_str(), 1);
      else
        unsetenv("VELTRANE_NODE_LISTINGS");
    }
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // A stand-in `name` that logs its call, runs the shell text `body` and
  // exits with `rc`. The body is run by /bin/sh, which starts in half the
  // time of bash: it must be plain POSIX shell (no [[ ]], arrays, $'...',
  // `echo -e`, `&>`; echo expands backslashes, printf is the safe form).
  void Add(const std::string& name, const std::string& body, int rc = 0) {
    Write(name, body + "\nexit " + std::to_string(rc));
  }

  // A stand-in `name` that logs its call, runs `prelude` (shell text, e.g.
  // variable settings) and then the /bin/sh script `script` in its own
  // shell (sourced: one process per call instead of two). The script sees
  // the call's arguments; the stand-in exits as the script does.
  void AddScript(const std::string& name, const std::string& script, const std::string& prelude = {}) {
    Write(name, prelude + "\n. '" + script + "'");
  }

  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_ / "calls"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  void ClearCalls() const { ::unlink((dir_ / "calls").c_str()); }
  std::string Dir() const { return dir_.path().string(); }

 private:
  void Write(const std::string& name, const std::string& body) {
    // A service started beside stand-ins of the node listings runs them
    // instead of reading the host's /dev and /sys.
    if (!listings_ && (name == "sg_map" || name == "ls")) {
      listings_ = true;
      if (const char* v = getenv("VELTRANE_NODE_LISTINGS")) oldListings_ = v;
      setenv("VELTRANE_NODE_LISTINGS", "commands", 1);
    }
    const std::string path = dir_ / name;
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"" << name << " $*\" >> '" << (dir_ / "calls") << "'\n"
        << body << "\n";
    out.close();
    chmod(path.c_str(), 0755);
  }

  TempDir dir_;
  std::string oldPath_;
  bool listings_ = false;
  std::optional<std::string> oldListings_;
};

}  // namespace veltrane::testing
