// The wait for the device-identity tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "libs/logx/log.h"
#include "main/startup.h"
#include "support/tempdir.h"

namespace veltrane::main {
namespace {

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(FwVerifyTest, TriesUntilTheToolAnswers) {
  testing::TempDir dir;
  const std::string log = dir / "log.txt";
  const auto script = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir / name) << "#!/bin/sh\n" << body << "\n";
    chmod((dir / name).c_str(), 0755);
    return dir / name;
  };
  struct Case {
    std::string tool;
    size_t missing, failed;
    bool expired;
  };
  const Case cases[] = {
      {script("answers", "echo 0x1234"), 0, 0, false},
      {dir / "absent", 3, 0, true},
      {script("fails", "echo id; exit 1"), 0, 3, true},
      {script("silent", "exit 0"), 0, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    std::remove(log.c_str());
    logx::SetLogging(log, "debug", 20'000'000);
    fwVerify(c.tool, 3, std::chrono::milliseconds(0));
    logx::SetLogging("", "info", 20'000'000);
    const std::string out = testing::ReadFile(log);
    EXPECT_EQ(Count(out, "Running FW verifications."), 1u);
    EXPECT_EQ(Count(out, "Missing required file " + c.tool + ", retrying"), c.missing) << out;
    EXPECT_EQ(Count(out, "Error calling " + c.tool + ", attempting retry,  error "), c.failed) << out;
    EXPECT_EQ(Count(out, "Retries expired - FW is lacking a required service/function."), c.expired ? 1u : 0u);
  }
}

}  // namespace
}  // namespace veltrane::main
