// Typed documents: each record kind lists its fields once, and one writer,
// one lenient reader and a generic field visitor run off that list.
//
//   struct Status {
//     std::shared_ptr<schema::Schema> Schema;      // embedded
//     SCHEMA_DOC(Health, std::string);             // Health and its companion HealthSchema
//     std::optional<int64_t> Code;                 // left out when absent
//     std::vector<std::string> Details;
//     std::string scratch;                         // working state
//     static constexpr auto JSONFields() {
//       return json::Describe(
//           json::Own("Object status.", "Status"),                    // the record's own documentation
//           JSON_EMBED(Status, Schema),
//           JSON_DOC(Status, Health, "Object health.", "Health"),     // "Health", then "HealthSchema"
//           JSON_FIELD(Status, Code, json::Optional),
//           json::Field("details", &Status::Details),   // key differs from the member name
//           JSON_INTERNAL(Status, scratch));
//     }
//     JSON_RECORD(Status);   // writer and reader compiled once (JSON_RECORD_DEFINE in the .cpp)
//   };
//
//   std::string body = json::Marshal(status);        // compact
//   std::string pretty = json::MarshalIndent(status); // two blanks per level
//   std::string data = json::MarshalData(status);     // documentation left out
//   Status in;
//   if (Error err = json::Unmarshal(text, in)) { ... err.Message() ... }
//
// Documentation: a documented field carries its description, title and
// Writable flag in the list; its schema type comes from the member's C++
// type (JSON_DOC_TYPED names another). The schema records themselves are
// made from the list by schema::Fill only for the forms that publish them.
//
// Field flags (combine with |):
//   (none)     written always: an absent optional or null pointer as null, an
//              empty list as [], an empty table as {}.
//   Optional   left out when empty: an absent std::optional, a null pointer, an
//              empty string, list or table, a null generic value, and a plain
//              (non-optional) number 0 or false. A present optional is always
//              written, also when it holds false, 0 or "".
//   Embedded   the member (a record, or a pointer to one) writes its fields into
//              this object at its place; a null pointer writes nothing. The
//              reader fills it from this object's keys (allocating the pointer
//              when one of its keys is present).
//   Never      never written nor read, but seen by the field visitor (the
//              per-method documentation of a resource).
//   Internal   never written, read or visited (JSON_INTERNAL: working state,
//              listed so that a compiled record's list is complete).
//   Writable   documented as writable by clients.
//   NullWhenEmpty  an empty list or table is written as null instead of
//              [] or {} (the page records' lists that the device did not
//              fill).
// A record is a "schema record" when it is described with DescribeSchema
// instead of Describe; the visitor reports it so that passes over a document
// can tell documentation from data.
//
// A member named like its type ("Status Status") needs the type qualified or
// under another name: `std::shared_ptr<cim::Status> Status;`, or an alias
// declared outside the record (C++ refuses a member that changes the meaning
// of a name already used in the class).
//
// Member types the writer and reader handle: bool, integers, double, enums
// (as their number), std::string, values that write themselves (a member
// `AppendJSON(out, indent, depth)`, read back through `ReadJSON(text)` when
// they have one: the byte fields of device pages), std::optional<T>, std::shared_ptr<T>,
// std::unique_ptr<T>, std::vector<T>, std::array<T, N>,
// std::map<std::string, T> (keys written in ascending byte order),
// std::variant<...> (the held alternative; read as the first alternative that
// accepts the value), nlohmann::json and json::Any (free-form values), and
// records. Keys must be unique within an object, embedded fields included.
//
// Output bytes follow write.h: the same value gives the same bytes every time.
//
// Reading is lenient: a key is matched to a field by exact key first,
// otherwise without regard to ASCII letter case; unknown keys are ignored;
// null makes an optional, pointer, list, table or generic value absent/empty
// and leaves a plain value unchanged; fields not in the input keep their
// value (a table is merged into, a list replaced). A wrong JSON type, a
// fraction or an out-of-range number for an integer, and a negative number
// for an unsigned member are errors naming the field; the rest of the input
// is still read and the first error is returned.
//
// The field visitor (RecordView, FieldView, ValueView below) walks a record's
// described fields at run time without knowing their types: references to
// records, lists and other values, with ways to clear a value or move it out
// into a json::Any. ForEachField(record, f) is the typed, compile-time form.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/write.h"

