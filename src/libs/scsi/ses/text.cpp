// Text forms of the page records: indented JSON from the records' field
// descriptions, each Item on one line.
#include <type_traits>

#include "libs/abd/record.h"
#include "libs/scsi/ses/internal.h"

namespace veltrane::scsi::ses::internal {

namespace {

// Types that write their own JSON. Value tests for this first, which is how PageBytes comes out as
// Base64.
template <class T>
concept SelfWriting = requires(const T& v, std::string& out) { v.AppendJSON(out, true, 0); };
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};
template <class T>
struct IsHeld : std::false_type {};
template <class T>
struct IsHeld<std::optional<T>> : std::true_type {};
template <class T>
struct IsHeld<std::unique_ptr<T>> : std::true_type {};

// Decides what an Optional field leaves out: null holders, empty lists and strings, zero and
// false. A holder is judged by being set, not by its content, so a Data that is set but has no
// bytes is still written, as "".
template <class T>
bool Empty(const T& v) {
  if constexpr (IsHeld<T>::value) {
    return !v;
  } else if constexpr (IsList<T>::value || std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

// Declared ahead because Object and Value call each other, and argument-dependent lookup would not
// find it for std and built-in types.
void Value(std::string& out, const auto& v, int depth);

template <json::Record R>
void Object(std::string& out, const R& r, int depth) {
  out.push_back('{');
  bool first = true;
  json::ForEachField(const_cast<R&>(r), [&](const auto& d, const auto& m) {
    if ((d.flags & (json::Optional)) && Empty(m)) return;
    if (d.flags & (json::Never | json::Embedded)) return;
    if (!first) out.push_back(',');
    // Cleared only after the skips above, so a left-out field leaves no stray comma.
    first = false;
    json::AppendIndent(out, depth + 1);
    out.push_back('"');
    out += d.key;
    out += "\": ";
    Value(out, m, depth + 1);
  });
  // With no field written the braces stay together as {}.
  if (!first) json::AppendIndent(out, depth);
  out.push_back('}');
}

void Value(std::string& out, const auto& v, int depth) {
  using T = std::decay_t<decltype(v)>;
  if constexpr (SelfWriting<T>) {
    v.AppendJSON(out, true, depth);
  } else if constexpr (std::is_same_v<T, std::string>) {
    json::AppendQuoted(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool is an integral type too; tested after the next branch it would print as 1 or 0.
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (IsHeld<T>::value) {
    if (v) {
      Value(out, *v, depth);
    } else {
      out += "null";
    }
  } else if constexpr (IsList<T>::value) {
    // An empty list reads null, not []. Lists not marked Optional get here empty, such as Page01's
    // TypeDescriptorHeaders.
    if (v.empty()) {
      out += "null";
      return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      json::AppendIndent(out, depth + 1);
      Value(out, v[i], depth + 1);
    }
    json::AppendIndent(out, depth);
    out.push_back(']');
  } else {
    Object(out, v, depth);
  }
}

}  // namespace

template <class R>
std::string TextOf(const R& r) {
  std::string out;
  Object(out, r, 0);
  return abd::RecordText(out);
}

// The template's body is visible only in this file, so a page record whose text is wanted
// elsewhere needs its own line here, or the link fails.
template std::string TextOf(const Page00&);
template std::string TextOf(const Page01&);
template std::string TextOf(const Page02&);
template std::string TextOf(const Page03&);
template std::string TextOf(const Page04&);
template std::string TextOf(const Page05&);
template std::string TextOf(const Page07&);
template std::string TextOf(const Page0A&);

}  // namespace veltrane::scsi::ses::internal
