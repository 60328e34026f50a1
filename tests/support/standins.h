// Test helper: stand-ins for host tools, written as small shell scripts into
// a temporary directory that is put first on PATH for the helper's life.
//
//   testing::StandIns tools;
//   tools.Add("uname", R"(case "$1" in -s) echo Linux;; -r) echo 6.1.0;; esac)");
//   tools.Missing("dmidecode");                 // exits 127, prints nothing
//   tools.AddDirectory(kSourceDir + "/tests/peers/sginq");
//   ... run code that calls the tools ...
//   tools.Calls();                               // "uname -s", ... in call order
//
// Each call of a stand-in made with Add is recorded as one line "name args".
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace veltrane::testing {

class StandIns {
 public:
  StandIns() {
    const char* p = getenv("PATH");
    oldPath_ = p ? p : "";
    dirs_ = dir_.path().string();
    SetPath();
  }
  ~StandIns() { setenv("PATH", oldPath_.c_str(), 1); }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // A tool whose body is `script` (POSIX sh, arguments in "$@").
  void Add(const std::string& name, const std::string& script) {
    const std::string path = dir_ / name;
    std::ofstream f(path, std::ios::trunc);
    f << "#!/bin/sh\nprintf '%s\\n' \"" << name << " $*\" >>'" << (dir_ / "calls") << "'\n" << script << "\n";
    f.close();
    ::chmod(path.c_str(), 0755);
  }
  // A tool that is not installed.
  void Missing(const std::string& name) { Add(name, "exit 127"); }
  // A tool that prints `out` (and a line feed) and exits with `status`.
  void Prints(const std::string& name, const std::string& out, int status = 0) {
    const std::string file = dir_ / (name + ".out");
    std::ofstream(file, std::ios::trunc) << out << "\n";
    Add(name, "/bin/cat '" + file + "'\nexit " + std::to_string(status));
  }
  // Puts a directory of ready-made stand-ins on PATH behind those of Add.
  void AddDirectory(const std::string& dir) {
    dirs_ += ":" + dir;
    SetPath();
  }
  // The calls made so far, "name args" each.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir_ / "calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string Dir() const { return dir_.path().string(); }

 private:
  void SetPath() { setenv("PATH", (dirs_ + ":" + oldPath_).c_str(), 1); }

  TempDir dir_;
  std::string oldPath_;
  std::string dirs_;
};

}  // namespace veltrane::testing
