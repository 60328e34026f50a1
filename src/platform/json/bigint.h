// A non-negative integer of any size, written to JSON as a plain number
// (capacities summed over many drives, 128-bit device counters).
//
//   json::BigInt total;
//   total.Add("1000204886016");
//   total.Add(json::BigInt::FromU128(n));
//   std::string body = json::Marshal(record_with_total);   // ..."TotalBytes":1000204890112...
#pragma once

#include <string>
#include <string_view>

namespace veltrane::json {

class BigInt {
 public:
  BigInt() = default;  // 0

  // The number of a decimal text of digits only; false (and 0) otherwise.
  static bool Parse(std::string_view decimal, BigInt& out);
  static BigInt FromU128(unsigned __int128 v);

  // Adds a decimal text of digits only (anything else adds nothing and
  // returns false).
  bool Add(std::string_view decimal);
  void Add(const BigInt& other) { Add(other.digits_); }

  bool IsZero() const { return digits_ == "0"; }
  const std::string& String() const { return digits_; }
  bool operator==(const BigInt& o) const { return digits_ == o.digits_; }

  void AppendJSON(std::string& out, bool indent = false, int depth = 0) const { out += digits_; }

 private:
  std::string digits_ = "0";  // decimal, no leading zeros
};

}  // namespace veltrane::json
