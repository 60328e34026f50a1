#include "libs/logx/audit.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "support/tempdir.h"

namespace veltrane::logx {
namespace audit_test {
namespace {

using veltrane::testing::TempDir;

// A fresh audit ring in a temp directory, counter mode unless asked.
class Audit : public ::testing::Test {
 protected:
  void Open(bool dateStamps = false) {
    DoInit(dateStamps);
    SetAuditLogPath(dir_ / "CircularAuditLog.txt");
    OpenAuditLog();
  }
  void SetUp() override { Open(); }
  // The records written so far, each checked to be 300 bytes ending in LF.
  std::vector<std::string> Records() {
    std::string all = AuditLog().ReadNonZero();
    EXPECT_EQ(all.size() % 300, 0u);
    std::vector<std::string> recs;
    for (size_t i = 0; i + 300 <= all.size(); i += 300) {
      std::string r = all.substr(i, 300);
      EXPECT_EQ(r.back(), '\n');
      r.pop_back();
      r.erase(r.find_last_not_of(' ') + 1);  // the padding
      recs.push_back(r);
    }
    return recs;
  }
  TempDir dir_;
};

AuditRequest Put(std::string_view path, std::string_view body) {
  return {.Method = "PUT", .Path = path, .RawQuery = "", .RemoteAddr = "127.0.0.1:40000", .User = "admin",
          .Body = body};
}

TEST_F(Audit, PutLeavesRequestAndResponseRecords) {
  AuditEntry(Put("/Chassis/1/", R"({"UserName":"x","Password":"y"})"), true, 200);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0],
            "index:000001|addr:[127.0.0.1:40000]|type:Request|method:PUT|user:admin|path:/Chassis/1/"
            "|body:Body removed because it may contain a password.");
  EXPECT_EQ(recs[1], "index:000002|addr:[127.0.0.1:40000]|type:Response|status code:200|user:admin|path:/Chassis/1/");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "CircularAuditLog.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 8 + 600);
}

TEST_F(Audit, BodyTable) {
  struct Case {
    std::string path, body, shown;
  } cases[] = {
      {"/Chassis/1/", R"({"Name":"fan"})", R"({"Name":"fan"})"},
      {"/Chassis/1/", "", ""},
      {"/Chassis/1/Location/", R"({"password":"p"})", "Body removed because it may contain sensitive information."},
      {"/Chassis/1/Location/", R"({"Room":"1"})", "Body removed because it may contain sensitive information."},
      {"/Policies/", R"({"AuthToken":"t"})", "Body removed because it may contain sensitive information."},
      {"/Traps/", R"({"Community":"public"})", "Body removed because it may contain sensitive information."},
      {"/Certs/", R"({"PrivateKey":"..."})", "Body removed because it may contain sensitive information."},
      {"/Chassis/1/", "{\"Name\":\"caf\xc3\xa9\"}", "body was not ASCII."},
      {"/Chassis/1/", R"({"Name":"a|b\r\nc\\d"})", R"({"Name":"a\|b\\r\\nc\\\\d"})"},
      // Names are looked at as decoded, at any depth.
      {"/Accounts/a/", R"({"BasicAuthentication":{"UserP\u0061ssword":"x"}})",
       "Body removed because it may contain a password."},
      {"/Accounts/a/", R"({"A":[{"B":{"UserPassw\u006Frd":"x"}}]})", "Body removed because it may contain a password."},
      {"/Traps/", R"({"C\u006fmmunity":"public"})", "Body removed because it may contain sensitive information."},
      // A password given in the wrong shape, where an authentication record belongs.
      {"/Accounts/a/", R"({"BasicAuthentication":"Leaky-Secr3t-99"})",
       "Body removed because it may contain sensitive information."},
      {"/Accounts/a/", R"({"digestAUTHENTICATION":"Leaky-Secr3t-99"})",
       "Body removed because it may contain sensitive information."},
      {"/Accounts/a/", R"({"JWTAuthentication":"Leaky-Secr3t-99"})",
       "Body removed because it may contain sensitive information."},
      // A change of the authentication type holds no secret: it is shown.
      {"/Query/InformationStructure/", R"({"LogLevel":"info","AuthenticationType":{"ID":0}})",
       R"({"LogLevel":"info","AuthenticationType":{"ID":0}})"},
      // A password named after another secret still says so, cut or not.
      {"/Accounts/a/", R"({"JWTAuthentication":{"UserPassword":"x")", "Body removed because it may contain a password."},
      // The other secret words count as member names only; "password"
      // anywhere.
      {"/Chassis/1/", R"({"Name":"monkey rack","Note":"token ring"})", R"({"Name":"monkey rack","Note":"token ring"})"},
      {"/Chassis/1/", R"({"Name":"no password here"})", "Body removed because it may contain a password."},
      // What cannot be decoded is not shown.
      {"/Chassis/1/", "a|b\r\nc\\d", "Body removed because it is not JSON."},
      {"/Accounts/a/", R"({"Name":"x")", "Body removed because it is not JSON."},
      {"/Accounts/a/", R"({"UserP\u0061ssword":"x")", "Body removed because it may contain a password."},
      {"/Files/x/", "-----BEGIN CERTIFICATE-----", "Body removed because it is not JSON."},
  };
  for (const auto& c : cases) LogRequest(Put(c.path, c.body), true);
  auto recs = Records();
  ASSERT_EQ(recs.size(), std::size(cases));
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(cases[i].body);
    auto at = recs[i].find("|body:");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(recs[i].substr(at + 6), cases[i].shown);
  }
}

