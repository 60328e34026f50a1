#include "platform/json/parse.h"

#include <algorithm>
#include <istream>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/fmt/fmt.h"
#include "platform/json/keyevents.h"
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

// "line L, column C" of the byte the parser stopped at: `byte` counts the
// bytes it read, 1 for the first, and one past the end for a text that
// ended too early.
std::string Position(std::string_view text, std::size_t byte) {
  const std::size_t at = std::min(byte > 0 ? byte - 1 : 0, text.size());  // the index of the last byte read
  const std::string_view before = text.substr(0, at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t nl = before.rfind('\n');
  const std::size_t lineStart = nl == std::string_view::npos ? 0 : nl + 1;
  return fmt::Sprintf("line %d, column %d", line, std::max(byte, lineStart + 1) - lineStart);
}

// What the parser found wrong, in its own words less the text it quotes
// ("; last read: '...'", which follows its fixed words) and less the code of
// an unescaped control character.
std::string Fault(std::string_view message) {
  std::size_t from = message.find(": ");  // after "[json.exception...] parse error at line L, column C"
  from = from == std::string_view::npos ? 0 : from + 2;
  std::string_view what = message.substr(from);
  what = what.substr(0, what.find("; last read: "));
  constexpr std::string_view kControl = "control character";
  if (const std::size_t c = what.find(kControl); c != std::string_view::npos)
    return std::string(what.substr(0, c + kControl.size())) + " not escaped";
  return std::string(what);
}

}  // namespace

bool NestsTooDeep(std::string_view text) { return Scan(text, kNoValueLimit).tooDeep; }

TextShape ShapeOf(std::string_view text, std::size_t most) {
  const Shape s = Scan(text, most);
  return {s.tooDeep, s.values};
}

Error TooManyValues(std::string_view text, std::string_view name, std::size_t most) {
  const Shape s = Scan(text, most);
  if (s.tooDeep) return fmt::Errorf("%s nests arrays and objects deeper than %d levels", name, kMaxNesting);
  if (s.values > most) return fmt::Errorf("%s holds more than %d JSON values", name, most);
  return Error();
}

namespace {

// The last member of `v` when it is an array or object with members of its
// own; null otherwise.
template <class J>
J* OpenLast(J& v) {
  J* last = nullptr;
  if (v.is_array() && !v.empty()) last = &v.back();
  if (v.is_object() && !v.empty()) last = &std::prev(v.end()).value();
  return last && (last->is_array() || last->is_object()) && !last->empty() ? last : nullptr;
}

// Removes the last member of `v`; false when it has none.
template <class J>
bool RemoveLast(J& v) {
  if (v.is_array() && !v.empty()) {
    v.template get_ref<typename J::array_t&>().pop_back();
    return true;
  }
  if (v.is_object() && !v.empty()) {
    auto& members = v.template get_ref<typename J::object_t&>();
    members.erase(std::prev(members.end()));
    return true;
  }
  return false;
}

// The parser's own tree builder, with the two places where it destroys a
// value or copies one taken care of first, so that running out of memory
// there fails the parse instead of ending the process (a value's destructor
// takes memory; see Dismantle):
// - a name given twice in an object: the first value, replaced, is emptied
//   with Dismantle first;
// - nlohmann::ordered_json: an object is a list of (const name, value)
//   pairs, which a growing list copies, values and all, destroying the
//   copies when one fails. Here the list is grown before each new name
//   into a larger one, names copied and values moved, the moved values
//   emptied with Dismantle on a failure.
template <class J>
class Builder {
 public:
  Builder(J& root, bool allowExceptions) : dom_(root, allowExceptions), root_(root) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) { return dom_.number_float(v, s); }
  bool string(typename J::string_t& v) { return dom_.string(v); }
  bool binary(typename J::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return Opened(dom_.start_object(n)); }
  bool start_array(std::size_t n) { return Opened(dom_.start_array(n)); }
  bool end_object() { return Closed(dom_.end_object()); }
  bool end_array() { return Closed(dom_.end_array()); }
  bool key(typename J::string_t& name) {
    auto& members = open_.back()->template get_ref<typename J::object_t&>();
    // One look-up: where the name is, or where the library puts it.
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
      Grow(members);  // the new name's place is at the end, with room
      auto it = members.find(name);
      const bool given = it != members.end();
      if (given) Dismantle(it->second);
      const bool more = dom_.key(name);
      element_ = given ? &it->second : &members.back().second;
      return more;
    } else {
      auto it = members.lower_bound(name);
      const bool given = it != members.end() && it->first == name;
      if (given) Dismantle(it->second);
      const bool more = dom_.key(name);
      element_ = given ? &it->second : &std::prev(it)->second;
      return more;
    }
  }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    return dom_.parse_error(at, token, e);
  }
  bool is_errored() const { return dom_.is_errored(); }

 private:
  // The array or object just opened: the root, the last of an array, or the
  // value of the name just given.
  bool Opened(bool more) {
    J* made = &root_;
    if (!open_.empty()) made = open_.back()->is_array() ? &open_.back()->back() : element_;
    open_.push_back(made);
    return more;
  }
  bool Closed(bool more) {
    open_.pop_back();
    return more;
  }
  static void Grow(typename J::object_t& members) {
    if (members.size() < members.capacity()) return;
    typename J::object_t grown;
    grown.reserve(std::max<std::size_t>(4, members.size() * 2));
    try {
      for (auto& m : members) grown.emplace_back(m.first, std::move(m.second));
    } catch (...) {
      for (auto& m : grown) Dismantle(m.second);
      throw;
    }
    members.swap(grown);
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  J& root_;
  std::vector<J*> open_;  // the arrays and objects open, outermost first
  J* element_ = nullptr;  // the value of the name last given
};

