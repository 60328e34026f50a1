/*
 * Moves one field of a device page between the page's raw bytes, the value held in the item, and
 * its text and JSON forms. LoadData copies and masks the bytes and then settles the text, which
 * may lie inside the value, in a name table or in a Frozen block. Because a text can lie inside
 * the value, code that replaces the value first detaches or drops that text. A write freezes the
 * texts, then changes value and page together, so number and hex show the new bytes while the
 * texts keep the loaded ones. ReadJSON restores value and texts but leaves the layout alone.
 */
#include "libs/abd/item.h"

#include "platform/text/text.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <bit>
#include <cstring>
#include <vector>

#include "libs/logx/log.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace veltrane::abd {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Blanks are not in this set, so a field padded with spaces keeps them in its text.
bool IsTrimmed(uint8_t b) { return b == 0 || b == '\n' || b == '\r'; }

std::vector<uint8_t> ToVector(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }
}  // namespace

// With hasBytes false, StringBytes is still worked out from the value; with it true, `bytes` is
// the answer even when empty.
struct Item::Frozen {
  std::string text;
  std::string bytes;
  bool hasBytes = false;
};

// Defined here because Frozen is an incomplete type in the header, where delete could not run its
// destructor. Kind and pointer stay as they were, so the caller must set the kind afterwards or
// the block would be freed twice.
void Item::ReleaseOwned() { delete text_.owned; }

// A deep copy, so that two items do not share one block and each can free its own. CopyScalars has
// already set the kind to Owned.
void Item::CopyOwned(const Item& o) { text_.owned = new Frozen(*o.text_.owned); }

// valueLen_ alone tells whether the bytes are inline or on the heap, so storage and length must
// change together. A long value of unchanged length reuses its block: 20 to 20 bytes allocates
// nothing, 20 to 8 frees the block and goes inline.
void Item::ResetValue(uint16_t n) {
  if (valueLen_ > kInlineValue && n != valueLen_) {
    delete[] value_.heap;
    // If the allocation below throws, the destructor then sees an inline value and does not free
    // the old block again.
    valueLen_ = 0;
  }
  if (n > kInlineValue && valueLen_ != n) value_.heap = new uint8_t[n];
  valueLen_ = n;
  // ValueData chooses the storage by the new length, so this must follow the assignment.
  std::memset(ValueData(), 0, n);
}

// The view borrows its memory: a Range text ends with the next load, and an Owned one when its
// block is freed or its text replaced.
std::string_view Item::String() const {
  switch (textKind_) {
    case TextKind::Range:
      // The address is worked out at each call from an offset, so a copied item reads its own
      // bytes and not those of its source.
      return {reinterpret_cast<const char*>(ValueData()) + textOff_, textLen_};
    case TextKind::Name:
      return {text_.name, textLen_};
    case TextKind::Owned:
      return text_.owned->text;
    case TextKind::None:
      break;
  }
  return {};
}

void Item::AppendStringBytes(std::string& out) const {
  // After a write this gives the bytes as loaded, not the value now held.
  if (textKind_ == TextKind::Owned && text_.owned->hasBytes) {
    out += text_.owned->bytes;
    return;
  }
  const uint8_t* v = ValueData();
  out.reserve(out.size() + valueLen_ * 3);
  for (std::size_t i = 0; i < valueLen_; ++i) {
    if (i) out.push_back(' ');
    out.push_back(kHex[v[i] >> 4]);
    out.push_back(kHex[v[i] & 15]);
  }
}

std::string Item::StringBytes() const {
  std::string s;
  AppendStringBytes(s);
  return s;
}