TEST_F(Audit, WhichAnswersAreRecorded) {
  auto req = [](std::string_view method, std::optional<std::string_view> body = std::nullopt) {
    return AuditRequest{.Method = method, .Path = "/Query/", .RawQuery = "Full", .RemoteAddr = "[::1]:5000",
                        .User = "", .Body = body};
  };
  AuditEntry(req("GET"), true, 200);
  AuditEntry(req("HEAD"), true, 200);
  AuditEntry(req("OPTIONS"), true, 404);
  AuditEntry(req("get"), true, 200);  // methods are compared as written
  AuditEntry(req("GET"), true, 401);
  AuditEntry(req("PUT", "{}"), false, 401);  // refused: no body part
  AuditEntry(req("POST"), true, 201);        // body could not be read
  auto recs = Records();
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_EQ(recs[0], "index:000001|addr:[[::1]:5000]|type:Request|method:get|user:|path:/Query/?Full");
  EXPECT_EQ(recs[2], "index:000003|addr:[[::1]:5000]|type:Response|status code:401|user:|path:/Query/?Full");
  EXPECT_EQ(recs[3], "index:000004|addr:[[::1]:5000]|type:Request|method:PUT|user:|path:/Query/?Full");
  EXPECT_EQ(recs[4], "index:000005|addr:[[::1]:5000]|type:Response|status code:401|user:|path:/Query/?Full");
  EXPECT_EQ(recs[5].find("|body:"), std::string::npos);

  // The sign-in route's query (it holds the password) is never recorded,
  // whatever path under it was asked for and in whatever case.
  for (std::string_view path : {"/Signin/", "/signin/x/y", "/SIGNIN", "//sIgnIn/z"}) {
    AuditEntry({.Method = "GET", .Path = path, .RawQuery = "user=a&password=b", .RemoteAddr = "1.2.3.4:5",
                .User = "", .Body = std::nullopt},
               false, 401);
    EXPECT_EQ(Records().back().find("password"), std::string::npos) << path;
  }
  AuditEntry({.Method = "GET", .Path = "/SigninX/", .RawQuery = "a=b", .RemoteAddr = "1.2.3.4:5"}, false, 401);
  EXPECT_TRUE(Records().back().ends_with("|path:/SigninX/?a=b"));
}

