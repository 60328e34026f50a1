/*
 * Exercises the logger by writing to a file in a temporary directory and reading the text back.
 * Level objects such as Info and Error share one configuration, set by SetLogging, so fixture
 * tests configure it first and TearDown replaces it. The table test at the end needs no logger
 * state and checks which request targets lose their query.
 */
#include "libs/logx/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/tempdir.h"

namespace veltrane::logx {
namespace log_test {
namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  // Logger settings outlive the fixture, so they are replaced here, before the member dir is
  // destroyed.
  void TearDown() override { SetLogging("", "info", 20'000'000); }
  testing::TempDir dir;
};

TEST_F(LogTest, LineLayoutAndLevels) {
  std::string path = dir / "sub/dir/service.log";
  SetLogging(path, "warning", 20'000'000);
  EXPECT_EQ(GetLogFilePath(), path);
  Debug.Print("not me");
  Info.Printf("nor me %d", 1);
  Warning.Printf("value %d of %s", 7, "x");
  // Must stay directly above the Error call: a line put between them would make the expected
  // number too low.
  int line = __LINE__ + 1;
  Error.Print("ends with newline\n");
  std::string text = ReadFile(path);
  // The match has to cover the whole file, so it also shows that the Debug and Info lines were
  // dropped. Both entries end in one line break, though only the second message brought its own.
  std::regex layout(R"(WARNING: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} log_test\.cpp:\d+: value 7 of x
ERROR: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} log_test\.cpp:(\d+): ends with newline
)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, layout)) << text;
  EXPECT_EQ(m[1].str(), std::to_string(line));
}

TEST_F(LogTest, InvalidLevelThroughSetLogLevelDisablesAll) {
  std::string path = dir / "a.log";
  SetLogging(path, "INFO", 20'000'000);  // unknown at configuration: info
  EXPECT_EQ(GetLogLevel(), "info");
  EXPECT_TRUE(Info.Enabled());
  EXPECT_FALSE(Debug.Enabled());
  auto err = SetLogLevel("verbose");
  EXPECT_EQ(err.Message(), "Invalid log level entered; value:verbose");
  EXPECT_FALSE(Error.Enabled());
  EXPECT_FALSE(SetLogLevel("debug"));
  EXPECT_TRUE(Debug.Enabled());
}

TEST_F(LogTest, RotatesOnlyPastTheLimitAndRecreatesDeletedFile) {
  std::string path = dir / "r.log";
  {
    std::ofstream(path) << std::string(100, 'x');
  }
  SetLogging(path, "info", 100);
  Info.Print("first");  // exactly at the limit: no rotation
  EXPECT_FALSE(std::filesystem::exists(path + ".old"));
  Info.Print("second");  // past the limit: moved aside first
  EXPECT_TRUE(std::filesystem::exists(path + ".old"));
  EXPECT_NE(ReadFile(path + ".old").find("first"), std::string::npos);
  EXPECT_NE(ReadFile(path).find("second"), std::string::npos);
  EXPECT_EQ(ReadFile(path).find("first"), std::string::npos);

  // The directory goes too, so the next entry has to recreate both it and the file.
  std::filesystem::remove_all(dir.path());
  Info.Print("third");
  EXPECT_NE(ReadFile(path).find("third"), std::string::npos);
}

}  // namespace
}  // namespace log_test
}  // namespace veltrane::logx

namespace veltrane::logx {
namespace log_test {
namespace {

TEST(LoggableURI, SigninQueriesAreLeftOutWhateverThePathUnderTheRoute) {
  // The decision is made on path, but the result is cut from target, which keeps its escapes and
  // host. Only a whole first segment counts, in either case: /Signins/ and /Compute/Signin/ keep
  // their queries.
  struct Case {
    std::string_view target, path, logged;
  } cases[] = {
      {"/Signin/?username=a&password=b", "/Signin/", "/Signin/"},
      {"/signin?password=b", "/signin", "/signin"},
      {"/Signin/x/y?password=b", "/Signin/x/y", "/Signin/x/y"},
      {"/%53ignin/?password=b", "/Signin/", "/%53ignin/"},  // judged by the decoded path
      {"//SIGNIN/?password=b", "//SIGNIN/", "//SIGNIN/"},
      {"http://h/Signin/?password=b", "/Signin/", "http://h/Signin/"},
      {"/Signins/?a=b", "/Signins/", "/Signins/?a=b"},
      {"/Compute/?password=b", "/Compute/", "/Compute/?password=b"},
      {"/Compute/Signin/?a=b", "/Compute/Signin/", "/Compute/Signin/?a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggableURI(c.target, c.path), c.logged) << c.target;
}

}  // namespace
}  // namespace log_test
}  // namespace veltrane::logx
