// Printf-style formatting with the verbs the service's messages use:
// %s %v %+v %d %q %x %X %o %b %c %f %e %g %t %%, with flags "-+0# ",
// width and precision. %v prints a value in its plain text form: a list as
// its elements separated by blanks inside square brackets, a table as
// "map[k:v ...]", an Error as its message; %+v adds field names for records
// that provide them.
//
// A type takes part by providing, in its own namespace,
//   void FormatValue(std::string& out, const T& v, const veltrane::fmt::Spec& spec);
// or a member `std::string String() const`.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error/error.h"

namespace veltrane::fmt {

struct Spec {
  char verb = 'v';
  bool plus = false;   // '+'
  bool minus = false;  // '-'
  bool sharp = false;  // '#'
  bool zero = false;   // '0'
  bool space = false;  // ' '
  int width = -1;
  int precision = -1;
};

// Pads `body` to spec.width and appends it.
void AppendPadded(std::string& out, std::string_view body, const Spec& spec);

void FormatValue(std::string& out, std::string_view v, const Spec& spec);
void FormatValue(std::string& out, const std::string& v, const Spec& spec);
void FormatValue(std::string& out, const char* v, const Spec& spec);
void FormatValue(std::string& out, bool v, const Spec& spec);
void FormatValue(std::string& out, char v, const Spec& spec);
void FormatValue(std::string& out, long long v, const Spec& spec);
void FormatValue(std::string& out, unsigned long long v, const Spec& spec);
void FormatValue(std::string& out, double v, const Spec& spec);
void FormatValue(std::string& out, const Error& v, const Spec& spec);
void FormatValue(std::string& out, std::nullptr_t, const Spec& spec);

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void FormatValue(std::string& out, T v, const Spec& spec) {
  if constexpr (std::is_signed_v<T>)
    FormatValue(out, static_cast<long long>(v), spec);
  else
    FormatValue(out, static_cast<unsigned long long>(v), spec);
}
inline void FormatValue(std::string& out, float v, const Spec& spec) {
  FormatValue(out, static_cast<double>(v), spec);
}
template <typename E>
  requires std::is_enum_v<E>
void FormatValue(std::string& out, E v, const Spec& spec) {
  FormatValue(out, static_cast<long long>(v), spec);
}

template <typename T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <HasStringMethod T>
void FormatValue(std::string& out, const T& v, const Spec& spec) {
  FormatValue(out, std::string(v.String()), spec);
}

// Forward declarations so that nested containers find each other.
template <typename T, typename A>
void FormatValue(std::string& out, const std::vector<T, A>& v, const Spec& spec);
template <typename K, typename V, typename C, typename A>
void FormatValue(std::string& out, const std::map<K, V, C, A>& v, const Spec& spec);
template <typename T>
void FormatValue(std::string& out, const std::optional<T>& v, const Spec& spec);

// The type-erased argument of one placeholder.
struct Arg {
  const void* value;
  void (*format)(std::string&, const void*, const Spec&);
};

template <typename T>
Arg MakeArg(const T& v) {
  return Arg{&v, [](std::string& out, const void* p, const Spec& s) {
               FormatValue(out, *static_cast<const T*>(p), s);
             }};
}
template <std::size_t N>
Arg MakeArg(const char (&v)[N]) {
  return Arg{static_cast<const char*>(v), [](std::string& out, const void* p, const Spec& s) {
               FormatValue(out, std::string_view(static_cast<const char*>(p)), s);
             }};
}

// Formats `format` with `args` and appends the result to `out`.
void AppendFormat(std::string& out, std::string_view format, const Arg* args, std::size_t n);

template <typename... Args>
void Appendf(std::string& out, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    AppendFormat(out, format, nullptr, 0);
  } else {
    const Arg a[] = {MakeArg(args)...};
    AppendFormat(out, format, a, sizeof...(Args));
  }
}

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(Args));
  Appendf(out, format, args...);
  return out;
}

// Values joined by blanks, each in its %v form.
template <typename... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  Spec s;
  bool first = true;
  ((first ? void(first = false) : void(out.push_back(' ')), FormatValue(out, args, s)), ...);
  return out;
}

// An Error whose message is formatted like Sprintf.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error(Sprintf(format, args...));
}

// A text in double quotes with Go-style escapes (the %q form).
std::string Quote(std::string_view s);

template <typename T, typename A>
void FormatValue(std::string& out, const std::vector<T, A>& v, const Spec& spec) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : v) {
    if (!first) out.push_back(' ');
    first = false;
    FormatValue(out, e, spec);
  }
  out.push_back(']');
}

template <typename K, typename V, typename C, typename A>
void FormatValue(std::string& out, const std::map<K, V, C, A>& v, const Spec& spec) {
  out += "map[";
  bool first = true;
  for (const auto& [k, e] : v) {
    if (!first) out.push_back(' ');
    first = false;
    FormatValue(out, k, spec);
    out.push_back(':');
    FormatValue(out, e, spec);
  }
  out.push_back(']');
}

template <typename T>
void FormatValue(std::string& out, const std::optional<T>& v, const Spec& spec) {
  if (v)
    FormatValue(out, *v, spec);
  else
    out += "<nil>";
}

}  // namespace veltrane::fmt