// Reads the value directly, so after a write it shows the new bytes, unlike StringBytes.
std::string Item::Hex() const {
  std::string s;
  s.reserve(valueLen_ * 2);
  for (uint8_t b : Value()) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

void Item::SetName(std::string_view staticName) {
  if (textKind_ == TextKind::Owned) {
    // Keep texts frozen by a write apart from the name.
    text_.owned->text.assign(staticName);
    return;
  }
  textKind_ = TextKind::Name;
  // Just the pointer is kept; the length stands beside it, so the name needs no closing NUL.
  text_.name = staticName.data();
  textLen_ = static_cast<uint16_t>(staticName.size());
}

void Item::LoadData(std::string_view page) {
  if (Length == 0) return;
  const std::size_t n = page.size();
  // A field that starts at or past the page's end keeps whatever value, text and Length it had.
  if (Offset >= n) {
    logx::Debug.Printf("No data available for Item:%+v", *this);
    return;
  }
  std::size_t len = Length;
  // With Offset 10, Length 8 and a page of 14 bytes, len becomes 4. Length stays at 4 for later
  // loads and writes too.
  if (std::size_t(Offset) + Length > n) {
    len = n - Offset;
    Length = static_cast<uint16_t>(len);
    logx::Warning.Printf("LoadData input not long enough for Item, data truncated; len(stdout):%v, Item:%+v",
                         n, *this);
  }
  // A text that the last load gave stays when this load has no text, so it
  // must not keep pointing into the value about to be replaced.
  if (textKind_ == TextKind::Range) {
    // String() reads the kind and the value, so the copy must be made before either changes.
    auto* f = new Frozen{std::string(String()), {}, false};
    textKind_ = TextKind::Owned;
    text_.owned = f;
  } else if (textKind_ == TextKind::Owned) {
    // Bytes frozen by an earlier write or JSON read are out of date now; StringBytes follows the
    // new value again.
    text_.owned->hasBytes = false;
  }
  ResetValue(static_cast<uint16_t>(len));
  hasValue_ = true;
  uint8_t* v = ValueData();
  const auto* src = reinterpret_cast<const uint8_t*>(page.data()) + Offset;
  if (mask_.empty()) {
    std::memcpy(v, src, len);
  } else {
    // Field bytes past a shorter mask stay at the zero ResetValue gave them: mask {0xF0} over A5
    // 3C loads A0 00.
    const std::size_t m = std::min<std::size_t>(mask_.size(), len);
    for (std::size_t i = 0; i < m; ++i) v[i] = src[i] & mask_[i];
  }

  // Text form: printable bytes with NUL, LF and CR allowed and cut at both ends.
  bool printable = true, any = false;
  for (std::size_t i = 0; i < len; ++i) {
    uint8_t b = v[i];
    if (IsTrimmed(b)) continue;
    if (b < 32 || b > 126) {
      printable = false;
      break;
    }
    any = true;
  }
  // A name set by SetName also survives here, since nothing above touched it.
  if (!printable || !any) return;
  // For the bytes NUL, 'A', 'B', LF this ends with first 1 and last 3, so the text is two bytes
  // from offset 1. A NUL between printable bytes stays in the text.
  std::size_t first = 0, last = len;
  while (first < last && IsTrimmed(v[first])) ++first;
  while (last > first && IsTrimmed(v[last - 1])) --last;
  // The block must go before the kind changes, as afterwards nothing would free it.
  if (textKind_ == TextKind::Owned) ReleaseOwned();
  textKind_ = TextKind::Range;
  textOff_ = static_cast<uint16_t>(first);
  textLen_ = static_cast<uint16_t>(last - first);
}

// Builds value and mask as numbers in the same byte order, then shifts the mask's trailing zero
// bits away. Page byte 0x65 under mask 0xE0 is held as 0x60 and gives 3. Of a value longer than
// eight bytes the low-order eight remain.
uint64_t Item::Uint64() const {
  if (valueLen_ > 8) logx::Warning.Printf("Uint64 was called on Item with Value > 8 bytes, Item:%+v", *this);
  const uint8_t* v = ValueData();
  uint64_t num = 0, mask = 0;
  if (Endianness == LittleEndian) {
    for (std::size_t i = valueLen_; i-- > 0;) num = (num << 8) | v[i];
    for (std::size_t i = mask_.size(); i-- > 0;) mask = (mask << 8) | mask_[i];
  } else {
    for (std::size_t i = 0; i < valueLen_; ++i) num = (num << 8) | v[i];
    for (std::size_t i = 0; i < mask_.size(); ++i) mask = (mask << 8) | mask_[i];
  }
  // Without a mask there is nothing to shift by, and countr_zero(0) is 64, a shift that is
  // undefined for a 64-bit number.
  if (mask == 0) return num;
  return num >> std::countr_zero(mask);
}

std::string Item::BigInt() const {
  // Big-endian digits in base 256, divided by 10 until nothing is left.
  std::vector<uint8_t> n(Value().begin(), Value().end());
  if (Endianness == LittleEndian) std::reverse(n.begin(), n.end());
  std::string digits;
  std::size_t start = 0;
  while (start < n.size() && n[start] == 0) ++start;
  // Each pass is one long division by 10, and its remainder is the next digit from the right. For
  // 01 00 the remainders are 6, 5 and 2, reversed to "256".
  while (start < n.size()) {
    unsigned rem = 0;
    for (std::size_t i = start; i < n.size(); ++i) {
      // rem is at most 9, so cur is at most 2559 and its tenth, 255, still fits the byte.
      unsigned cur = (rem << 8) | n[i];
      n[i] = static_cast<uint8_t>(cur / 10);
      rem = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + rem));
    while (start < n.size() && n[start] == 0) ++start;
  }
  if (digits.empty()) return "0";
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Detaches both texts from the value before a write. Bytes already frozen are left alone, so a
// second write still shows what the last load gave.
void Item::Freeze() {
  if (textKind_ == TextKind::Owned) {
    if (!text_.owned->hasBytes) {
      text_.owned->bytes = StringBytes();
      text_.owned->hasBytes = true;
    }
    return;
  }
  auto* f = new Frozen{std::string(String()), StringBytes(), true};
  textKind_ = TextKind::Owned;
  text_.owned = f;
}

void Item::UpdateValueAndByteData(std::span<const uint8_t> value, std::span<uint8_t> page) {
  if (value.size() != Length) {
    logx::Error.Printf("UpdateValueAndByteData called with Value not equal to Length, value:%+v, Length:%+v",
                       ToVector(value), Length);
    return;
  }
  // Must come before the value changes, or a Range text would be read out of the new bytes.
  Freeze();
  if (!hasValue_ || valueLen_ != Length) {
    // Never loaded, or cut by the page's end: hold the whole field from now on.
    std::vector<uint8_t> old(Value().begin(), Value().end());
    ResetValue(Length);
    std::memcpy(ValueData(), old.data(), std::min<std::size_t>(old.size(), Length));
    hasValue_ = true;
  }
  uint8_t* v = ValueData();
  for (std::size_t i = 0; i < Length; ++i) {
    // The value is stored as given, not masked; the mask is applied just to the page below.
    v[i] = value[i];
    // No mask means the whole byte; bytes past a shorter mask are not part
    // of the field's bits and keep their page value.
    const uint8_t m = mask_.empty() ? 0xFF : (i < mask_.size() ? mask_[i] : 0x00);
    logx::Debug.Printf("UpdateByteData changing offset:%v, mask:%+v, to value:%+v", Offset + i, m, value[i]);
    const std::size_t at = std::size_t(Offset) + i;
    // Where the page ends inside the field, the remaining bytes change in the item alone.
    if (at >= page.size()) continue;
    // The two parts share no bits, so the sum cannot carry: page 0x65, mask 0xE0 and value 0x40
    // give 0x05 + 0x40 = 0x45.
    page[at] = static_cast<uint8_t>((page[at] & ~m) + (value[i] & m));
  }
}

void Item::UpdateValueAndStringData(std::span<const uint8_t> value, std::string& page) {
  // Edits the string's own buffer, so its size does not change.
  UpdateValueAndByteData(value, std::span<uint8_t>(reinterpret_cast<uint8_t*>(page.data()), page.size()));
}

void AppendBase64(std::string& out, std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t n = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One or two bytes are left over: 4D becomes "TQ==" and 4D 61 becomes "TWE=".
  if (i < b.size()) {
    uint32_t n = uint32_t(b[i]) << 16;
    if (i + 1 < b.size()) n |= uint32_t(b[i + 1]) << 8;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < b.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
}

void Item::AppendJSON(std::string& out, bool indent, int depth) const {
  auto member = [&](std::string_view name) {
    if (indent) json::AppendIndent(out, depth + 1);
    out.push_back('"');
    out += name;
    out += indent ? "\": " : "\":";
  };
  out.push_back('{');
  member("Value");
  // A field that has no value gives null, an empty value gives "", and ReadJSON keeps the two
  // apart.
  if (hasValue_) {
    out.push_back('"');
    AppendBase64(out, Value());
    out.push_back('"');
  } else {
    out += "null";
  }
  if (std::string_view s = String(); !s.empty()) {
    out.push_back(',');
    member("String");
    json::AppendQuoted(out, s);
  }
  // Frozen bytes can exist beside an empty value, as after reading JSON whose "Value" is null.
  if (valueLen_ > 0 || (textKind_ == TextKind::Owned && !text_.owned->bytes.empty())) {
    std::string bytes = StringBytes();
    if (!bytes.empty()) {
      out.push_back(',');
      member("StringBytes");
      json::AppendQuoted(out, bytes);
    }
  }
  if (indent) json::AppendIndent(out, depth);
  out.push_back('}');
}

namespace {
// Standard Base64 with padding; false on any other text.
bool DecodeBase64(std::string_view in, std::string& out) {
  constexpr auto sextet = text::Base64Value;
  if (in.size() % 4 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    const int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=') : 0;
    // Refuses a group such as "AB=C", where padding is followed by another character.
    if (pad == 1 && in[i + 2] == '=') return false;
    uint32_t n = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int v = sextet(in[i + k]);
      if (v < 0) return false;
      n |= uint32_t(v) << (18 - 6 * k);
    }
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}
}  // namespace

Error Item::ReadJSON(std::string_view text) {
  nlohmann::json j = veltrane::json::ParseOrDiscarded(text);
  if (!j.is_object()) return Error("Item: not a JSON object");
  // Everything is gathered in locals first, so that an error return leaves the item unchanged.
  std::string value, str, bytes;
  bool hasValue = false;
  for (auto& [key, v] : j.items()) {
    std::string* into = nullptr;
    if (key == "Value") {
      if (v.is_null()) continue;
      // The size limit is what the 16-bit valueLen_ can hold.
      if (!v.is_string() || !DecodeBase64(v.get_ref<const std::string&>(), value) || value.size() > 0xFFFF)
        return Error("Item: \"Value\" is not Base64 text");
      hasValue = true;
      continue;
    }
    if (key == "String") into = &str;
    if (key == "StringBytes") into = &bytes;
    if (!into) continue;
    if (!v.is_string()) return fmt::Errorf("Item: %q is not a text", key);
    *into = v.get<std::string>();
  }
  if (textKind_ == TextKind::Owned) ReleaseOwned();
  // Set before the allocations below: should one throw, the destructor does not free the block a
  // second time.
  textKind_ = TextKind::None;
  ResetValue(static_cast<uint16_t>(value.size()));
  std::memcpy(ValueData(), value.data(), value.size());
  hasValue_ = hasValue;
  if (!str.empty() || !bytes.empty()) {
    // hasBytes is true even when the JSON had no "StringBytes", so writing the item again leaves
    // that member out too.
    text_.owned = new Frozen{std::move(str), std::move(bytes), true};
    textKind_ = TextKind::Owned;
  }
  return {};
}

// Mask and Value print as decimal bytes. A one-byte field at offset 0 with mask 0xE0 and value
// 0x60 starts {Offset:0 Length:1 Mask:[224] Value:[96] under "%+v".
void FormatValue(std::string& out, const Item& item, const fmt::Spec& spec) {
  const bool names = spec.plus;
  auto field = [&](std::string_view name) {
    if (names) {
      out += name;
      out.push_back(':');
    }
  };
  auto bytes = [&](auto&& get, std::size_t n) {
    out.push_back('[');
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out.push_back(' ');
      out += std::to_string(get(i));
    }
    out.push_back(']');
  };
  out.push_back('{');
  field("Offset");
  out += std::to_string(item.Offset);
  out.push_back(' ');
  field("Length");
  out += std::to_string(item.Length);
  out.push_back(' ');
  field("Mask");
  bytes([&](std::size_t i) { return unsigned(item.Mask()[i]); }, item.Mask().size());
  out.push_back(' ');
  field("Value");
  auto v = item.Value();
  bytes([&](std::size_t i) { return unsigned(v[i]); }, v.size());
  out.push_back(' ');
  field("String");
  out += item.String();
  out.push_back(' ');
  field("StringBytes");
  item.AppendStringBytes(out);
  out.push_back(' ');
  field("Access");
  out += std::to_string(static_cast<int>(item.Access));
  out.push_back(' ');
  field("Autonomous");
  out += item.Autonomous ? "true" : "false";
  out.push_back(' ');
  field("Endianness");
  out += std::to_string(static_cast<int>(item.Endianness));
  out.push_back('}');
}

// The blank after each colon stays: {"Value": "YA==","StringBytes": "60"}. An Item with a null
// "Value" or an escaped quote in its text matches neither pattern and keeps its lines.
std::string ItemJSONFormat(std::string_view json) {
  static const RE2 kThree(
      R"re(\{\s*("Value"\s*:\s*"[^"]*",)\s*("String"\s*:\s*"[^"]*",)\s*("StringBytes"\s*:\s*"[^"]*")\s*\})re");
  static const RE2 kTwo(R"re(\{\s*("Value"\s*:\s*"[^"]*",)\s*("StringBytes"\s*:\s*"[^"]*")\s*\})re");
  std::string s(json);
  RE2::GlobalReplace(&s, kThree, R"({\1\2\3})");
  RE2::GlobalReplace(&s, kTwo, R"({\1\2})");
  return s;
}

}  // namespace veltrane::abd
