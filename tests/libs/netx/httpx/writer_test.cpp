#include "libs/netx/httpx/writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libs/logx/log.h"
#include "support/tempdir.h"

namespace veltrane::netx::httpx {
namespace writer_test {
namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RefuseTest : public ::testing::Test {
 protected:
  void TearDown() override { logx::SetLogging("", "info", 20'000'000); }
  testing::TempDir dir;
};

// Each refusal answers its status with the error body of its message and
// logs the message once, at its level, naming the line that refused.
TEST_F(RefuseTest, AnswersTheStatusAndLogsTheMessageAtItsLevel) {
  struct {
    int status;
    const logx::Logger& level;
    std::vector<std::string> allow;
    std::string allowHeader, message, logPrefix;
  } cases[] = {
      {404, logx::Error, {}, "", "No Jobs found.", "ERROR: "},
      {409, logx::Warning, {}, "", "No Jobs found.", "WARNING: "},
      {413, logx::Error, {}, "", "No Jobs found.", "ERROR: "},
      // without an allow list a 405 is a plain refusal
      {405, logx::Error, {}, "", "No Jobs found.", "ERROR: "},
      {405,
       logx::Error,
       {"GET", "PUT"},
       "GET,PUT",
       "No Jobs found.Method not allowed. Allowed methods: GET,PUT",
       "ERROR: "},
      {400, logx::Debug, {}, "", "No Jobs found.", ""},  // below the log level: answered, not logged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = dir / ("refuse-" + std::to_string(&c - cases) + ".log");
    logx::SetLogging(path, "info", 20'000'000);
    http::Request r = http::Request::Make("PUT", "/Compute/Devices/D1/Jobs/");
    http::ResponseWriter w;
    const int line = __LINE__ + 1;
    Refuse(w, r, c.status, "No Jobs found.", c.level, c.allow);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), FormatGenericMessage(c.status, c.message, ""));
    EXPECT_EQ(w.Header().Get("Allow"), c.allowHeader);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    const std::string log = ReadFile(path);
    if (c.logPrefix.empty()) {
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_TRUE(log.starts_with(c.logPrefix)) << log;
    EXPECT_TRUE(log.ends_with(" writer_test.cpp:" + std::to_string(line) + ": No Jobs found.\n")) << log;
  }
}

}  // namespace
}  // namespace writer_test
}  // namespace veltrane::netx::httpx
