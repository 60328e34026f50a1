#include "platform/json/record.h"

#include "platform/fmt/fmt.h"

namespace veltrane::json::detail {

namespace {
std::string Describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "list";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number " + Marshal(v);
    default: return "value";
  }
}
}  // namespace

void ReadContext::Fail(const nlohmann::json& got, std::string_view want) {
  ++failures;
  if (first) return;
  std::string where;
  for (auto p : path) {
    if (!where.empty()) where.push_back('.');
    where.append(p);
  }
  if (where.empty()) {
    first = fmt::Errorf("json: cannot read %s into a value of type %s", Describe(got), want);
  } else {
    first = fmt::Errorf("json: cannot read %s into field %q of type %s", Describe(got), where, want);
  }
}

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace veltrane::json::detail

namespace veltrane::json {

namespace {

// Arrays and objects nested deeper than this are refused by Parse, so that
// nothing that walks a parsed value recursively can run out of stack.
constexpr int kMaxNesting = 512;

// Whether arrays and objects in `text` nest deeper than kMaxNesting. Text
// inside strings does not count; malformed text is left to the parser.
bool TooDeep(std::string_view text) {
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

}  // namespace

Error Parse(std::string_view text, nlohmann::json& out) {
  if (TooDeep(text)) return fmt::Errorf("json: arrays and objects nested deeper than %d levels", kMaxNesting);
  try {
    out = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fmt::Errorf("json: %s", e.what());
  }
  return Error();
}

}  // namespace veltrane::json
