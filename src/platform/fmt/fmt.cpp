/*
 * Builds text from a printf-like format and a list of type-erased arguments. AppendFormat copies
 * the literal text, parses each directive into a Spec and calls the argument's own format function
 * with it; the FormatValue overloads turn one value into text for that Spec. Most of them finish
 * in AppendPadded, which applies the width. Mistakes in the format do not fail: they leave a
 * marker beginning with "%!" in the output. Everything is appended to the caller's string, and no
 * state is kept between calls.
 */
#include "platform/fmt/fmt.h"

#include <cmath>
#include <cstdio>

namespace veltrane::fmt {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Uses the shortest form for the code point: 0x20AC takes the three-byte branch and becomes E2 82
// AC.
void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t DecodeRune(std::string_view s, std::size_t i, uint32_t& r) {
  // i must be inside s. For E2 82 AC, r starts as 2, becomes 0x82 and ends as 0x20AC. When 0 is
  // returned r may hold a partial value and must not be used.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  std::size_t n;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this check keeps the loop from
  // reading past it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below the minimum 0x80 for two bytes), values
  // above the Unicode range and surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// The sign comes apart from the magnitude, so that the lowest signed value can be passed too.
void AppendInteger(std::string& out, bool negative, unsigned long long mag, const Spec& spec) {
  char buf[80];
  int base = 10;
  const char* digits = kHexLower;
  switch (spec.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16, digits = kHexUpper; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  char* end = buf + sizeof buf;
  char* p = end;
  // Digits come out lowest first, so the buffer is filled from its end. The test stands at the
  // bottom so that 0 yields one digit.
  do {
    *--p = digits[mag % base];
    mag /= base;
  } while (mag != 0);
  if (spec.precision >= 0) {
    while (end - p < spec.precision) *--p = '0';
  }
  std::string prefix;
  if (negative)
    prefix = "-";
  else if (spec.plus && spec.verb != 'v')  // %+v asks for field names, not a sign
    prefix = "+";
  else if (spec.space)
    prefix = " ";
  if (spec.sharp) {
    if (base == 16) prefix += spec.verb == 'X' ? "0X" : "0x";
    if (base == 8) prefix += "0";
    if (base == 2) prefix += "0b";
  }
  std::string_view body(p, end - p);
  // Zeros belong between the prefix and the digits: "%#06x" of 255 has the prefix "0x" and the
  // body "ff", and two zeros make it "0x00ff".
  if (spec.zero && !spec.minus && spec.precision < 0 && spec.width > 0) {
    out += prefix;
    for (int k = static_cast<int>(prefix.size() + body.size()); k < spec.width; ++k) out.push_back('0');
    out += body;
    return;
  }
  std::string all = prefix;
  all += body;
  AppendPadded(out, all, spec);
}

void AppendShortestFloat(std::string& out, double v, char fmtVerb) {
  // Shortest round-trip digits, then laid out as Go's 'g' with shortest
  // precision (exponent form when exp < -4 || exp >= 21 for %v, 6 for %g).
  char buf[64];
  // v must be finite: the text of a NaN or an infinity has no 'e' to split at, so FormatValue
  // deals with those before calling.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  // sci looks like "-1.2345e+06"
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars does not accept a leading '+', so it is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int eprec = fmtVerb == 'v' ? 21 : 6;
  if (neg) out.push_back('-');
  if (exp < -4 || exp >= eprec) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in 1e+06.
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return;
  }
  // For 0.0012 the digits are "12" and exp is -3: the loop adds two zeros after "0.".
  if (exp < 0) {
    out += "0.";
    for (int k = -1; k > exp; --k) out.push_back('0');
    out += digits;
    return;
  }
  // No fraction is left: 1500 has the digits "15" and exp 3, so two zeros are added.
  if (static_cast<int>(digits.size()) <= exp + 1) {
    out += digits;
    for (int k = static_cast<int>(digits.size()); k <= exp; ++k) out.push_back('0');
    return;
  }
  // The point falls inside the digits: "12345" with exp 2 gives 123.45.
  out.append(digits, 0, exp + 1);
  out.push_back('.');
  out.append(digits, exp + 1);
}

}  // namespace

void AppendPadded(std::string& out, std::string_view body, const Spec& spec) {
  // The width counts bytes, not characters, so text outside ASCII gets less padding than its
  // display width suggests. A negative width, meaning none given, ends in the first branch.
  int pad = spec.width - static_cast<int>(body.size());
  if (pad <= 0) {
    out += body;
    return;
  }
  // Left alignment wins over the zero flag, since zeros after a number would change its value.
  if (spec.minus) {
    out += body;
    out.append(pad, ' ');
  } else {
    out.append(pad, spec.zero ? '0' : ' ');
    out += body;
  }
}

// The result is printable on one line: control characters and quotes are escaped, and other valid
// UTF-8 is kept as it is.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    uint32_t r;
    std::size_t n = DecodeRune(s, i, r);
    // A byte that starts no valid sequence is written as \xNN and only that byte is skipped, so
    // decoding resumes at the next one.
    if (n == 0) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHexLower[c >> 4]);
      out.push_back(kHexLower[c & 15]);
      ++i;
      continue;
    }
    i += n;
    // continue inside the switch goes on with the next character of the loop, past the checks
    // below; break leads to them.
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out.push_back(kHexLower[r >> 4]);
      out.push_back(kHexLower[r & 15]);
    } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04x", r);
      out += buf;
    } else {
      AppendUTF8(out, r);
    }
  }
  out.push_back('"');
  return out;
}

