#include "libs/netx/httpx/requestlog.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::netx::httpx {
namespace requestlog_test {

// A peer's answer in a log line: quoted, its line breaks and control
// characters escaped (it cannot start a line of its own), and cut.
TEST(LoggedEcho, QuotesEscapesAndCuts) {
  const struct {
    std::string body, logged;
  } cases[] = {
      {"not json", "\"not json\""},
      {"x\nINFO: forged\r\n\x1b[31m", "\"x\\nINFO: forged\\r\\n\\x1b[31m\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggedEcho(c.body), c.logged) << c.body;

  // A long answer: its first bytes, never a character cut in two.
  const std::string huge = std::string(kBodyEchoBytes - 1, 'Z') + "\xc3\xa9" + std::string(7 << 20, 'Z');
  const std::string logged = LoggedEcho(huge);
  EXPECT_EQ(logged, "\"" + std::string(kBodyEchoBytes - 1, 'Z') + "...\"");
}

// An error answer that shows a body shows no password in it, in JSON or not.
TEST(MaskedBodyEcho, HidesPasswordValues) {
  const struct {
    std::string body, echo;
  } cases[] = {
      {R"({"UserID":"a","UserPassword":"hunter2","Roles":[1]})", R"({"UserID":"a","UserPassword":"*******","Roles":[1]})"},
      {R"({"Resources":[{"Self":"s","Password":"pw"}],"FirmwareFilePassword":"f"})",
       R"({"Resources":[{"Self":"s","Password":"*******"}],"FirmwareFilePassword":"*******"})"},
      {R"({"UserPassword": "hunter2", broken)", R"({"UserPassword": "*******", broken)"},
      {R"({"Name":"n"})", R"({"Name":"n"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedBodyEcho(c.body), c.echo) << c.body;
}

}  // namespace requestlog_test
}  // namespace veltrane::netx::httpx
