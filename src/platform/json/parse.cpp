#include "platform/json/parse.h"

#include <istream>

#include <nlohmann/json.hpp>

#include "platform/fmt/fmt.h"
#include "platform/json/record.h"

namespace veltrane::json {

bool NestsTooDeep(std::string_view text) {
  int depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    char c = *p++;
    if (c == '"') {
      while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
      ++p;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

template <class J>
J ParseOrDiscarded(std::string_view text) {
  if (NestsTooDeep(text)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}
template nlohmann::json ParseOrDiscarded<nlohmann::json>(std::string_view);
template nlohmann::ordered_json ParseOrDiscarded<nlohmann::ordered_json>(std::string_view);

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

}  // namespace veltrane::json
