#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/parse.h"
#include "platform/json/record.h"

namespace veltrane::json {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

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

// Values are counted before anything is parsed: every object, array,
// string (member names too), number and literal, none inside a string.
TEST(JsonParse, RefusesValuesPastTheLimit) {
  struct Case {
    std::string name, text;
    std::size_t maxValues, values;
    bool parsed;
  } cases[] = {
      {"an empty object", "{}", 1, 1, true},
      {"numbers", "[1,2,3]", 4, 4, true},
      {"members and literals", R"({"a":[true,false,null],"b":"x"})", 8, 8, true},
      {"blanks and a signed exponent", "[ -1.5e-3 ,\n 0 ]", 3, 3, true},
      {"structure inside strings", R"(["a,b[{", "q\"[1,2]\"", 7])", 4, 4, true},
      {"one past", "[{},{},{}]", 3, 4, false},
      {"far past: the count stops", "[0" + Repeat(",{}", 10000) + "]", 100, 101, false},
  };
  for (const auto& c : cases) {
    std::size_t values = 0;
    const nlohmann::json j = ParseOrDiscarded(c.text, c.maxValues, &values);
    EXPECT_EQ(values, c.values) << c.name;
    EXPECT_EQ(!j.is_discarded(), c.parsed) << c.name;
    // Without a limit every text here parses.
    EXPECT_FALSE(ParseOrDiscarded(c.text).is_discarded()) << c.name;
  }
}

// A body or file that does not decode is told by line and column and what
// is wrong there, by every form of the parse; no byte of its text reaches
// the message.
TEST(JsonParse, SecretsStayOutOfDecodeErrors) {
  struct Entry {
    std::string Password;
    static constexpr auto JSONFields() { return Describe(JSON_FIELD(Entry, Password)); }
  };
  struct Case {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"cut inside a value", "{\n  \"Password\": \"S3cr3t-4711",
       "json: line 2, column 27: syntax error while parsing value - invalid string: missing closing quote"},
      {"a line feed inside a value", "{\"Password\": \"S3cr3t-4711\n\"}",
       "json: line 1, column 26: syntax error while parsing value - invalid string: control character not escaped"},
      {"a bad escape", "{\"Password\": \"S3cr3t-4711\\q\"}",
       "json: line 1, column 27: syntax error while parsing value - invalid string: forbidden character after "
       "backslash"},
      {"a word after a value", "{\"Password\": \"x\" S3cr3t-4711}",
       "json: line 1, column 18: syntax error while parsing object - invalid literal"},
      {"a missing brace", "{\"Password\": \"S3cr3t-4711\"\n",
       "json: line 2, column 1: syntax error while parsing object - unexpected end of input; expected '}'"},
      {"a number where a text belongs", "{\"Password\": 47114711}",
       "json: cannot read number into field \"Password\" of type string"},
      {"a bare word", "S3cr3t-4711", "json: line 1, column 1: syntax error while parsing value - invalid literal"},
      {"a value cut short in the middle", "{\"Password\": \"x\", \"S3cr3t-4711",
       "json: line 1, column 31: syntax error while parsing object key - invalid string: missing closing quote"},
      {"a bad unicode escape", "{\"Password\": \"\\uS3cr3t-4711\"}",
       "json: line 1, column 17: syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex "
       "digits"},
      {"a key without its colon", "{\"S3cr3t-4711\" 1}",
       "json: line 1, column 16: syntax error while parsing object separator - unexpected number literal; expected "
       "':'"},
      {"bytes that are no UTF-8", "{\"Password\": \"S3cr3t-4711\xff\"}",
       "json: line 1, column 26: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e;
    const Error err = UnmarshalKeepingSecrets(c.text, e);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(err.Message().find("4711"), std::string::npos);
    nlohmann::json j;
    std::vector<std::string> keys;
    const Error parsed = Parse(c.text, j, keys);
    // The form without the keys says the same.
    const Error plain = Parse(c.text, j);
    if (c.want.find("line") != std::string::npos) {
      EXPECT_EQ(parsed.Message(), c.want);
      EXPECT_EQ(plain.Message(), c.want);
      EXPECT_EQ(Unmarshal(c.text, e).Message(), c.want);
    } else {
      EXPECT_FALSE(parsed);  // JSON, of the wrong type
      EXPECT_FALSE(plain);
    }
  }
  nlohmann::json j;
  std::vector<std::string> keys;
  ASSERT_FALSE(Parse(R"({"b": 1, "a": {"c": 2}, "d": [{"e": 3}], "B": 4, "b": 5})", j, keys));
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "d", "B", "b"}));
  EXPECT_EQ(j["b"], 5);
}

// A stored file is refused by its count of values, before anything is
// parsed: at the bound it is taken.
TEST(JsonParse, TooManyValuesNamesTheFile) {
  std::string text = "[";
  for (int i = 0; i < 9; ++i) text += i ? ",{}" : "{}";
  text += "]";  // ten values
  EXPECT_FALSE(TooManyValues(text, "jobs.json", 10));
  const Error err = TooManyValues(text, "jobs.json", 9);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "jobs.json holds more than 9 JSON values");
  EXPECT_FALSE(TooManyValues(R"({"a":"[{},{},{}]"})", "x", 3));  // text in strings is no value
  EXPECT_TRUE(TooManyValues(std::string(600, '[') + std::string(600, ']'), "x"));
}

}  // namespace
}  // namespace veltrane::json
