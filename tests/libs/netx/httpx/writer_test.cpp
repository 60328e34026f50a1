#include "libs/netx/httpx/writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libs/logx/audit.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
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

// The server's own answers (before any route) are the common error body
// with the status's reason as message; a change answered so is audited like
// any other, without a body part when its body was never read, and so is a
// refusal from the head (403). A request of which nothing but the sender is
// known leaves no record.
TEST_F(RefuseTest, ServerAnswersAreTheCommonBodyAndAnsweredChangesAreAudited) {
  const std::string saved = logx::GetAuditLogPath();
  logx::DoInit(false);
  struct {
    const char* what;
    std::string method, user;
    int status;
    bool fromServer;
    std::string records;  // what the ring holds afterwards, "" for none
  } cases[] = {
      {"an administrator's change past its limit", "PUT", "admin", 413, true,
       "|type:Request|method:PUT|user:admin|path:/Compute/Devices/D1/|"
       "|type:Response|status code:413|user:admin|path:/Compute/Devices/D1/|"},
      {"an administrator's upload past the spool quota", "POST", "admin", 507, true,
       "|type:Request|method:POST|user:admin|path:/Compute/Devices/D1/|"
       "|type:Response|status code:507|user:admin|path:/Compute/Devices/D1/|"},
      {"a reader's change refused from the head", "PUT", "erin", 403, false,
       "|type:Request|method:PUT|user:erin|path:/Compute/Devices/D1/|"
       "|type:Response|status code:403|user:erin|path:/Compute/Devices/D1/|"},
      {"a head that never parsed", "", "", 400, true, ""},
      {"a full pool", "", "", 503, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ring = dir / ("audit-" + std::to_string(&c - cases) + ".txt");
    logx::SetAuditLogPath(ring);
    logx::OpenAuditLog();
    http::Request r = c.method.empty() ? http::Request() : http::Request::Make(c.method, "/Compute/Devices/D1/");
    r.remoteIP = "127.0.0.5";
    r.remoteAddr = "127.0.0.5:4000";
    r.bodyUnread = true;
    if (!c.user.empty()) {
      AdmissionOf(r).passed = true;
      AdmissionOf(r).user = c.user;
    }
    http::ResponseWriter w;
    if (c.status == 503) w.Header().Set("Retry-After", "1");
    if (c.fromServer) {
      ServerAnswer(w, r, c.status);
      EXPECT_EQ(w.Body(), FormatGenericMessage(c.status, http::StatusText(c.status), ""));
    } else {
      Page403HandlerFuncWithMessage(w, r, "User erin rejected");
    }
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    if (c.status == 503) {
      EXPECT_EQ(w.Header().Get("Retry-After"), "1");
    }
    // The records' fields, the stamps and the padding left out.
    std::string records;
    const std::string slots = logx::AuditLog().Read().first;
    for (size_t slot = 0; slot + logx::kAuditLogEntrySize <= slots.size(); slot += logx::kAuditLogEntrySize) {
      const std::string_view rec(slots.data() + slot, logx::kAuditLogEntrySize);
      if (rec[0] == '\0') continue;
      for (size_t at = rec.find('|'); at != std::string::npos;) {
        const size_t next = rec.find('|', at + 1);
        std::string_view field(rec.data() + at, (next == std::string::npos ? rec.size() : next) - at);
        while (!field.empty() && (field.back() == ' ' || field.back() == '\n')) field.remove_suffix(1);
        if (!field.starts_with("|addr:")) records.append(field);
        at = next;
      }
      records.push_back('|');
    }
    EXPECT_EQ(records, c.records);
  }
  logx::SetAuditLogPath(saved);
}

}  // namespace
}  // namespace writer_test
}  // namespace veltrane::netx::httpx
