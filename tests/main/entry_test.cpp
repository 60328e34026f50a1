// The executable's entry: command line, version, device names, exit codes.
#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/process.h"

namespace veltrane {
namespace {

using testing::RunProgram;

TEST(EntryTest, Version) {
  auto r = RunProgram({VELTRANE_BINARY, "-version", "-device", "nosuch"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string("Veltrane API version: ") + VELTRANE_API_VERSION + "\n");
}

TEST(EntryTest, HelpAndBadFlags) {
  auto help = RunProgram({VELTRANE_BINARY, "-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err.rfind("Usage of " + std::string(VELTRANE_BINARY) + ":\n  -auth string\n", 0), 0u) << help.err;
  EXPECT_NE(help.err.find("  -maxthreads uint\n    \tMaximum number of concurrent threads; additional threads "
                          "rejected with a 429 status. (default 50)\n"),
            std::string::npos);
  EXPECT_NE(help.err.find("  -varnex\n    \tSet 'true' to enable Varnex Device Discovery (default true)\n"),
            std::string::npos);
  EXPECT_EQ(RunProgram({VELTRANE_BINARY, "-help"}).exitCode, 0);

  auto bad = RunProgram({VELTRANE_BINARY, "-nosuchflag"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -nosuchflag\nUsage of ", 0), 0u) << bad.err;
}

TEST(EntryTest, UnknownDeviceExits4) {
  for (const char* arg : {"-device=17", "-device="}) {
    auto r = RunProgram({VELTRANE_BINARY, arg, "-varnex=false", "-redfish=false", "-obln=false"});
    EXPECT_EQ(r.exitCode, 4) << arg;
    EXPECT_NE(r.out.find("ERROR:Invalid device argument " + std::string(arg + 8) +
                         ", from help: Name of device. Supported devices: unsupported, compute, "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Invalid device argument " + std::string(arg + 8) +
                         ", must be one of: map[0:unsupported 1:compute 2:gpu "),
              std::string::npos);
  }
}

}  // namespace
}  // namespace veltrane
