/*
 * Writes JSON values as text that Ansible takes as plain data, and reads that text back. Write
 * walks the value recursively, passes keys and strings through Quoted and puts the tag before
 * string values only. ReadUnsafeYAML drops the tags that stand outside quotes and parses the
 * remainder as JSON, so it relies on Quoted escaping inner quotes and backslashes.
 */
#include "libs/orchestration/values.h"

#include "platform/json/dump.h"
#include "platform/json/parse.h"
#include "platform/text/text.h"

namespace veltrane::orchestration {

namespace {

constexpr std::string_view kTag = "!unsafe ";

// Writes exactly four hex digits, so `r` must fit in 16 bits: U+2028 is taken apart by shifts 12,
// 8, 4 and 0 into 2, 0, 2, 8.
void Escape4(std::string& out, char32_t r) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
}

// A double-quoted text that JSON and YAML read alike: ASCII controls and the
// code points YAML takes for line breaks or refuses as unprintable are
// escaped, other valid UTF-8 is kept.
void Quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f)
            Escape4(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    const std::size_t n = text::DecodeRune(s, i, r);
    if (n == 0) {
      // An invalid byte gives one replacement character, and decoding resumes at the very next
      // byte.
      Escape4(out, 0xfffd);
      ++i;
      continue;
    }
    // ASCII was handled above, so the first test covers just 0x80 to 0x9f here.
    if (r <= 0x9f || r == 0x2028 || r == 0x2029 || r == 0xfeff || r == 0xfffe || r == 0xffff)
      Escape4(out, r);
    else
      out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

template <class J>
void Write(std::string& out, const J& v) {
  switch (v.type()) {
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, sub] : v.items()) {
        if (!first) out += ", ";
        first = false;
        Quoted(out, k);
        out += ": ";
        Write(out, sub);
      }
      out += '}';
      return;
    }
    case J::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        Write(out, v[i]);
      }
      out += ']';
      return;
    }
    case J::value_t::string:
      out += kTag;
      Quoted(out, v.template get_ref<const std::string&>());
      return;
    default:
      out += json::Dump(v);
  }
}

}  // namespace

std::string UnsafeYAML(const nlohmann::json& v) {
  std::string out;
  Write(out, v);
  out += '\n';
  return out;
}

std::string UnsafeYAML(const nlohmann::ordered_json& v) {
  std::string out;
  Write(out, v);
  out += '\n';
  return out;
}

nlohmann::json ReadUnsafeYAML(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      // A quoted text is copied whole, so a tag inside a value survives. A backslash skips two
      // bytes, which keeps an escaped quote from ending the text.
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
      plain.append(text.substr(i, end - i));
      i = end;
    } else if (text.substr(i, kTag.size()) == kTag) {
      i += kTag.size();
    } else {
      plain += text[i++];
    }
  }
  return json::ParseOrDiscarded(plain);
}

bool HasTemplateMarkup(std::string_view v) {
  // The search resumes one byte after each brace: in "{a{%" the brace at 0 is followed by "a", the
  // one at 2 by "%", so the answer is true. A brace in last place has no next byte and ends the
  // loop.
  for (std::size_t at = v.find('{'); at != std::string_view::npos && at + 1 < v.size(); at = v.find('{', at + 1)) {
    const char next = v[at + 1];
    if (next == '{' || next == '%' || next == '#') return true;
  }
  return false;
}

}  // namespace veltrane::orchestration