// J::parse(text) in a value of this frame's: a parse that fails (out of
// memory above all) empties what it had built with Dismantle before the
// failure goes on, so the failure ends the request that asked, never the
// process.
// `strict`: the input holds one value and nothing after it (a stream may
// go on past it).
template <class J, class Input>
J BuildFrom(Input input, bool allowExceptions, bool strict) {
  J result;
  try {
    nlohmann::detail::parser<J, Input> parser(std::move(input), nullptr, allowExceptions, false);
    Builder<J> builder(result, allowExceptions);
    parser.sax_parse(&builder, strict);
    if (builder.is_errored()) result = J(J::value_t::discarded);
  } catch (...) {
    Dismantle(result);
    throw;
  }
  return result;
}

template <class J>
J Build(std::string_view text, bool allowExceptions) {
  return BuildFrom<J>(nlohmann::detail::input_adapter(text), allowExceptions, true);
}

}  // namespace

template <class J>
void Dismantle(J& root) noexcept {
  J* path[kMaxNesting + 1];
  std::size_t depth = 0;
  path[0] = &root;
  for (;;) {
    J* v = path[depth];
    if (depth == static_cast<std::size_t>(kMaxNesting)) {
      while (J* next = OpenLast(*v)) v = next;
    } else if (J* next = OpenLast(*v)) {
      path[++depth] = next;
      continue;
    }
    // v's last member, if any, is a leaf or empty.
    if (RemoveLast(*v)) continue;
    if (depth == 0) return;
    --depth;  // v is empty now: its parent removes it next
  }
}
template void Dismantle<nlohmann::json>(nlohmann::json&) noexcept;
template void Dismantle<nlohmann::ordered_json>(nlohmann::ordered_json&) noexcept;

template <class J>
J ParseShaped(std::string_view text) {
  return Build<J>(text, false);
}
template nlohmann::json ParseShaped<nlohmann::json>(std::string_view);
template nlohmann::ordered_json ParseShaped<nlohmann::ordered_json>(std::string_view);

template <class J>
J ParseOrDiscarded(std::string_view text, std::size_t maxValues, std::size_t* values) {
  const Shape s = Scan(text, maxValues);
  if (values) *values = s.values;
  if (s.tooDeep || s.values > maxValues) return J(J::value_t::discarded);
  return Build<J>(text, false);
}
template nlohmann::json ParseOrDiscarded<nlohmann::json>(std::string_view, std::size_t, std::size_t*);
template nlohmann::ordered_json ParseOrDiscarded<nlohmann::ordered_json>(std::string_view, std::size_t, std::size_t*);

template <class J>
J ParseOrThrow(std::string_view text) {
  return Build<J>(text, true);
}
template nlohmann::json ParseOrThrow<nlohmann::json>(std::string_view);
template nlohmann::ordered_json ParseOrThrow<nlohmann::ordered_json>(std::string_view);

bool Valid(std::string_view text) { return nlohmann::json::accept(text); }

bool SaxParse(std::string_view text, nlohmann::json_sax<nlohmann::json>* sax) {
  return nlohmann::json::sax_parse(text, sax);
}

void Read(std::istream& in, nlohmann::json& v) {
  // in >> v, in a value of this frame's (see Build).
  v = BuildFrom<nlohmann::json>(nlohmann::detail::input_adapter(in), true, false);
}

namespace {

// The member names of the top-level object, in the order of the text,
// repeats included: one pass over the events, no value built. (The
// parser's callback form would do it in the parse itself, but it looks
// through the whole enclosing array after each object it closes, which
// makes a long array of objects cost its length squared.)
struct TopLevelKeys : KeyEvents {
  explicit TopLevelKeys(std::vector<std::string>& out) : keys(out) {}
  std::vector<std::string>& keys;
  int depth = 0;
  bool start_object(std::size_t) override { return ++depth, true; }
  bool key(string_t& name) override {
    if (depth == 1) keys.push_back(name);
    return true;
  }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return ++depth, true; }
  bool end_array() override { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The parse behind both forms of Parse: the top-level keys go to
// `topLevelKeys` when given. A parse error is told by line, column and the
// kind of fault only: bodies and files hold passwords, and the parser's own
// words quote the text. Lines and columns count from 1, columns in bytes.
Error ParseText(std::string_view text, nlohmann::json& out, std::vector<std::string>* topLevelKeys) {
  if (topLevelKeys) topLevelKeys->clear();
  if (NestsTooDeep(text)) return fmt::Errorf("json: arrays and objects nested deeper than %d levels", kMaxNesting);
  try {
    out = Build<nlohmann::json>(text, true);
    if (topLevelKeys) {
      TopLevelKeys keys(*topLevelKeys);
      try {
        nlohmann::json::sax_parse(text, &keys);
      } catch (...) {
        Dismantle(out);
        throw;
      }
    }
  } catch (const nlohmann::json::parse_error& e) {
    return fmt::Errorf("json: %s: %s", Position(text, e.byte), Fault(e.what()));
  } catch (const nlohmann::json::exception& e) {
    // Not the parser's own error: its words may quote the text.
    return fmt::Errorf("json: the text is no JSON (error %d)", e.id);
  }
  return Error();
}

}  // namespace

Error Parse(std::string_view text, nlohmann::json& out) { return ParseText(text, out, nullptr); }

Error Parse(std::string_view text, nlohmann::json& out, std::vector<std::string>& topLevelKeys) {
  return ParseText(text, out, &topLevelKeys);
}

}  // namespace veltrane::json