namespace veltrane::json {

// ---------------------------------------------------------------------------
// Description

enum Flag : uint32_t {
  Optional = 1,
  Embedded = 2,
  Never = 4,
  Internal = 8,
  Writable = 16,  // documented as writable by clients (the default is read-only)
  NullWhenEmpty = 32,  // an empty list or table is written as null
  LinksAt = 64,        // JSON_LINKS: the record's links of one place (the place in the bits above 8)
};

// The documentation of a field or of a record as a whole, kept in the
// description and turned into schema records only for the forms that
// publish them. `type` is the schema type name, derived from the member's
// C++ type unless the description gives one.
struct FieldDoc {
  std::string_view description;
  std::string_view title;
  std::string_view type;
  bool documented = false;
};

// The documentation of the record itself ("Fan instance.", "Fan", "object").
struct RecordDoc {
  std::string_view description;
  std::string_view title;
  std::string_view type = "object";
  bool readOnly = true;
};
constexpr RecordDoc Own(std::string_view description, std::string_view title, std::string_view type = "object",
                        bool readOnly = true) {
  return {description, title, type, readOnly};
}

// True when a key can be written between quotes as it is.
constexpr bool PlainKey(std::string_view k) {
  for (char c : k) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

template <class R, class M>
struct FieldDesc {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
  uint32_t flags;
  FieldDoc doc;
  // The companion that follows a documented field (declared before it).
  bool companion = false;
  static constexpr bool kInternal = false;
};

// A member that is working state: listed only so that the field list is
// complete; nothing is instantiated for its type.
template <class R, class M>
struct InternalDesc {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
  uint32_t flags = 8;  // Internal
  FieldDoc doc{};
  bool companion = false;
  static constexpr bool kInternal = true;
};
template <class R, class M>
constexpr InternalDesc<R, M> InternalField(std::string_view key, M R::*member) {
  return {key, member};
}

template <class D>
constexpr bool IsInternal = std::decay_t<D>::kInternal;

// ---------------------------------------------------------------------------
// Links: named sub-documents a record holds without naming their types
//
//   struct Device {
//     ...
//     json::Links links;   // Set by the packages that make the sub-documents
//     static constexpr auto JSONFields() {
//       return json::Describe(..., JSON_LINKS(Device, links, 1), ..., JSON_LINKS(Device, links, 0),
//                             JSON_INTERNAL(Device, links));
//     }
//   };
//   dv.links.push_back({"Fans", fans, json::LinkOpsOf<Fans>()});
//
// Each JSON_LINKS shows, at its place among the record's fields, the links
// whose `place` is its own, in their list order, as if each were an
// Optional field holding a pointer to its record: left out when null. The
// reader reads a key into the link of that name (any letter case, as
// fields); the field visitor reports each link as a field with its name. The
// member itself is listed once with JSON_INTERNAL.
namespace detail {
struct FieldOps;
}  // namespace detail

struct Link {
  std::string_view name;  // static text (a literal): never copied
  std::shared_ptr<void> doc;
  const detail::FieldOps* ops = nullptr;  // LinkOpsOf<T>() of the document's type; null: a name only
  uint8_t place = 0;
};
using Links = std::vector<Link>;

constexpr unsigned kLinkPlaceShift = 8;

// The links of `place` at this point of a record's fields.
template <class R>
struct LinksDesc {
  using Record = R;
  using Member = Links;
  std::string_view key;
  Links R::*member;
  uint32_t flags;
  FieldDoc doc{};
  bool companion = false;
  static constexpr bool kInternal = false;
  static constexpr bool kLaidOut = false;  // a view of a member listed elsewhere
};
template <class R>
constexpr LinksDesc<R> LinksField(std::string_view key, Links R::*member, uint8_t place) {
  return {key, member, LinksAt | (uint32_t{place} << kLinkPlaceShift)};
}

// One field: JSON key, member, flags. Keys are written without escaping, so
// they must be printable ASCII without ", \, <, > and &.
template <class R, class M>
constexpr FieldDesc<R, M> Field(std::string_view key, M R::*member, uint32_t flags = 0) {
  if (!PlainKey(key)) throw "json key needs escaping";  // a compile-time error in a description
  return {key, member, flags, {}};
}

template <class T>
concept Record = requires { T::JSONFields(); };

namespace detail {
template <class T>
constexpr std::string_view SchemaTypeOf();
}  // namespace detail

// A field that carries its documentation: description, title, and the
// Writable flag when clients may change it.
template <class R, class M>
constexpr FieldDesc<R, M> DocField(std::string_view key, M R::*member, std::string_view description,
                                   std::string_view title, uint32_t flags = 0, std::string_view type = {}) {
  FieldDesc<R, M> f = Field(key, member, flags);
  f.doc = {description, title, type.empty() ? detail::SchemaTypeOf<M>() : type, true};
  return f;
}
template <class R, class M>
constexpr FieldDesc<R, M> Companion(std::string_view key, M R::*member) {
  FieldDesc<R, M> f = Field(key, member, 1 /* Optional */);
  f.companion = true;
  return f;
}
template <class R, class M>
constexpr FieldDesc<R, M> Embed(std::string_view key, M R::*member) {
  using P = std::conditional_t<requires { typename M::element_type; }, typename M::element_type, M>;
  static_assert(Record<P>, "only a record, or a pointer to one, can be embedded");
  return Field(key, member, Embedded);
}

struct NoRecordDoc {};

// The fields of a description: a flat list (one base per field), far
// cheaper to compile than a std::tuple of fifty distinct types, which every
// translation unit that writes or reads the record would instantiate.
namespace detail {
template <std::size_t I, class F>
struct FieldSlot {
  F value;
};
template <class Seq, class... F>
struct FieldSlots;
template <std::size_t... I, class... F>
struct FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
  constexpr explicit FieldSlots(const F&... f) : FieldSlot<I, F>{f}... {}
};
template <std::size_t I, class F>
constexpr const F& SlotValue(const FieldSlot<I, F>& s) {
  return s.value;
}
}  // namespace detail

template <class... F>
struct FieldList : detail::FieldSlots<std::index_sequence_for<F...>, F...> {
  constexpr explicit FieldList(const F&... f) : detail::FieldSlots<std::index_sequence_for<F...>, F...>(f...) {}
  static constexpr std::size_t kSize = sizeof...(F);
  // The I-th field.
  template <std::size_t I>
  constexpr const auto& Get() const {
    return detail::SlotValue<I>(*this);
  }
  // fn(field...) over every field in order.
  template <class Fn>
  constexpr decltype(auto) Apply(Fn&& fn) const {
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
      return fn(static_cast<const detail::FieldSlot<I, F>&>(*this).value...);
    }(std::index_sequence_for<F...>{});
  }
};

template <class... F>
struct Description {
  FieldList<F...> fields;
  bool schemaRecord = false;
  RecordDoc own{};
  bool hasOwn = false;
};

template <class... F>
constexpr Description<F...> Describe(F... f) {
  return {FieldList<F...>(f...), false};
}
// With the documentation of the record itself (its embedded "Schema").
template <class... F>
constexpr Description<F...> Describe(RecordDoc own, F... f) {
  return {FieldList<F...>(f...), false, own, true};
}
// The description of a schema record (documentation, not data).
template <class... F>
constexpr Description<F...> DescribeSchema(F... f) {
  return {FieldList<F...>(f...), true};
}

