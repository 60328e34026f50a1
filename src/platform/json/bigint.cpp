/*
 * Keeps numbers as decimal text in one canonical form without leading zeros, so comparing two of
 * them, or testing for zero, is a plain string comparison.
 */
#include "platform/json/bigint.h"

#include <algorithm>

namespace veltrane::json {

namespace {

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view StripZeros(std::string_view s) {
  const auto nz = s.find_first_not_of('0');
  // A text of zeros only has no other digit to start from, so it becomes "0" and never an empty
  // string.
  return nz == std::string_view::npos ? std::string_view("0") : s.substr(nz);
}

}  // namespace

bool BigInt::Parse(std::string_view decimal, BigInt& out) {
  out = BigInt();
  if (!Digits(decimal)) return false;
  out.digits_ = std::string(StripZeros(decimal));
  return true;
}

BigInt BigInt::FromU128(unsigned __int128 v) {
  BigInt b;
  // The loop below would leave an empty text for zero; the default is already "0".
  if (v == 0) return b;
  std::string s;
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  b.digits_ = std::move(s);
  return b;
}

bool BigInt::Add(std::string_view decimal) {
  if (!Digits(decimal)) return false;
  decimal = StripZeros(decimal);
  const std::string a = digits_;
  std::string sum;
  sum.reserve(std::max(a.size(), decimal.size()) + 1);
  int carry = 0;
  // The carry keeps the loop going past both numbers: 95 + 7 pushes 2, 0, then 1, reversed to 102.
  for (std::size_t i = 0; i < a.size() || i < decimal.size() || carry; ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < decimal.size()) d += decimal[decimal.size() - 1 - i] - '0';
    sum.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  std::reverse(sum.begin(), sum.end());
  digits_ = std::string(StripZeros(sum));
  return true;
}

}  // namespace veltrane::json