// Any verb other than q, x and X gives the plain text. Only there does the precision apply, as a
// limit in bytes, so it can cut a multi-byte character.
void FormatValue(std::string& out, std::string_view v, const Spec& spec) {
  switch (spec.verb) {
    case 'q':
      AppendPadded(out, Quote(v), spec);
      return;
    case 'x':
    case 'X': {
      const char* d = spec.verb == 'x' ? kHexLower : kHexUpper;
      std::string h;
      h.reserve(v.size() * 2);
      for (unsigned char c : v) {
        h.push_back(d[c >> 4]);
        h.push_back(d[c & 15]);
      }
      AppendPadded(out, h, spec);
      return;
    }
    default:
      if (spec.precision >= 0 && static_cast<std::size_t>(spec.precision) < v.size())
        v = v.substr(0, spec.precision);
      if (spec.width < 0) {
        out += v;
        return;
      }
      AppendPadded(out, v, spec);
  }
}
void FormatValue(std::string& out, const std::string& v, const Spec& spec) {
  FormatValue(out, std::string_view(v), spec);
}
void FormatValue(std::string& out, const char* v, const Spec& spec) {
  // A string_view must not be built from a null pointer. The marker is written without padding.
  if (v == nullptr) {
    out += "<nil>";
    return;
  }
  FormatValue(out, std::string_view(v), spec);
}
void FormatValue(std::string& out, bool v, const Spec& spec) {
  AppendPadded(out, v ? "true" : "false", spec);
}
// For c, s and v the byte is written as it is, without regard to the width; other verbs treat it
// as a number, so %d of 'A' gives 65.
void FormatValue(std::string& out, char v, const Spec& spec) {
  if (spec.verb == 'c' || spec.verb == 's' || spec.verb == 'v') {
    out.push_back(v);
    return;
  }
  FormatValue(out, static_cast<long long>(v), spec);
}
void FormatValue(std::string& out, long long v, const Spec& spec) {
  if (spec.verb == 'c') {
    AppendUTF8(out, static_cast<uint32_t>(v));
    return;
  }
  if (spec.verb == 'f' || spec.verb == 'e' || spec.verb == 'g') {
    FormatValue(out, static_cast<double>(v), spec);
    return;
  }
  // Negated as unsigned, because -v would overflow for the lowest long long; its magnitude comes
  // out as 2^63.
  unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  AppendInteger(out, v < 0, mag, spec);
}
void FormatValue(std::string& out, unsigned long long v, const Spec& spec) {
  if (spec.verb == 'c') {
    AppendUTF8(out, static_cast<uint32_t>(v));
    return;
  }
  if (spec.verb == 'f' || spec.verb == 'e' || spec.verb == 'g') {
    FormatValue(out, static_cast<double>(v), spec);
    return;
  }
  AppendInteger(out, false, v, spec);
}
void FormatValue(std::string& out, double v, const Spec& spec) {
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v > 0 ? "+Inf" : "-Inf";
  } else if ((spec.verb == 'v' || spec.verb == 'g') && spec.precision < 0) {
    if (spec.plus && spec.verb != 'v' && v >= 0) body.push_back('+');
    // Passing 'g' for both verbs starts the exponent form at 1e6 for %v too: 123456 stays as it
    // is, 1234567 becomes 1.234567e+06.
    AppendShortestFloat(body, v, 'g');
  } else {
    char f[16];
    // snprintf has no %v, and %d or %s would not match a double argument, so these three become g.
    char verb = spec.verb == 'v' || spec.verb == 'd' || spec.verb == 's' ? 'g' : spec.verb;
    std::snprintf(f, sizeof f, "%%%s.%d%c", spec.plus && spec.verb != 'v' ? "+" : "", spec.precision < 0 ? 6 : spec.precision, verb);
    char buf[512];
    std::snprintf(buf, sizeof buf, f, v);
    body = buf;
  }
  // Zeros go after the sign: "%08.2f" of -3.14159 has the body "-3.14", and three zeros make it
  // "-0003.14". The body then has the full width, so AppendPadded adds nothing.
  if (spec.zero && !spec.minus && spec.width > static_cast<int>(body.size())) {
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    body.insert(sign, spec.width - body.size(), '0');
  }
  AppendPadded(out, body, spec);
}
// The message is formatted as a string, so %q quotes it; no error prints as <nil>.
void FormatValue(std::string& out, const Error& v, const Spec& spec) {
  if (!v) {
    out += "<nil>";
    return;
  }
  FormatValue(out, std::string_view(v.Message()), spec);
}
void FormatValue(std::string& out, std::nullptr_t, const Spec&) { out += "<nil>"; }

