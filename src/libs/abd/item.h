// Byte-field descriptors: one Item names one field of a raw device page by
// offset, length and an optional AND mask, loads the field's bytes from the
// page, gives them as number and text, and writes a new value back into the
// page in place.
//
// Items are small value types meant to be held directly in page records and
// static layout tables: the offset, length and mask live inline, and the
// loaded value lives inline too up to 16 bytes (only longer fields allocate).
// Text forms are derived from the value, except names that a layout sets
// from a static table.
//
//   abd::Item qual = abd::Item(0, 1, {0xE0}).NewBE();
//   qual.LoadData(page);
//   uint64_t v = qual.Uint64();
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"

namespace veltrane::abd {

enum class EndiannessN : uint8_t { BigEndian = 0, LittleEndian = 1 };
inline constexpr EndiannessN BigEndian = EndiannessN::BigEndian;
inline constexpr EndiannessN LittleEndian = EndiannessN::LittleEndian;

enum class ItemAccessN : uint8_t { ReadOnly = 0, WriteOnly = 1, ReadWrite = 2 };
inline constexpr ItemAccessN ReadOnly = ItemAccessN::ReadOnly;
inline constexpr ItemAccessN WriteOnly = ItemAccessN::WriteOnly;
inline constexpr ItemAccessN ReadWrite = ItemAccessN::ReadWrite;

// The AND mask of a field: byte i applies to field byte i. Up to eight bytes
// are held as given; a longer mask is all ones past its eighth byte (the only
// long masks that layouts use cover a whole field).
class Mask {
 public:
  static constexpr std::size_t kInline = 8;

  constexpr Mask() = default;
  constexpr Mask(std::initializer_list<uint8_t> bytes) {
    if (bytes.size() > 0xFFFF) throw std::length_error("mask longer than a page");
    std::size_t i = 0;
    for (uint8_t b : bytes) {
      if (i < kInline)
        bytes_[i] = b;
      else if (b != 0xFF)
        throw std::invalid_argument("mask bytes past the eighth must be 0xff");
      ++i;
    }
    size_ = static_cast<uint16_t>(bytes.size());
  }
  // A mask of n bytes 0xFF.
  static constexpr Mask Ones(uint16_t n) {
    Mask m;
    for (std::size_t i = 0; i < kInline && i < n; ++i) m.bytes_[i] = 0xFF;
    m.size_ = n;
    return m;
  }

  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr uint8_t operator[](std::size_t i) const { return i < kInline ? bytes_[i] : 0xFF; }

 private:
  uint8_t bytes_[kInline] = {};
  uint16_t size_ = 0;
};

class Item {
 public:
  uint16_t Offset = 0;
  // Length of the field; LoadData shortens it when the page ends inside it.
  uint16_t Length = 0;
  // Byte order in which Uint64 and BigInt read the value.
  EndiannessN Endianness = BigEndian;
  // Documented access of the field; nothing branches on it.
  ItemAccessN Access = ReadOnly;
  bool Autonomous = false;

  constexpr Item() {}
  constexpr Item(uint16_t offset, uint16_t length, Mask mask = {})
      : Offset(offset), Length(length), mask_(mask) {}
  constexpr Item(const Item& o) { CopyFrom(o); }
  constexpr Item(Item&& o) noexcept { MoveFrom(o); }
  constexpr Item& operator=(const Item& o) {
    if (this != &o) {
      Release();
      CopyFrom(o);
    }
    return *this;
  }
  constexpr Item& operator=(Item&& o) noexcept {
    if (this != &o) {
      Release();
      MoveFrom(o);
    }
    return *this;
  }
  constexpr ~Item() { Release(); }

  // A copy of this descriptor read big-endian (SCSI, SES) or little-endian
  // (NVMe, ATA).
  constexpr Item NewBE() const {
    Item i(*this);
    i.Endianness = BigEndian;
    return i;
  }
  constexpr Item NewLE() const {
    Item i(*this);
    i.Endianness = LittleEndian;
    return i;
  }
  // The same descriptor marked as written by the system.
  constexpr Item WithAccess(ItemAccessN a) const {
    Item i(*this);
    i.Access = a;
    return i;
  }

  const abd::Mask& Mask() const { return mask_; }

  // Loads the field from the whole raw page (binary; any byte may occur).
  void LoadData(std::string_view page);
  void LoadData(std::span<const uint8_t> page) {
    LoadData(std::string_view(reinterpret_cast<const char*>(page.data()), page.size()));
  }

  // Whether the field ever received bytes; a field without them is written
  // to JSON with a null "Value".
  bool HasValue() const { return hasValue_; }
  // The field's bytes after masking, bits in their page positions.
  std::span<const uint8_t> Value() const { return {ValueData(), valueLen_}; }
  // The field as printable text (see LoadData), or a name a layout gave it.
  std::string_view String() const;
  // The field's bytes as blank-separated two-digit lower-case hex.
  std::string StringBytes() const;
  void AppendStringBytes(std::string& out) const;

