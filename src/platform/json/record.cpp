#include "platform/json/record.h"

#include <nlohmann/json.hpp>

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

ValueType TypeOf(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return ValueType::Null;
    case nlohmann::json::value_t::boolean: return ValueType::Bool;
    case nlohmann::json::value_t::number_integer: return ValueType::Signed;
    case nlohmann::json::value_t::number_unsigned: return ValueType::Unsigned;
    case nlohmann::json::value_t::number_float: return ValueType::Float;
    case nlohmann::json::value_t::string: return ValueType::String;
    case nlohmann::json::value_t::array: return ValueType::List;
    case nlohmann::json::value_t::object: return ValueType::Object;
    default: return ValueType::Other;
  }
}

bool BoolOf(const nlohmann::json& j) { return j.get<bool>(); }
int64_t SignedOf(const nlohmann::json& j) { return j.get<int64_t>(); }
uint64_t UnsignedOf(const nlohmann::json& j) { return j.get<uint64_t>(); }
double NumberOf(const nlohmann::json& j) { return j.get<double>(); }
const std::string& StringOf(const nlohmann::json& j) { return j.get_ref<const std::string&>(); }
std::size_t SizeOf(const nlohmann::json& j) { return j.size(); }
const nlohmann::json& ElementOf(const nlohmann::json& j, std::size_t i) { return j[i]; }

void ForEachMember(const nlohmann::json& j, void (*each)(void* ctx, const std::string& key, const nlohmann::json& v),
                   void* ctx) {
  for (const auto& [k, e] : j.items()) each(ctx, k, e);
}

void Assign(nlohmann::json& to, const nlohmann::json& from) { to = from; }

Any AnyOf(const nlohmann::json& j) { return Any(j); }

Error ReadText(std::string_view text, void (*read)(const nlohmann::json&, void*, ReadContext&), void* v) {
  nlohmann::json j;
  if (Error err = Parse(text, j)) return err;
  ReadContext ctx;
  read(j, v, ctx);
  return ctx.first;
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

Any::Any(nlohmann::json v) {
  if (!v.is_null()) *this = Of(std::move(v));
}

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