void AppendFormat(std::string& out, std::string_view format, const Arg* args, std::size_t n) {
  std::size_t argi = 0;
  const std::size_t len = format.size();
  for (std::size_t i = 0; i < len;) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= len) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // A 0 counts as a flag only before the width: "%05d" sets zero and width 5, while in "%10d"
    // the 1 ends this loop and the 0 belongs to the width.
    for (; i < len; ++i) {
      char c = format[i];
      if (c == '+') spec.plus = true;
      else if (c == '-') spec.minus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == '0') spec.zero = true;
      else if (c == ' ') spec.space = true;
      else break;
    }
    if (i < len && format[i] == '*') {
      ++i;  // width from arguments is not supported; skip
    }
    while (i < len && format[i] >= '0' && format[i] <= '9') {
      // A negative width means none read yet, so the first digit starts from 0 instead of
      // multiplying: "10" goes to 1, then to 10.
      spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (format[i] - '0');
      ++i;
    }
    if (i < len && format[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, which "%.s" uses to print nothing of a
      // string.
      spec.precision = 0;
      while (i < len && format[i] >= '0' && format[i] <= '9') {
        spec.precision = spec.precision * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= len) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    // "%d" with no argument left prints "%!d(MISSING)", and the rest of the format is still
    // processed.
    if (argi >= n) {
      out += "%!";
      out.push_back(spec.verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    a.format(out, a.value, spec);
  }
  // Arguments that no directive used are listed at the end, formatted with a default Spec.
  if (argi < n) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      args[k].format(out, args[k].value, Spec{});
    }
    out.push_back(')');
  }
}

}  // namespace veltrane::fmt