  // Replaces the text form with a name from a static table (the text must
  // outlive the item: string literals and tables built once at start).
  void SetName(std::string_view staticName);

  // The field as a number, shifted down by the mask's lowest set bit.
  uint64_t Uint64() const;
  // The field as a non-negative integer of any size, not shifted, in
  // decimal ("0" for an empty field).
  std::string BigInt() const;
  // The field's value in lower-case hex, two digits per byte.
  std::string Hex() const;

  // Writes `value` (exactly Length bytes, already under the mask) into the
  // field and into `page` at the field's place; bits outside the mask keep
  // their page value. The text forms keep what the last load gave them.
  void UpdateValueAndByteData(std::span<const uint8_t> value, std::span<uint8_t> page);
  void UpdateValueAndStringData(std::span<const uint8_t> value, std::string& page);

  // The JSON form: {"Value": base64|null[, "String": ...][, "StringBytes": ...]}.
  // With indent, members go on their own lines at depth+1.
  void AppendJSON(std::string& out, bool indent = false, int depth = 0) const;
  // Reads the JSON form back: only "Value", "String" and "StringBytes" are
  // carried (offset, length and mask stay as they are); other members are
  // ignored. A value that is not that form is an error and changes nothing.
  Error ReadJSON(std::string_view json);

 private:
  enum class TextKind : uint8_t { None, Range, Name, Owned };
  struct Frozen;  // texts kept apart from the value after a write

  static constexpr std::size_t kInlineValue = 16;

  uint8_t* ValueData() {
    return valueLen_ > kInlineValue ? value_.heap : value_.inl;
  }
  const uint8_t* ValueData() const {
    return valueLen_ > kInlineValue ? value_.heap : value_.inl;
  }
  // Resizes the value to n zero bytes.
  void ResetValue(uint16_t n);
  void Freeze();

  constexpr void Release() {
    if (valueLen_ > kInlineValue) delete[] value_.heap;
    if (textKind_ == TextKind::Owned) ReleaseOwned();
    valueLen_ = 0;
    textKind_ = TextKind::None;
  }
  void ReleaseOwned();
  void CopyOwned(const Item& o);
  // Everything but the owned storage; an inline value is copied with it.
  constexpr void CopyScalars(const Item& o) {
    Offset = o.Offset;
    Length = o.Length;
    Endianness = o.Endianness;
    Access = o.Access;
    Autonomous = o.Autonomous;
    mask_ = o.mask_;
    hasValue_ = o.hasValue_;
    valueLen_ = o.valueLen_;
    textKind_ = o.textKind_;
    textOff_ = o.textOff_;
    textLen_ = o.textLen_;
    if (valueLen_ <= kInlineValue)
      for (std::size_t i = 0; i < kInlineValue; ++i) value_.inl[i] = o.value_.inl[i];
  }
  constexpr void CopyFrom(const Item& o) {
    CopyScalars(o);
    if (valueLen_ > kInlineValue) {
      value_.heap = new uint8_t[valueLen_];
      for (std::size_t i = 0; i < valueLen_; ++i) value_.heap[i] = o.value_.heap[i];
    }
    if (textKind_ == TextKind::Owned)
      CopyOwned(o);
    else
      text_.name = o.text_.name;
  }
  constexpr void MoveFrom(Item& o) {
    CopyScalars(o);
    if (valueLen_ > kInlineValue) value_.heap = o.value_.heap;
    text_ = o.text_;
    o.valueLen_ = 0;
    o.hasValue_ = false;
    o.textKind_ = TextKind::None;
  }

  abd::Mask mask_;
  bool hasValue_ = false;
  TextKind textKind_ = TextKind::None;
  uint16_t valueLen_ = 0;
  // Range: the text is Value[textOff_, textOff_ + textLen_); Name: text_.name
  // holds textLen_ bytes.
  uint16_t textOff_ = 0;
  uint16_t textLen_ = 0;
  union {
    uint8_t inl[kInlineValue];
    uint8_t* heap;
  } value_{};
  union {
    const char* name;
    Frozen* owned;
  } text_{nullptr};
};

// "%v" and "%+v" of an Item: its fields, with names under "%+v".
void FormatValue(std::string& out, const Item& item, const fmt::Spec& spec);

// Rewrites every Item of indented JSON onto one line: objects of exactly the
// members "Value", "String", "StringBytes" (or "Value", "StringBytes") with
// string values lose the white space between braces and members.
std::string ItemJSONFormat(std::string_view json);

// Standard Base64 with padding.
void AppendBase64(std::string& out, std::span<const uint8_t> bytes);

}  // namespace veltrane::abd
