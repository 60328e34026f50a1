#include "platform/flag/flag.h"

#include <gtest/gtest.h>

namespace veltrane::flag {
namespace {

struct Fixture {
  FlagSet set{"prog"};
  std::string* name = set.String("name", "basic", "a text");
  int64_t* port = set.Int("port", 80, "a number");
  uint64_t* count = set.Uint("count", 50, "a count");
  bool* on = set.Bool("on", true, "a switch");
  bool* off = set.Bool("off", false, "another switch");
};

TEST(FlagTest, ParsesForms) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    int64_t port;
    uint64_t count;
    bool on, off;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "basic", 80, 50, true, false, {}},
      {{"-name", "x", "--port=8080"}, "x", 8080, 50, true, false, {}},
      {{"-off", "-on=false"}, "basic", 80, 50, false, true, {}},
      {{"-off", "true"}, "basic", 80, 50, true, true, {"true"}},  // a bare switch takes no value
      {{"-port", "0x1_F", "-count", "0o17"}, "basic", 31, 15, true, false, {}},
      {{"-port", "010", "-count", "0b101"}, "basic", 8, 5, true, false, {}},
      {{"-port", "-5", "-port", "7"}, "basic", 7, 50, true, false, {}},  // last repeat wins
      {{"word", "-port", "1"}, "basic", 80, 50, true, false, {"word", "-port", "1"}},
      {{"--", "-port", "1"}, "basic", 80, 50, true, false, {"-port", "1"}},
      {{"-name=", "-"}, "", 80, 50, true, false, {"-"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_FALSE(f.set.Parse(c.args)) << c.args.size();
    EXPECT_EQ(*f.name, c.name);
    EXPECT_EQ(*f.port, c.port);
    EXPECT_EQ(*f.count, c.count);
    EXPECT_EQ(*f.on, c.on);
    EXPECT_EQ(*f.off, c.off);
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

TEST(FlagTest, Errors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "1_000"}, "invalid value \"1_000\" for flag -port: parse error"},
      {{"-count", "-1"}, "invalid value \"-1\" for flag -count: parse error"},
      {{"-port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-on=maybe"}, "invalid boolean value \"maybe\" for -on: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, kErrHelp},
      {{"--help"}, kErrHelp},
  };
  for (const auto& [args, msg] : cases) {
    Fixture f;
    EXPECT_EQ(f.set.Parse(args).Message(), msg);
  }
}

TEST(FlagTest, UsageListsFlagsInNameOrderWithDefaults) {
  Fixture f;
  EXPECT_EQ(f.set.Usage(),
            "Usage of prog:\n"
            "  -count uint\n    \ta count (default 50)\n"
            "  -name string\n    \ta text (default \"basic\")\n"
            "  -off\n    \tanother switch\n"
            "  -on\n    \ta switch (default true)\n"
            "  -port int\n    \ta number (default 80)\n");
}

}  // namespace
}  // namespace veltrane::flag
