/*
 * Turns command-line words into typed values that the program reads through pointers obtained
 * before parsing. Define stores each flag in a map under its name, with its current value and its
 * default side by side. Parse splits the words and looks the names up, and Set converts the text
 * according to the type the flag was defined with. Flags must be defined before Parse runs, since
 * an unknown name is an error there. The conversion functions give only a short reason, to which
 * Set adds the flag's name and the text.
 */
#include "platform/flag/flag.h"

#include "platform/fmt/fmt.h"

namespace veltrane::flag {

namespace {

// 99 is above each base used here, so the one check d >= base refuses both foreign characters and
// digits too large for the base.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Parses an unsigned magnitude with an optional base prefix. Underscores are
// allowed between digits only when a base prefix is present.
Error ParseMagnitude(std::string_view s, unsigned __int128 limit, unsigned __int128& out) {
  const Error parseErr("parse error");
  if (s.empty()) return parseErr;
  int base = 10;
  bool prefixed = false;
  // A lone "0" has no second character and stays decimal; "017" drops its first 0 and is read in
  // base 8, giving 15.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2), prefixed = true;
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2), prefixed = true;
    else base = 8, s.remove_prefix(1), prefixed = true;
  }
  if (s.empty() && base != 8) return parseErr;
  unsigned __int128 v = 0;
  bool overflow = false;
  char prev = prefixed ? '_' : 0;  // a prefix counts as an underscore position
  bool sawDigit = false;
  for (char c : s) {
    // An underscore must follow a digit: "0x1_f" is 31, while "0x_1" and "0x1__f" are refused here
    // and "0x1_" after the loop.
    if (c == '_') {
      if (!prefixed || prev == '_') return parseErr;
      prev = c;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return parseErr;
    sawDigit = true;
    prev = c;
    // After an overflow the value is left alone but the scan goes on, so a bad character further
    // along is still reported as a parse error. Before each step v is at most limit, which fits 64
    // bits, so the 128-bit product cannot wrap.
    if (!overflow) {
      v = v * base + d;
      if (v > limit) overflow = true;
    }
  }
  if (prev == '_' && sawDigit) return parseErr;
  if (overflow) return Error("value out of range");
  out = v;
  return {};
}

}  // namespace

Error ParseInt(const std::string& text, int64_t& out) {
  std::string_view s(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned __int128 mag = 0;
  // The negative range reaches one further: "-9223372036854775808" is accepted, the same digits
  // without the minus are out of range.
  unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(INT64_MAX) + 1) : INT64_MAX;
  if (auto err = ParseMagnitude(s, limit, mag)) return err;
  // Negated in 128 bits, because the magnitude 2^63 does not fit int64_t.
  out = neg ? static_cast<int64_t>(-static_cast<__int128>(mag)) : static_cast<int64_t>(mag);
  return {};
}

// No sign is stripped here, so "+5" is a parse error just as "-5" is.
Error ParseUint(const std::string& text, uint64_t& out) {
  unsigned __int128 mag = 0;
  if (auto err = ParseMagnitude(text, UINT64_MAX, mag)) return err;
  out = static_cast<uint64_t>(mag);
  return {};
}

Error ParseBool(const std::string& text, bool& out) {
  static const char* const trues[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const falses[] = {"0", "f", "F", "FALSE", "false", "False"};
  // The comma expression sets out first and then returns the empty Error; text in neither list
  // leaves out untouched.
  for (auto t : trues)
    if (text == t) return out = true, Error();
  for (auto f : falses)
    if (text == f) return out = false, Error();
  return Error("parse error");
}

// Map nodes do not move when other flags are added, which keeps the pointers handed out by String,
// Int, Uint and Bool valid. Defining a name again overwrites the same entry.
FlagSet::Flag& FlagSet::Define(const std::string& name, Value def, const std::string& usage) {
  auto& f = flags_[name];
  f.usage = usage;
  f.value = def;
  f.def = std::move(def);
  return f;
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  return &std::get<std::string>(Define(name, def, usage).value);
}
int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  return &std::get<int64_t>(Define(name, def, usage).value);
}
uint64_t* FlagSet::Uint(const std::string& name, uint64_t def, const std::string& usage) {
  return &std::get<uint64_t>(Define(name, def, usage).value);
}
bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  return &std::get<bool>(Define(name, def, usage).value);
}

bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

// Assigns inside the variant's present alternative and never switches the type, since callers hold
// pointers to it. Text that does not convert leaves the old value and the set mark as they were.
Error FlagSet::Set(const std::string& name, Flag& f, const std::string& text) {
  Error err;
  if (auto* s = std::get_if<std::string>(&f.value)) {
    *s = text;
  } else if (auto* i = std::get_if<int64_t>(&f.value)) {
    int64_t v = 0;
    if (!(err = ParseInt(text, v))) *i = v;
  } else if (auto* u = std::get_if<uint64_t>(&f.value)) {
    uint64_t v = 0;
    if (!(err = ParseUint(text, v))) *u = v;
  } else if (auto* b = std::get_if<bool>(&f.value)) {
    bool v = false;
    if ((err = ParseBool(text, v))) return fmt::Errorf("invalid boolean value %q for -%s: %v", text, name, err);
    *b = v;
  }
  if (err) return fmt::Errorf("invalid value %q for flag -%s: %v", text, name, err);
  f.set = true;
  return {};
}

// Stops at the first error: flags handled before it keep their new values, and Args() is empty
// because rest_ is filled only at the end.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short to be a flag and ends the flags like any other word.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fmt::Errorf("bad flag syntax: %s", s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Split at the first '=', so "-opt=a=b" gives the value "a=b"; "-opt=" gives an empty value,
    // which still counts as one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Error(kErrHelp);
      return fmt::Errorf("flag provided but not defined: -%s", name);
    }
    Flag& f = it->second;
    // A switch does not look at the next word: in "-v false", v becomes true and "false" ends the
    // flags.
    if (std::holds_alternative<bool>(f.value)) {
      if (auto err = Set(name, f, hasValue ? value : "true")) return err;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fmt::Errorf("flag needs an argument: -%s", name);
      // The next word is taken whatever it looks like, so "-n -5" sets n to -5.
      value = args[i++];
    }
    if (auto err = Set(name, f, value)) return err;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  // Reads def rather than value, so the text is the same before and after Parse. Empty, zero and
  // false defaults are not mentioned.
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    std::string defText;
    if (auto* s = std::get_if<std::string>(&f.def)) {
      out += " string";
      if (!s->empty()) defText = fmt::Sprintf(" (default %q)", *s);
    } else if (auto* i = std::get_if<int64_t>(&f.def)) {
      out += " int";
      if (*i != 0) defText = fmt::Sprintf(" (default %v)", *i);
    } else if (auto* u = std::get_if<uint64_t>(&f.def)) {
      out += " uint";
      if (*u != 0) defText = fmt::Sprintf(" (default %v)", *u);
    } else if (auto* b = std::get_if<bool>(&f.def)) {
      if (*b) defText = " (default true)";
    }
    out += "\n    \t";
    out += f.usage;
    out += defText;
    out += "\n";
  }
  return out;
}

}  // namespace veltrane::flag