// Key = member name.
#define JSON_FIELD(R, X, ...) ::veltrane::json::Field(#X, &R::X __VA_OPT__(, ) __VA_ARGS__)
// The field X with its documentation and, directly after it, its companion
// XSchema (declared with SCHEMA_DOC), which holds that documentation as a
// schema record in the forms that publish it. Flags apply to X.
//   JSON_DOC(Fan, Speed, "Fan speed in RPM.", "Speed", json::Optional | json::Writable)
#define JSON_DOC(R, X, DESCRIPTION, TITLE, ...)                                                    \
  ::veltrane::json::DocField(#X, &R::X, DESCRIPTION, TITLE __VA_OPT__(, ) __VA_ARGS__),           \
      ::veltrane::json::Companion(#X "Schema", &R::X##Schema)
// The same with the schema type named (when it is not the member's own).
#define JSON_DOC_TYPED(R, X, TYPE, DESCRIPTION, TITLE, FLAGS)                    \
  ::veltrane::json::DocField(#X, &R::X, DESCRIPTION, TITLE, FLAGS, TYPE),       \
      ::veltrane::json::Companion(#X "Schema", &R::X##Schema)
#define JSON_EMBED(R, X) ::veltrane::json::Embed(#X, &R::X)
#define JSON_NEVER(R, X) ::veltrane::json::Field(#X, &R::X, ::veltrane::json::Never)
// Working state of the record: never written, read or visited, listed so
// that the record's field list is complete.
#define JSON_INTERNAL(R, X) ::veltrane::json::InternalField(#X, &R::X)
// The links of member X (json::Links) whose place is PLACE, shown here.
#define JSON_LINKS(R, X, PLACE) ::veltrane::json::LinksField(#X, &R::X, static_cast<uint8_t>(PLACE))

template <Record T>
inline constexpr auto kDescription = T::JSONFields();

template <Record T>
constexpr bool IsSchemaRecord() {
  return kDescription<T>.schemaRecord;
}

// ---------------------------------------------------------------------------
// Free-form values

// Any holds a value of any writable type (a record, a list of records, a
// generic nlohmann::json ...) behind a shared pointer; copies share it. A
// default Any is null. The reader fills an Any with a generic value.
class Any {
 public:
  Any() = default;
  Any(nlohmann::json v);  // NOLINT: implicit, a generic value is the common case

  // Takes `v` (moved or copied) into a new Any.
  template <class T>
  static Any Of(T&& v);
  // Shares an existing object.
  template <class T>
  static Any Share(std::shared_ptr<const T> p);

  bool IsNull() const { return p_ == nullptr; }
  // The held value when it is of type T, else null.
  template <class T>
  const T* Get() const {
    return tag_ == &TypeTag<T>::id ? static_cast<const T*>(p_.get()) : nullptr;
  }
  void Write(std::string& out, bool indent, int depth) const;

 private:
  template <class T>
  struct TypeTag {
    static inline const char id = 0;
  };
  using WriteFn = void (*)(std::string&, const void*, bool, int);
  std::shared_ptr<const void> p_;
  const char* tag_ = nullptr;
  WriteFn write_ = nullptr;
};

// ---------------------------------------------------------------------------
// Writer

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPointer : std::false_type {};
template <class T>
struct IsPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsPointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

template <class T>
struct PointeeOf {
  using type = void;
};
template <class T>
struct PointeeOf<std::shared_ptr<T>> {
  using type = T;
};
template <class T, class D>
struct PointeeOf<std::unique_ptr<T, D>> {
  using type = T;
};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

inline void AppendInt(std::string& out, auto v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline void AppendKey(std::string& out, std::string_view key, bool indent) {
  out.push_back('"');
  out.append(key);
  if (indent) {
    out.append("\": ", 3);
  } else {
    out.append("\":", 2);
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    return !v;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsArray<T>::value) {
    return std::tuple_size_v<T> == 0;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, Any>) {
    return v.IsNull();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

// The schema type name of a member type: "int", "bool", "float64",
// "string", "object", their lists ("[]int" ...), "map[string][]string".
template <class T>
constexpr std::string_view SchemaTypeOf() {
  if constexpr (IsOptional<T>::value) {
    return SchemaTypeOf<typename T::value_type>();
  } else if constexpr (IsPointer<T>::value) {
    return SchemaTypeOf<typename PointeeOf<T>::type>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T> || std::is_enum_v<T>) {
    return "int";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    using E = std::remove_cvref_t<decltype(*std::begin(std::declval<T&>()))>;
    constexpr std::string_view e = SchemaTypeOf<E>();
    if constexpr (e == "bool") {
      return "[]bool";
    } else if constexpr (e == "int") {
      return "[]int";
    } else if constexpr (e == "float64") {
      return "[]float64";
    } else if constexpr (e == "string") {
      return "[]string";
    } else {
      return "[]object";
    }
  } else if constexpr (IsStringMap<T>::value) {
    if constexpr (std::is_same_v<typename T::mapped_type, std::vector<std::string>>) {
      return "map[string][]string";
    } else {
      return "object";
    }
  } else {
    return "object";
  }
}

// A value that writes itself (the byte fields of device pages).
template <class T>
concept SelfWriting = requires(const T& v, std::string& out) { v.AppendJSON(out, true, 0); };

template <class T>
constexpr bool IsSchemaPointer() {
  if constexpr (IsPointer<T>::value) {
    using P = typename PointeeOf<T>::type;
    if constexpr (Record<P>) {
      return kDescription<P>.schemaRecord;
    } else {
      return false;
    }
  } else {
    return false;
  }
}

// Records that declare JSON_RECORD have their field table made once, in the
// file that defines them; the others make it in the files that use them.
template <class T>
concept CompiledRecord = Record<T> && requires { T::JSONOps(); };

// Writer modes.
enum Mode : unsigned {
  kIndent = 1,  // two blanks per level, ": " after keys
  kData = 2,    // documentation (schema records) treated as absent
};

// A record kind as the compiled writer, reader and visitor see it (below).
struct RecordOps;
template <Record R>
const RecordOps* RecordOpsOf();

// Writes the fields of the record at `r` into an open object.
void WriteRecordFields(const RecordOps& ops, std::string& out, const void* r, int depth, bool& first, unsigned mode);
// Writes the record at `r` as an object.
void WriteRecord(const RecordOps& ops, std::string& out, const void* r, int depth, unsigned mode);

struct Writer {
  template <class T>
  static void Value(std::string& out, const T& v, int depth, unsigned mode) {
    const bool indent = (mode & kIndent) != 0;
    if constexpr (std::is_same_v<T, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (Integer<T>) {
      AppendInt(out, v);
    } else if constexpr (std::is_enum_v<T>) {
      AppendInt(out, static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_same_v<T, float>) {
      AppendFloat32(out, v);
    } else if constexpr (std::is_floating_point_v<T>) {
      AppendFloat(out, static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
      AppendValue(out, v, indent, depth);
    } else if constexpr (std::is_same_v<T, Any>) {
      v.Write(out, indent, depth);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                         std::is_same_v<T, const char*>) {
      AppendQuoted(out, std::string_view(v));
    } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
      if (v && !(IsSchemaPointer<T>() && (mode & kData))) {
        Value(out, *v, depth, mode);
      } else {
        out.append("null", 4);
      }
    } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
      if (v.empty()) {
        out.append("[]", 2);
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) AppendIndent(out, depth + 1);
        Value(out, e, depth + 1, mode);
      }
      if (indent) AppendIndent(out, depth);
      out.push_back(']');
    } else if constexpr (IsStringMap<T>::value) {
      if (v.empty()) {
        out.append("{}", 2);
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) AppendIndent(out, depth + 1);
        AppendQuoted(out, k);
        if (indent) {
          out.append(": ", 2);
        } else {
          out.push_back(':');
        }
        Value(out, e, depth + 1, mode);
      }
      if (indent) AppendIndent(out, depth);
      out.push_back('}');
    } else if constexpr (IsVariant<T>::value) {
      std::visit([&](const auto& a) { Value(out, a, depth, mode); }, v);
    } else if constexpr (SelfWriting<T>) {
      v.AppendJSON(out, indent, depth);
    } else if constexpr (Record<T>) {
      WriteRecord(*RecordOpsOf<T>(), out, &v, depth, mode);
    } else {
      static_assert(sizeof(T) == 0, "json: no writer for this member type");
    }
  }
};

// The field writer of a record (what JSON_RECORD_DEFINE compiles).
template <class R>
void WriteFieldsOf(std::string& out, const R& r, int depth, bool& first, unsigned mode) {
  WriteRecordFields(*RecordOpsOf<R>(), out, &r, depth, first, mode);
}

}  // namespace detail

// Appends `v` as JSON. With indent, nested levels are indented by two blanks
// starting at `depth`.
template <class T>
void AppendValue(std::string& out, const T& v, bool indent = false, int depth = 0) {
  detail::Writer::Value(out, v, depth, indent ? detail::kIndent : 0u);
}

namespace detail {
// The size of the last document of a kind: the next one reserves it at once.
template <class T, unsigned Mode>
inline std::atomic<std::size_t> sizeHint{0};

template <unsigned Mode, class T>
std::string MarshalWith(const T& v) {
  std::string out;
  out.reserve(sizeHint<T, Mode>.load(std::memory_order_relaxed));
  Writer::Value(out, v, 0, Mode);
  sizeHint<T, Mode>.store(out.size(), std::memory_order_relaxed);
  return out;
}
}  // namespace detail

template <class T>
std::string Marshal(const T& v) {
  return detail::MarshalWith<0>(v);
}
template <class T>
std::string MarshalIndent(const T& v) {
  return detail::MarshalWith<detail::kIndent>(v);
}
// The data only: every schema record (embedded documentation, companions)
// is left out as if absent, without touching the document.
template <class T>
std::string MarshalData(const T& v) {
  return detail::MarshalWith<detail::kData>(v);
}
template <class T>
std::string MarshalDataIndent(const T& v) {
  return detail::MarshalWith<detail::kData | detail::kIndent>(v);
}

template <class T>
Any Any::Of(T&& v) {
  using V = std::decay_t<T>;
  return Share(std::shared_ptr<const V>(std::make_shared<V>(std::forward<T>(v))));
}
template <class T>
Any Any::Share(std::shared_ptr<const T> p) {
  Any a;
  if (!p) return a;
  a.p_ = std::move(p);
  a.tag_ = &TypeTag<T>::id;
  a.write_ = [](std::string& out, const void* v, bool indent, int depth) {
    AppendValue(out, *static_cast<const T*>(v), indent, depth);
  };
  return a;
}
inline void Any::Write(std::string& out, bool indent, int depth) const {
  if (!p_) {
    out.append("null", 4);
  } else {
    write_(out, p_.get(), indent, depth);
  }
}

// ---------------------------------------------------------------------------
// Reader

namespace detail {

// Reading state: the field path for messages and the first error.
// With keepSecrets the messages name a wrong value's kind, not the value.
struct ReadContext {
  std::vector<std::string_view> path;
  Error first;
  size_t failures = 0;
  bool keepSecrets = false;
  void Fail(const nlohmann::json& got, std::string_view want);
};

bool KeyEqualFold(std::string_view a, std::string_view b);

// The generic value as the reader sees it. The reader's templates go
// through these functions only, so a file that reads records never
// instantiates the generic value's own templates.
enum class ValueType : uint8_t { Null, Bool, Signed, Unsigned, Float, String, List, Object, Other };
ValueType TypeOf(const nlohmann::json& j);
bool BoolOf(const nlohmann::json& j);
int64_t SignedOf(const nlohmann::json& j);
uint64_t UnsignedOf(const nlohmann::json& j);
double NumberOf(const nlohmann::json& j);  // any number
const std::string& StringOf(const nlohmann::json& j);
std::size_t SizeOf(const nlohmann::json& j);  // of a list
const nlohmann::json& ElementOf(const nlohmann::json& j, std::size_t i);
// Calls each(ctx, key, value) for the members of an object in key order.
void ForEachMember(const nlohmann::json& j, void (*each)(void* ctx, const std::string& key, const nlohmann::json& v),
                   void* ctx);
void Assign(nlohmann::json& to, const nlohmann::json& from);
Any AnyOf(const nlohmann::json& j);
// Parses `text` and hands the value to read(value, v, ctx): the parse error,
// or the first error of the reading. The parse error never quotes the text;
// with keepSecrets a value of the wrong type is named by its kind only.
Error ReadText(std::string_view text, void (*read)(const nlohmann::json&, void*, ReadContext&), void* v,
               bool keepSecrets = false);

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T> || std::is_enum_v<T>) {
    using Int =
        typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
    if constexpr (std::is_unsigned_v<Int>) {
      return "unsigned integer";
    } else {
      return "integer";
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsPointer<T>::value) {
    return TypeName<typename PointeeOf<T>::type>();
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    return "list";
  } else if constexpr (IsStringMap<T>::value) {
    return "table";
  } else if constexpr (Record<T>) {
    return "object";
  } else {
    return "value";
  }
}

// Reads the generic value `j` into the record at `r` (null leaves it as it is).
void ReadRecord(const RecordOps& ops, void* r, const nlohmann::json& j, ReadContext& ctx);
// Reads the value of `key` into the record at `r` when one of its fields (or
// of its embedded records) has that key; false when none has.
bool ReadRecordKey(const RecordOps& ops, void* r, std::string_view key, const nlohmann::json& v, bool exact,
                   ReadContext& ctx);
// True when the record kind (with its embedded records) has a field for `key`.
bool RecordHasKey(const RecordOps& ops, std::string_view key, bool exact);

// The reader of a record (what JSON_RECORD_DEFINE compiles).
template <class R>
bool ReadKey(R& r, std::string_view key, const nlohmann::json& v, bool exact, ReadContext& ctx) {
  return ReadRecordKey(*RecordOpsOf<R>(), &r, key, v, exact, ctx);
}
template <class R>
bool HasKey(std::string_view key, bool exact) {
  return RecordHasKey(*RecordOpsOf<R>(), key, exact);
}
template <class R>
bool ReadKeyOf(R& r, std::string_view key, const nlohmann::json& v, bool exact, ReadContext& ctx) {
  return ReadKey(r, key, v, exact, ctx);
}
template <class R>
bool HasKeyOf(std::string_view key, bool exact) {
  return HasKey<R>(key, exact);
}

template <class T>
void Read(const nlohmann::json& j, T& v, ReadContext& ctx) {
  const ValueType t = TypeOf(j);
  if constexpr (std::is_same_v<T, bool>) {
    if (t == ValueType::Null) return;
    if (t == ValueType::Bool) {
      v = BoolOf(j);
    } else {
      ctx.Fail(j, "bool");
    }
  } else if constexpr (Integer<T> || std::is_enum_v<T>) {
    using Int =
        typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
    if (t == ValueType::Null) return;
    if (t == ValueType::Unsigned) {
      uint64_t u = UnsignedOf(j);
      if (u <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        v = static_cast<T>(static_cast<Int>(u));
        return;
      }
    } else if (t == ValueType::Signed) {
      int64_t s = SignedOf(j);
      bool ok;
      if constexpr (std::is_unsigned_v<Int>) {
        ok = s >= 0 && static_cast<uint64_t>(s) <= std::numeric_limits<Int>::max();
      } else {
        ok = s >= std::numeric_limits<Int>::min() && s <= std::numeric_limits<Int>::max();
      }
      if (ok) {
        v = static_cast<T>(static_cast<Int>(s));
        return;
      }
    }
    ctx.Fail(j, TypeName<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    if (t == ValueType::Null) return;
    if (t == ValueType::Signed || t == ValueType::Unsigned || t == ValueType::Float) {
      v = static_cast<T>(NumberOf(j));
    } else {
      ctx.Fail(j, "number");
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (t == ValueType::Null) return;
    if (t == ValueType::String) {
      v = StringOf(j);
    } else {
      ctx.Fail(j, "string");
    }
  } else if constexpr (IsOptional<T>::value) {
    if (t == ValueType::Null) {
      v.reset();
      return;
    }
    const bool had = v.has_value();
    if (!had) v.emplace();
    const size_t before = ctx.failures;
    Read(j, *v, ctx);
    // A value of the wrong type leaves an absent optional absent.
    if constexpr (!Record<typename T::value_type>) {
      if (!had && ctx.failures != before) v.reset();
    }
  } else if constexpr (IsPointer<T>::value) {
    if (t == ValueType::Null) {
      v.reset();
      return;
    }
    using P = typename PointeeOf<T>::type;
    if (!v) {
      if constexpr (IsPointer<T>::value && std::is_same_v<T, std::shared_ptr<P>>) {
        v = std::make_shared<P>();
      } else {
        v.reset(new P());
      }
    }
    Read(j, *v, ctx);
  } else if constexpr (IsVector<T>::value) {
    if (t == ValueType::Null) {
      v.clear();
      return;
    }
    if (t != ValueType::List) {
      ctx.Fail(j, "list");
      return;
    }
    v.clear();
    const std::size_t n = SizeOf(j);
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i) Read(ElementOf(j, i), v.emplace_back(), ctx);
  } else if constexpr (IsArray<T>::value) {
    if (t == ValueType::Null) return;
    if (t != ValueType::List) {
      ctx.Fail(j, "list");
      return;
    }
    const std::size_t n = SizeOf(j);
    std::size_t i = 0;
    for (; i < v.size() && i < n; ++i) Read(ElementOf(j, i), v[i], ctx);
    for (; i < v.size(); ++i) v[i] = {};
  } else if constexpr (IsStringMap<T>::value) {
    if (t == ValueType::Null) {
      v.clear();
      return;
    }
    if (t != ValueType::Object) {
      ctx.Fail(j, "table");
      return;
    }
    struct Into {
      T& v;
      ReadContext& ctx;
    } into{v, ctx};
    ForEachMember(
        j,
        [](void* p, const std::string& k, const nlohmann::json& e) {
          auto& in = *static_cast<Into*>(p);
          typename T::mapped_type m{};
          Read(e, m, in.ctx);
          in.v.insert_or_assign(k, std::move(m));
        },
        &into);
  } else if constexpr (IsVariant<T>::value) {
    if (t == ValueType::Null) return;
    bool done = false;
    auto attempt = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
      if (done) return;
      ReadContext tmp;
      std::variant_alternative_t<I, T> a{};
      Read(j, a, tmp);
      if (!tmp.first) {
        v = std::move(a);
        done = true;
      }
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (attempt(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<std::variant_size_v<T>>{});
    if (!done) ctx.Fail(j, "value");
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    Assign(v, j);
  } else if constexpr (std::is_same_v<T, Any>) {
    v = AnyOf(j);
  } else if constexpr (SelfWriting<T>) {
    // Values that write themselves read their own form back when they can.
    if constexpr (requires(T& t) { t.ReadJSON(std::string_view()); }) {
      if (t == ValueType::Null) return;
      std::string text;
      AppendValue(text, j);
      if (v.ReadJSON(text)) ctx.Fail(j, "value");
    }
  } else if constexpr (Record<T>) {
    ReadRecord(*RecordOpsOf<T>(), &v, j, ctx);
  } else {
    static_assert(sizeof(T) == 0, "json: no reader for this member type");
  }
}

}  // namespace detail

// Parses `text` into a generic value. Text that is no JSON gives an error
// that says where it stops being JSON and what is wrong there, never a byte
// of the text (bodies and files hold passwords):
//   json: line 1, column 19: syntax error while parsing value - invalid string: missing closing quote
Error Parse(std::string_view text, nlohmann::json& out);
// As Parse, and gives the keys of the top-level object in the order the
// text has them, repeats included (the value keeps the last of a repeat).
Error Parse(std::string_view text, nlohmann::json& out, std::vector<std::string>& topLevelKeys);

// Reads the generic value `j` into `v` (see the rules at the top).
template <class T>
Error FromValue(const nlohmann::json& j, T& v) {
  detail::ReadContext ctx;
  detail::Read(j, v, ctx);
  return ctx.first;
}

// Parses `text` and reads it into `v`.
template <class T>
Error Unmarshal(std::string_view text, T& v) {
  auto read = [](const nlohmann::json& j, void* p, detail::ReadContext& ctx) {
    detail::Read(j, *static_cast<T*>(p), ctx);
  };
  return detail::ReadText(text, read, &v);
}

// Unmarshal for a file that may hold secrets: text that is no JSON is told
// by line and column (as by Parse), a value of the wrong type by its field
// and kind ("cannot read number into field "ID" of type string"), never by
// a byte of the text.
template <class T>
Error UnmarshalKeepingSecrets(std::string_view text, T& v) {
  auto read = [](const nlohmann::json& j, void* p, detail::ReadContext& ctx) {
    detail::Read(j, *static_cast<T*>(p), ctx);
  };
  return detail::ReadText(text, read, &v, true);
}

// ---------------------------------------------------------------------------
// Field visitor

enum class Kind {
  Reference,  // a pointer to a record (may be null)
  List,       // a vector or fixed-size array
  Record,     // a record held directly
  Other,      // anything else: plain values, optionals, tables, generic values, pointers to plain values
};

class RecordView;
class ValueView;
struct FieldView;

namespace detail {

struct ValueOps;

// What the compiled record code needs of one member type: its writer,
// reader, emptiness test and visitor operations, made once per type (and
// for the common types once in all, in record.cpp) instead of once per
// record and field.
struct FieldOps {
  void (*write)(std::string& out, const void* v, int depth, unsigned mode);
  bool (*isEmpty)(const void* v);  // as the Optional flag sees it
  void (*read)(const nlohmann::json& j, void* v, ReadContext& ctx);
  const ValueOps* value;  // the field visitor's operations
  // A record or a pointer to one (what can be embedded): the record kind,
  // the record itself (null for a null pointer), and for a pointer the
  // record made when it is null.
  const RecordOps* (*record)();
  const void* (*target)(const void* v);
  void* (*make)(void* v);
  bool pointer;        // a shared or unique pointer
  bool schemaPointer;  // a pointer to a schema record
  bool listOrTable;    // a std::vector or std::map (NullWhenEmpty applies)
};

// One described field of a record, Internal ones left out.
struct FieldEntry {
  std::string_view key;
  std::size_t offset;  // of the member in the record
  uint32_t flags;
  bool companion;
  const FieldDoc* doc;
  const FieldOps* ops;
};

struct FieldTable {
  const FieldEntry* begin;
  std::size_t size;
};

struct RecordOps {
  bool schemaRecord;
  const char* tag;
  FieldTable (*fields)();         // the record's fields, made on first use
  const RecordDoc* own;           // the record's own documentation, or null
  void (*documented)(void* obj);  // the record's Documented(), or null
  void (*linksOnly)(void* obj);   // the record's LinksOnly(), or null
};

// Calls cb(ctx, field) for every field of the record at `obj`.
void VisitRecordFields(const RecordOps& ops, void* obj, void (*cb)(void* ctx, const FieldView&), void* ctx);

struct ValueOps {
  Kind kind;
  bool (*isNull)(const void*);
  void* (*target)(void*);  // the record of a Reference or Record
  const RecordOps* targetOps;
  std::size_t (*size)(const void*);
  std::pair<void*, const ValueOps*> (*element)(void*, std::size_t);
  void (*clear)(void*);
  Any (*take)(void*);
  std::pair<void*, const ValueOps*> (*inner)(void*);  // the value a present optional holds
};

template <class T>
const ValueOps* OpsOf();
template <Record R>
const RecordOps* RecordOpsOf();

}  // namespace detail

// A record instance seen through its description.
class RecordView {
 public:
  RecordView() = default;
  template <Record R>
  explicit RecordView(R& r) : obj_(&r), ops_(detail::RecordOpsOf<R>()) {}
  RecordView(void* obj, const detail::RecordOps* ops) : obj_(obj), ops_(ops) {}

  bool Valid() const { return obj_ != nullptr; }
  bool IsSchemaRecord() const { return ops_->schemaRecord; }
  // The record as type R when it is one, else null.
  template <Record R>
  R* As() const {
    return ops_ == detail::RecordOpsOf<R>() ? static_cast<R*>(obj_) : nullptr;
  }
  // The record's own documentation (null when its description has none).
  const RecordDoc* Own() const { return ops_->own; }
  // Lets the record adjust its documentation once it has been filled in
  // (a record's optional `void Documented()`).
  void Documented() const {
    if (ops_->documented) ops_->documented(obj_);
  }
  // Reduces the record to its links (a collection without its members), by
  // the record's optional `void LinksOnly()`; false when it has none.
  bool LinksOnly() const {
    if (!ops_->linksOnly) return false;
    ops_->linksOnly(obj_);
    return true;
  }
  // Calls f(const FieldView&) for every described field in declared order,
  // Internal ones excepted. Embedded and Never fields are reported with their
  // flags; the caller decides whether to enter them.
  template <class F>
  void ForEachField(F&& f) const {
    detail::VisitRecordFields(
        *ops_, obj_, [](void* ctx, const FieldView& fv) { (*static_cast<std::remove_reference_t<F>*>(ctx))(fv); },
        &f);
  }

 private:
  void* obj_ = nullptr;
  const detail::RecordOps* ops_ = nullptr;
};

// One value of a record: a field, or an element of a list.
class ValueView {
 public:
  ValueView(void* p, const detail::ValueOps* ops) : p_(p), ops_(ops) {}
  template <class T>
  static ValueView Of(T& v) {
    return ValueView(&v, detail::OpsOf<T>());
  }

  Kind kind() const { return ops_->kind; }
  // Reference: the pointer is null; Other: absent/empty as the writer's
  // Optional rule sees it.
  bool IsNull() const { return ops_->isNull(p_); }
  // Reference (present) or Record: the record.
  RecordView Target() const { return RecordView(ops_->target(p_), ops_->targetOps); }
  // List: the number of elements and one element.
  std::size_t Size() const { return ops_->size(p_); }
  ValueView Element(std::size_t i) const {
    auto [p, o] = ops_->element(p_, i);
    return ValueView(p, o);
  }
  // Resets the value: null pointer, no elements (an array's elements reset),
  // absent optional, zero, empty, a default record.
  void Clear() const { ops_->clear(p_); }
  // Moves the value out into a free-form value and leaves it cleared.
  Any Take() const { return ops_->take(p_); }
  // The value a present std::optional holds (not Valid otherwise).
  ValueView Inner() const {
    auto [p, o] = ops_->inner(p_);
    return ValueView(p, o);
  }
  bool Valid() const { return p_ != nullptr; }
  // The value as type T when it is one, else null.
  template <class T>
  T* As() const {
    return ops_ == detail::OpsOf<T>() ? static_cast<T*>(p_) : nullptr;
  }

 private:
  void* p_;
  const detail::ValueOps* ops_;
};

struct FieldView {
  std::string_view key;
  uint32_t flags;
  ValueView value;
  const FieldDoc* doc;  // the field's documentation (doc->documented false: none)
  bool companion;       // the companion of the documented field before it
};

namespace detail {

template <class T>
struct ValueOpsHolder {
  static constexpr Kind kKind = [] {
    if constexpr (IsPointer<T>::value) {
      return Record<typename PointeeOf<T>::type> ? Kind::Reference : Kind::Other;
    } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
      return Kind::List;
    } else if constexpr (Record<T>) {
      return Kind::Record;
    } else {
      return Kind::Other;
    }
  }();

  static bool IsNullFn(const void* p) { return IsEmpty(*static_cast<const T*>(p)); }
  static void* TargetFn(void* p) {
    if constexpr (kKind == Kind::Reference) {
      return static_cast<T*>(p)->get();
    } else if constexpr (kKind == Kind::Record) {
      return p;
    } else {
      return nullptr;
    }
  }
  static const RecordOps* TargetOps() {
    if constexpr (kKind == Kind::Reference) {
      return RecordOpsOf<typename PointeeOf<T>::type>();
    } else if constexpr (kKind == Kind::Record) {
      return RecordOpsOf<T>();
    } else {
      return nullptr;
    }
  }
  static std::size_t SizeFn(const void* p) {
    if constexpr (kKind == Kind::List) {
      return static_cast<const T*>(p)->size();
    } else {
      return 0;
    }
  }
  static std::pair<void*, const ValueOps*> ElementFn(void* p, std::size_t i) {
    if constexpr (kKind == Kind::List) {
      auto& e = (*static_cast<T*>(p))[i];
      return {&e, OpsOf<std::remove_reference_t<decltype(e)>>()};
    } else {
      return {nullptr, nullptr};
    }
  }
  static void ClearFn(void* p) { *static_cast<T*>(p) = T{}; }
  static Any TakeFn(void* p) {
    T& v = *static_cast<T*>(p);
    Any a;
    if constexpr (std::is_same_v<T, Any>) {
      a = std::move(v);
    } else if constexpr (IsPointer<T>::value) {
      if (v) a = Any::Share(std::shared_ptr<const typename PointeeOf<T>::type>(std::move(v)));
    } else {
      a = Any::Of(std::move(v));
    }
    v = T{};
    return a;
  }
  static std::pair<void*, const ValueOps*> InnerFn(void* p) {
    if constexpr (IsOptional<T>::value) {
      auto& o = *static_cast<T*>(p);
      if (o) return {&*o, OpsOf<typename T::value_type>()};
    }
    return {nullptr, nullptr};
  }
  static inline const ValueOps kOps = {kKind,    &IsNullFn, &TargetFn, TargetOps(), &SizeFn,
                                       &ElementFn, &ClearFn, &TakeFn,  &InnerFn};
};

template <class T>
const ValueOps* OpsOf() {
  return &ValueOpsHolder<T>::kOps;
}

template <class T>
struct FieldOpsHolder {
  using P = std::conditional_t<IsPointer<T>::value, typename PointeeOf<T>::type, T>;
  static constexpr bool kRecord = Record<P>;

  static void Write(std::string& out, const void* v, int depth, unsigned mode) {
    Writer::Value(out, *static_cast<const T*>(v), depth, mode);
  }
  static bool Empty(const void* v) { return IsEmpty(*static_cast<const T*>(v)); }
  static void ReadFn(const nlohmann::json& j, void* v, ReadContext& ctx) { Read(j, *static_cast<T*>(v), ctx); }
  static const RecordOps* RecordFn() {
    if constexpr (kRecord) {
      return RecordOpsOf<P>();
    } else {
      return nullptr;
    }
  }
  static const void* Target(const void* v) {
    if constexpr (IsPointer<T>::value) {
      return static_cast<const T*>(v)->get();
    } else {
      return v;
    }
  }
  static void* Make(void* v) {
    if constexpr (IsPointer<T>::value && kRecord) {
      T& m = *static_cast<T*>(v);
      if (!m) {
        if constexpr (std::is_same_v<T, std::shared_ptr<P>>) {
          m = std::make_shared<P>();
        } else {
          m.reset(new P());
        }
      }
      return m.get();
    } else {
      return v;
    }
  }
  static constexpr FieldOps kOps = {&Write,
                                    &Empty,
                                    &ReadFn,
                                    &ValueOpsHolder<T>::kOps,
                                    kRecord ? &RecordFn : nullptr,
                                    &Target,
                                    &Make,
                                    IsPointer<T>::value,
                                    IsSchemaPointer<T>(),
                                    IsVector<T>::value || IsStringMap<T>::value};
};

// The operations of member type T. The common types are declared below and
// compiled once, in record.cpp; a type declared the same way next to its own
// definition is compiled once in that type's file.
template <class T>
const FieldOps* FieldOpsOf() {
  return &FieldOpsHolder<T>::kOps;
}
template <>
const FieldOps* FieldOpsOf<bool>();
template <>
const FieldOps* FieldOpsOf<int>();
template <>
const FieldOps* FieldOpsOf<int64_t>();
template <>
const FieldOps* FieldOpsOf<uint32_t>();
template <>
const FieldOps* FieldOpsOf<uint64_t>();
template <>
const FieldOps* FieldOpsOf<double>();
template <>
const FieldOps* FieldOpsOf<std::string>();
template <>
const FieldOps* FieldOpsOf<std::optional<bool>>();
template <>
const FieldOps* FieldOpsOf<std::optional<int>>();
template <>
const FieldOps* FieldOpsOf<std::optional<int64_t>>();
template <>
const FieldOps* FieldOpsOf<std::optional<double>>();
template <>
const FieldOps* FieldOpsOf<std::optional<std::string>>();
template <>
const FieldOps* FieldOpsOf<std::optional<uint64_t>>();
template <>
const FieldOps* FieldOpsOf<std::vector<std::string>>();
template <>
const FieldOps* FieldOpsOf<std::map<std::string, std::vector<std::string>>>();
template <>
const FieldOps* FieldOpsOf<std::optional<std::map<std::string, std::vector<std::string>>>>();
template <>
const FieldOps* FieldOpsOf<nlohmann::json>();
template <>
const FieldOps* FieldOpsOf<Any>();

// The operations of a link to a record of type T (a std::shared_ptr<void>
// holding a T): those of a std::shared_ptr<T> member.
template <Record T>
struct LinkOpsHolder {
  static const std::shared_ptr<void>& Doc(const void* v) { return *static_cast<const std::shared_ptr<void>*>(v); }
  static std::shared_ptr<void>& Doc(void* v) { return *static_cast<std::shared_ptr<void>*>(v); }
  static constexpr bool kSchema = IsSchemaPointer<std::shared_ptr<T>>();

  static void Write(std::string& out, const void* v, int depth, unsigned mode) {
    const std::shared_ptr<void>& d = Doc(v);
    if (d && !(kSchema && (mode & kData))) {
      Writer::Value(out, *static_cast<const T*>(d.get()), depth, mode);
    } else {
      out.append("null", 4);
    }
  }
  static bool Empty(const void* v) { return !Doc(v); }
  static void ReadFn(const nlohmann::json& j, void* v, ReadContext& ctx) {
    std::shared_ptr<void>& d = Doc(v);
    if (TypeOf(j) == ValueType::Null) {
      d.reset();
      return;
    }
    if (!d) d = std::make_shared<T>();
    Read(j, *static_cast<T*>(d.get()), ctx);
  }
  static const RecordOps* RecordFn() { return RecordOpsOf<T>(); }
  static const void* Target(const void* v) { return Doc(v).get(); }
  static void* Make(void* v) {
    std::shared_ptr<void>& d = Doc(v);
    if (!d) d = std::make_shared<T>();
    return d.get();
  }

  static void* TargetFn(void* v) { return Doc(v).get(); }
  static std::size_t SizeFn(const void*) { return 0; }
  static std::pair<void*, const ValueOps*> NoneFn(void*) { return {nullptr, nullptr}; }
  static std::pair<void*, const ValueOps*> NoElementFn(void*, std::size_t) { return {nullptr, nullptr}; }
  static void ClearFn(void* v) { Doc(v).reset(); }
  static Any TakeFn(void* v) {
    std::shared_ptr<void>& d = Doc(v);
    Any a;
    if (d) a = Any::Share(std::static_pointer_cast<const T>(std::move(d)));
    d.reset();
    return a;
  }
  static inline const ValueOps kValue = {Kind::Reference, &Empty,   &TargetFn, RecordOpsOf<T>(), &SizeFn,
                                         &NoElementFn,    &ClearFn, &TakeFn,   &NoneFn};
  static constexpr FieldOps kOps = {&Write, &Empty, &ReadFn, &kValue, &RecordFn, &Target, &Make, true, kSchema, false};
};

}  // namespace detail

// The operations of a link to a T (Link::ops), made where the link is set.
template <Record T>
const detail::FieldOps* LinkOpsOf() {
  return &detail::LinkOpsHolder<T>::kOps;
}

}  // namespace veltrane::json

// A member type that records in many files hold (a pointer to a record that
// documents every resource, say) can have its record code compiled once:
// JSON_FIELD_TYPE(T); at global scope after T's definition in its header,
// and JSON_FIELD_TYPE_DEFINE(T) at global scope in T's .cpp.
#define JSON_FIELD_TYPE(...) \
  template <>                \
  const ::veltrane::json::detail::FieldOps* (::veltrane::json::detail::FieldOpsOf<__VA_ARGS__>)()
#define JSON_FIELD_TYPE_DEFINE(...)                                         \
  JSON_FIELD_TYPE(__VA_ARGS__) {                                            \
    return &::veltrane::json::detail::FieldOpsHolder<__VA_ARGS__>::kOps; \
  }

namespace veltrane::json {
namespace detail {

// The offset of a member in record R (of R itself or of one of its bases).
// A pointer to a data member is its offset in this ABI.
template <class R, class B, class M>
std::size_t MemberOffset(M B::*member) {
  M R::*m = member;
  static_assert(sizeof(m) == sizeof(std::ptrdiff_t));
  return static_cast<std::size_t>(std::bit_cast<std::ptrdiff_t>(m));
}

template <class L>
struct VisibleCount;
template <class... F>
struct VisibleCount<FieldList<F...>> {
  static constexpr std::size_t value = (std::size_t{0} + ... + (F::kInternal ? 0 : 1));
};

template <class R, class B, class M>
void AddField(FieldEntry*& at, const FieldDesc<B, M>& f) {
  *at++ = FieldEntry{f.key, MemberOffset<R>(f.member), f.flags, f.companion, &f.doc, FieldOpsOf<M>()};
}
template <class R, class B, class M>
void AddField(FieldEntry*&, const InternalDesc<B, M>&) {}
template <class R, class B>
void AddField(FieldEntry*& at, const LinksDesc<B>& f) {
  *at++ = FieldEntry{f.key, MemberOffset<R>(f.member), f.flags, false, &f.doc, nullptr};
}

template <Record R>
struct RecordOpsHolder {
  static constexpr std::size_t kCount = VisibleCount<std::remove_cvref_t<decltype(kDescription<R>.fields)>>::value;
  static std::array<FieldEntry, kCount> MakeFields() {
    std::array<FieldEntry, kCount> t{};
    FieldEntry* at = t.data();
    kDescription<R>.fields.Apply([&](const auto&... f) { (AddField<R>(at, f), ...); });
    return t;
  }
  static FieldTable Fields() {
    static const std::array<FieldEntry, kCount> table = MakeFields();
    return {table.data(), kCount};
  }
  static void Documented(void* obj) {
    if constexpr (requires(R& r) { r.Documented(); }) static_cast<R*>(obj)->Documented();
  }
  static void LinksOnly(void* obj) {
    if constexpr (requires(R& r) { r.LinksOnly(); }) static_cast<R*>(obj)->LinksOnly();
  }
  static inline const char tag = 0;
  static inline const RecordOps kOps = {kDescription<R>.schemaRecord, &tag, &Fields,
                                        kDescription<R>.hasOwn ? &kDescription<R>.own : nullptr,
                                        requires(R& r) { r.Documented(); } ? &Documented : nullptr,
                                        requires(R& r) { r.LinksOnly(); } ? &LinksOnly : nullptr};
};

template <Record R>
const RecordOps* RecordOpsOf() {
  if constexpr (CompiledRecord<R>) {
    return R::JSONOps();
  } else {
    return &RecordOpsHolder<R>::kOps;
  }
}

}  // namespace detail

// The typed form: calls f(const FieldDesc&, Member&) for every described
// field of `r` in declared order (Internal ones excepted).
template <Record R, class F>
void ForEachField(R& r, F&& f) {
  kDescription<R>.fields.Apply(
      [&](const auto&... fd) {
        auto one = [&](const auto& d) {
          if constexpr (!IsInternal<decltype(d)>) {
            if (!(d.flags & Internal)) f(d, r.*(d.member));
          }
        };
        (one(fd), ...);
      });
}

namespace detail {

// Whether a field of the list stands for a member of its own (a JSON_LINKS
// place is a view of a member listed elsewhere).
template <class D>
constexpr bool LaidOut() {
  if constexpr (requires { D::kLaidOut; }) {
    return D::kLaidOut;
  } else {
    return true;
  }
}

// Whether the field list names every member: the members it lists, laid out
// in declared order (a companion before its documented field, as
// SCHEMA_DOC declares them), fill the record exactly.
template <class R>
constexpr bool CoversLayout() {
  constexpr const auto& fields = kDescription<R>.fields;
  constexpr std::size_t n = std::remove_cvref_t<decltype(fields)>::kSize;
  std::array<std::size_t, n> size{}, align{};
  std::array<bool, n> comp{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((size[I] = LaidOut<std::remove_cvref_t<decltype(fields.template Get<I>())>>()
                    ? sizeof(typename std::remove_cvref_t<decltype(fields.template Get<I>())>::Member)
                    : 0,
      align[I] = LaidOut<std::remove_cvref_t<decltype(fields.template Get<I>())>>()
                     ? alignof(typename std::remove_cvref_t<decltype(fields.template Get<I>())>::Member)
                     : 1,
      comp[I] = fields.template Get<I>().companion),
     ...);
  }(std::make_index_sequence<n>{});
  std::size_t off = std::is_polymorphic_v<R> ? sizeof(void*) : 0;
  auto place = [&](std::size_t i) { off = (off + align[i] - 1) / align[i] * align[i] + size[i]; };
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && comp[i + 1]) {
      place(i + 1);
      place(i);
      ++i;
    } else {
      place(i);
    }
  }
  off = (off + alignof(R) - 1) / alignof(R) * alignof(R);
  return off == sizeof(R);
}

}  // namespace detail

// Compiles a record's writer, reader and field visitor once, in the file
// that defines the record's functions, instead of in every file that
// writes or reads it:
//
//   struct Fan {
//     ...
//     static constexpr auto JSONFields() { return json::Describe(...); }
//     JSON_RECORD(Fan);
//   };
//   // fan.cpp
//   JSON_RECORD_DEFINE(Fan)
//
// The definition also refuses to compile when the field list leaves out a
// member: working state is listed with JSON_INTERNAL.
#define JSON_RECORD(R)                                                                                      \
  static void JSONWriteFields(std::string& out, const R& r, int depth, bool& first, unsigned mode);       \
  static bool JSONReadKey(R& r, std::string_view key, const nlohmann::json& v, bool exact,                \
                          ::veltrane::json::detail::ReadContext& ctx);                                    \
  static bool JSONHasKey(std::string_view key, bool exact);                                              \
  static const ::veltrane::json::detail::RecordOps* JSONOps()

#define JSON_RECORD_DEFINE(R)                                                                               \
  static_assert(::veltrane::json::detail::CoversLayout<R>(),                                              \
                "a member of " #R " is missing from its field list (list working state with JSON_INTERNAL)"); \
  void R::JSONWriteFields(std::string& out, const R& r, int depth, bool& first, unsigned mode) {          \
    ::veltrane::json::detail::WriteFieldsOf(out, r, depth, first, mode);                                   \
  }                                                                                                        \
  bool R::JSONReadKey(R& r, std::string_view key, const nlohmann::json& v, bool exact,                    \
                      ::veltrane::json::detail::ReadContext& ctx) {                                        \
    return ::veltrane::json::detail::ReadKey(r, key, v, exact, ctx);                                       \
  }                                                                                                        \
  bool R::JSONHasKey(std::string_view key, bool exact) { return ::veltrane::json::detail::HasKey<R>(key, exact); } \
  const ::veltrane::json::detail::RecordOps* R::JSONOps() {                                                \
    return &::veltrane::json::detail::RecordOpsHolder<R>::kOps;                                            \
  }

}  // namespace veltrane::json
