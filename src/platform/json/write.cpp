/*
 * Turns JSON values into text by appending to a string that the caller owns, so nested values
 * share one buffer. AppendValue branches on the value's type and calls itself for elements,
 * passing strings and keys to AppendQuoted and floats to AppendFloat. Both float entry points use
 * one template, so the argument's type decides the precision. No state is kept between calls.
 */
#include "platform/json/write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/text/text.h"

namespace veltrane::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// The ASCII bytes written as they are: one look-up per byte of a run.
constexpr auto kPlain = [] {
  // Entries start out false, so control bytes and those from 0x80 up leave the fast loop; 0x7f
  // counts as plain.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

}  // namespace

void AppendQuoted(std::string& out, std::string_view sv) {
  // Through plain char, bytes from 0x80 up could be negative and index before the table.
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const std::size_t n = sv.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  // Bytes from start up to i are accepted but not yet copied. Each escape first flushes them, then
  // moves start past the input it replaced.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    while (i < n && kPlain[s[i]]) ++i;
    if (i == n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      out.append(sv.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    char32_t r = 0;
    std::size_t len = text::DecodeRune(sv, i, r);
    // Only one byte is skipped, so decoding resumes at the next byte and a run of bad bytes can
    // give several replacements.
    if (len == 0) {
      out.append(sv.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(sv.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(sv.data() + start, n - start);
  out.push_back('"');
}

namespace {
// Shortest form of f at its own precision (a float prints as a float, not as
// the double it widens to).
template <class F>
void AppendShortest(std::string& out, F f) {
  if (std::isnan(f) || std::isinf(f)) {
    out += "null";
    return;
  }
  char buf[400];
  double a = std::fabs(static_cast<double>(f));
  // Zero would satisfy a < 1e-6, so it is excluded to print as "0" and not in exponent form.
  bool expForm = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f, expForm ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, res.ptr - buf);
  if (expForm) {
    // "1e-07" -> "1e-7"
    auto e = s.find('e');
    // to_chars writes at least two exponent digits. In "1e-07" e is 1 and the size is 5, so the
    // zero is dropped; "1e-10" and "1e+21" stay as they are.
    if (e != std::string_view::npos && e + 3 < s.size() + 1 && s[e + 1] == '-' && s[e + 2] == '0' &&
        s.size() == e + 4) {
      out.append(s.substr(0, e + 2));
      out.push_back(s[e + 3]);
      return;
    }
  }
  out += s;
}

}  // namespace

void AppendFloat(std::string& out, double f) { AppendShortest(out, f); }
void AppendFloat32(std::string& out, float f) { AppendShortest(out, f); }

void AppendIndent(std::string& out, int depth) {
  out.push_back('\n');
  // A negative depth would convert to a huge count, so depth must be zero or more.
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void AppendValue(std::string& out, const nlohmann::json& v, bool indent, int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    // Kept apart from the signed case because values above the int64_t maximum would not survive
    // it; 24 bytes hold the longest result, 20 characters.
    case nlohmann::json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.get_ref<const std::string&>());
      return;
    // JSON has no binary type, so the bytes are dropped.
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) AppendIndent(out, depth + 1);
        AppendValue(out, e, indent, depth + 1);
      }
      // The closing bracket lines up with the parent's level: [1] at depth 0 puts 1 after two
      // blanks and ] at the margin.
      if (indent) AppendIndent(out, depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // The key order comes from the library's default sorted map; nothing is sorted here.
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) AppendIndent(out, depth + 1);
        AppendQuoted(out, k);
        out += indent ? ": " : ":";
        AppendValue(out, e, indent, depth + 1);
      }
      if (indent) AppendIndent(out, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace veltrane::json
