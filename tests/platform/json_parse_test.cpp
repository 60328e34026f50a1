#include <gtest/gtest.h>

#include <string>

#include "platform/json/parse.h"
#include "platform/json/record.h"

namespace veltrane::json {
namespace {

std::string Nested(int depth, std::string_view open, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += "0";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonParse, RefusesNestingPastTheLimit) {
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", Nested(512, "[", "]"), true},
      {"objects at the limit", Nested(511, "{\"a\":", "}").insert(0, "[").append("]"), true},
      {"one past", Nested(513, "[", "]"), false},
      {"mixed, far past", Nested(50000, "{\"k\":[", "]}"), false},
      {"unclosed, far past", std::string(100000, '['), false},
      {"brackets in strings", "[\"" + std::string(2000, '[') + "\\\"[[[\"]", true},
  };
  for (const auto& c : cases) {
    nlohmann::json j;
    Error err = Parse(c.text, j);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << (err ? err.Message() : "");
    // The lenient form refuses the same texts, as a discarded value.
    EXPECT_EQ(ParseOrDiscarded(c.text).is_discarded(), !c.ok) << c.name;
    EXPECT_EQ(ParseOrDiscarded<nlohmann::ordered_json>(c.text).is_discarded(), !c.ok) << c.name;
    if (err && c.name.find("past") != std::string::npos) {
      EXPECT_EQ(err.Message(), "json: arrays and objects nested deeper than 512 levels") << c.name; }
  }
}

}  // namespace
}  // namespace veltrane::json