TEST_F(Audit, RefusalsAreRecordedOncePerSecondPerSourceWithTheirCount) {
  ResetRefusalsForTest();
  const auto t0 = std::chrono::steady_clock::now();
  const AuditRequest get{.Method = "GET", .Path = "/r/", .RawQuery = "", .RemoteAddr = "10.0.0.1:9"};
  // Source a: the first refusal goes through, the next three are counted,
  // the one after a second carries all four.
  std::vector<uint64_t> a;
  for (auto at : {0, 100, 200, 900, 1000, 1100}) a.push_back(CountRefusal("10.0.0.1", t0 + std::chrono::milliseconds(at)));
  EXPECT_EQ(a, (std::vector<uint64_t>{1, 0, 0, 0, 4, 0}));
  // Another source has a count of its own.
  EXPECT_EQ(CountRefusal("10.0.0.2", t0 + std::chrono::milliseconds(150)), 1u);

  AuditRefusal(get, 401, 0);  // only counted: nothing recorded
  EXPECT_TRUE(Records().empty());
  AuditRefusal(get, 401, 4);
  AuditRefusal({.Method = "PUT", .Path = "/r/", .RawQuery = "", .RemoteAddr = "10.0.0.1:9", .Body = "{}"}, 429, 1);
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], "index:000001|addr:[10.0.0.1:9]|type:Response|status code:401|count:4|user:|path:/r/");
  EXPECT_EQ(recs[1], "index:000002|addr:[10.0.0.1:9]|type:Request|method:PUT|user:|path:/r/");
  EXPECT_EQ(recs[2], "index:000003|addr:[10.0.0.1:9]|type:Response|status code:429|user:|path:/r/");

  // A table full of sources: the newcomers share one count.
  ResetRefusalsForTest();
  for (int i = 0; i < 4096; ++i) EXPECT_EQ(CountRefusal("s" + std::to_string(i), t0), 1u);
  EXPECT_EQ(CountRefusal("late-1", t0 + std::chrono::milliseconds(10)), 1u);
  EXPECT_EQ(CountRefusal("late-2", t0 + std::chrono::milliseconds(20)), 0u);
  // Once the others have been quiet for a second, newcomers get their own.
  EXPECT_EQ(CountRefusal("late-3", t0 + std::chrono::milliseconds(1500)), 1u);
  EXPECT_EQ(CountRefusal("late-3", t0 + std::chrono::milliseconds(1600)), 0u);
  ResetRefusalsForTest();
}

TEST_F(Audit, RefusalsOfAllSourcesPastTheBoundShareOneSummaryRecord) {
  ResetRefusalsForTest();
  const auto t0 = std::chrono::steady_clock::now();
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  // What each source's own bound let through, in the order it arrives.
  struct Step {
    int ms;
    uint64_t counted, let;
  };
  const std::vector<Step> steps = {
      {0, 1, 1}, {0, 1, 1}, {10, 1, 1}, {10, 2, 2}, {20, 1, 1}, {20, 1, 1}, {30, 1, 1}, {30, 1, 1},  // eight
      {40, 1, 0}, {900, 3, 0}, {0, 0, 0},                                                          // held: 4
      {1000, 1, 1},  // a new second: let through, after the summary of the held ones
      {1001, 1, 1},
  };
  for (const auto& s : steps) EXPECT_EQ(AdmitRefusals(s.counted, at(s.ms)), s.let) << s.ms;
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], "index:000001|addr:[*]|type:Refusals|count:4|user:|path:*");
  ResetRefusalsForTest();
}

TEST_F(Audit, LongRecordsAreCutOnACharacterBoundary) {
  std::string path = "/" + std::string(300, 'p');
  LogResponse(500, Put(path, ""));
  // 2-byte characters placed so that byte 299 falls inside one.
  std::string wide = "/x";
  while (wide.size() < 300) wide += "\xc3\xa9";
  LogResponse(500, Put(wide, ""));
  std::string all = AuditLog().ReadNonZero();
  ASSERT_EQ(all.size(), 600u);
  std::string first = all.substr(0, 300), second = all.substr(300);
  EXPECT_EQ(first.substr(0, 299), ("index:000001|addr:[127.0.0.1:40000]|type:Response|status code:500|user:admin|path:" +
                                   path).substr(0, 299));
  EXPECT_EQ(first.back(), '\n');
  EXPECT_EQ(second.back(), '\n');
  std::string text = second.substr(0, 299);
  text.erase(text.find_last_not_of(' ') + 1);
  EXPECT_EQ(text.size(), 298u);  // the split character is left out whole
  EXPECT_EQ(static_cast<unsigned char>(text.back()), 0xa9);
}

TEST_F(Audit, CounterContinuesAcrossRestartsAndDateMode) {
  AuditEntry(Put("/a/", "{}"), true, 200);
  Open();  // a restart reopens the same ring
  LogResponse(204, Put("/b/", ""));
  auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].substr(0, 13), "index:000003|");

  // A last record whose number cannot be read: the count restarts at its slot.
  AuditLog().Add("index:x|" + std::string(291, ' ') + "\n", true);
  Open();
  LogResponse(204, Put("/c/", ""));
  EXPECT_EQ(Records().back().substr(0, 13), "index:000004|");

  Open(/*dateStamps=*/true);
  LogResponse(204, Put("/d/", ""));
  EXPECT_TRUE(RE2::PartialMatch(Records().back(), R"(^datetime:\d{8}_\d{6}\+00\|addr:)")) << Records().back();
}

}  // namespace
}  // namespace audit_test
}  // namespace veltrane::logx
