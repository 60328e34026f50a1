#include "platform/json/parse.h"

#include <istream>

#include <nlohmann/json.hpp>

#include "platform/fmt/fmt.h"
#include "platform/json/record.h"

namespace veltrane::json {

namespace {

struct Shape {
  bool tooDeep = false;
  std::size_t values = 0;
};

// One pass over `text`: whether arrays and objects nest deeper than
// kMaxNesting, and its values, counted up to maxValues + 1 (the pass ends
// at either bound). A number or literal begins where a value may begin:
// first, or after ":", "," or "[". Text inside strings does not count;
// malformed text is left to the parser.
Shape Scan(std::string_view text, std::size_t maxValues) {
  Shape s;
  int depth = 0;
  char prev = ',';  // the last character outside strings and blanks
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case ' ': case '\t': case '\r': case '\n':
        continue;
      case '"':
        while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
        ++p;
        ++s.values;
        break;
      case '[': case '{':
        if (++depth > kMaxNesting) {
          s.tooDeep = true;
          return s;
        }
        ++s.values;
        break;
      case ']': case '}':
        --depth;
        break;
      case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      case 't': case 'f': case 'n':
        if (prev == ':' || prev == ',' || prev == '[') ++s.values;
        break;
      default:
        break;
    }
    prev = c;
    if (s.values > maxValues) return s;
  }
  return s;
}

}  // namespace

bool NestsTooDeep(std::string_view text) { return Scan(text, kNoValueLimit).tooDeep; }

TextShape ShapeOf(std::string_view text, std::size_t most) {
  const Shape s = Scan(text, most);
  return {s.tooDeep, s.values};
}

template <class J>
J ParseShaped(std::string_view text) {
  return J::parse(text, nullptr, false);
}
template nlohmann::json ParseShaped<nlohmann::json>(std::string_view);
template nlohmann::ordered_json ParseShaped<nlohmann::ordered_json>(std::string_view);

template <class J>
J ParseOrDiscarded(std::string_view text, std::size_t maxValues, std::size_t* values) {
  const Shape s = Scan(text, maxValues);
  if (values) *values = s.values;
  if (s.tooDeep || s.values > maxValues) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}
template nlohmann::json ParseOrDiscarded<nlohmann::json>(std::string_view, std::size_t, std::size_t*);
template nlohmann::ordered_json ParseOrDiscarded<nlohmann::ordered_json>(std::string_view, std::size_t, std::size_t*);

template <class J>
J ParseOrThrow(std::string_view text) {
  return J::parse(text);
}
template nlohmann::json ParseOrThrow<nlohmann::json>(std::string_view);
template nlohmann::ordered_json ParseOrThrow<nlohmann::ordered_json>(std::string_view);

bool Valid(std::string_view text) { return nlohmann::json::accept(text); }

bool SaxParse(std::string_view text, nlohmann::json_sax<nlohmann::json>* sax) {
  return nlohmann::json::sax_parse(text, sax);
}

void Read(std::istream& in, nlohmann::json& v) { in >> v; }

Error Parse(std::string_view text, nlohmann::json& out) {
  if (NestsTooDeep(text)) return fmt::Errorf("json: arrays and objects nested deeper than %d levels", kMaxNesting);
  try {
    out = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fmt::Errorf("json: %s", e.what());
  }
  return Error();
}

Error Parse(std::string_view text, nlohmann::json& out, std::vector<std::string>& topLevelKeys) {
  topLevelKeys.clear();
  if (NestsTooDeep(text)) return fmt::Errorf("json: arrays and objects nested deeper than %d levels", kMaxNesting);
  try {
    out = nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      if (event == nlohmann::json::parse_event_t::key && depth == 1) topLevelKeys.push_back(parsed.get<std::string>());
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    return fmt::Errorf("json: %s", e.what());
  }
  return Error();
}

}  // namespace veltrane::json
