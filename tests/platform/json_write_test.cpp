/*
 * Compares the JSON writer's output with exact text for string escapes, number forms, key order
 * and indentation.
 */
#include "platform/json/write.h"

#include <gtest/gtest.h>

namespace veltrane::json {
namespace {

TEST(JsonWriteTest, StringEscapes) {
  std::string out;
  AppendQuoted(out, std::string("<&>\xe2\x80\xa8\xff\"\\\n\x01 ok\xc3\xa9"));
  EXPECT_EQ(out, "\"\\u003c\\u0026\\u003e\\u2028\\ufffd\\\"\\\\\\n\\u0001 ok\xc3\xa9\"");
}

TEST(JsonWriteTest, Floats) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"}, {0.0, "0"}, {123456789.125, "123456789.125"},
  };
  for (auto [f, want] : cases) {
    std::string out;
    AppendFloat(out, f);
    EXPECT_EQ(out, want);
  }
}

TEST(JsonWriteTest, GenericValuesSortedAndIndented) {
  // Keys sort as text, so "10" comes before "5".
  nlohmann::json v = {{"b", 1}, {"a", {1, 2}}, {"10", nlohmann::json::object()}, {"5", nullptr}};
  EXPECT_EQ(Marshal(v), R"({"10":{},"5":null,"a":[1,2],"b":1})");
  EXPECT_EQ(MarshalIndent(nlohmann::json{{"a", {1}}}), "{\n  \"a\": [\n    1\n  ]\n}");
}

}  // namespace
}  // namespace veltrane::json
