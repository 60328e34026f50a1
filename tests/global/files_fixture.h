// Test fixture: the service's paths pointed at a temporary directory, the
// log written to a file there.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "global/context.h"
#include "global/paths.h"
#include "libs/logx/log.h"
#include "support/tempdir.h"

namespace veltrane::testing {

// A derived fixture that overrides SetUp and TearDown calls this SetUp first and this TearDown
// last, since its own steps rely on the paths and the log. Both are process-wide, so they are put
// back for later tests.
class ServiceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = global::Ctx().paths;
    std::filesystem::create_directories(dir.path() / "tmp");
    global::Ctx().paths = global::Paths(dir.path().string(), dir / "tmp");
    std::filesystem::create_directories(global::Ctx().paths.support);
    logx::SetLogging(LogPath(), "debug", 20'000'000);
  }
  void TearDown() override {
    // Logging leaves the file while dir still exists; members are destroyed after TearDown.
    logx::SetLogging("", "info", 20'000'000);
    global::Ctx().paths = saved_;
  }

  std::string LogPath() const { return dir / "service.log"; }
  std::string Log() const { return Read(LogPath()); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  // Permission bits including setuid, setgid and sticky, or -1 when stat fails.
  static int Mode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_mode & 07777;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Advancing by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  TempDir dir;

 private:
  global::Paths saved_;
};

}  // namespace veltrane::testing
