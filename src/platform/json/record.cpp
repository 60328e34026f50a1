/*
 * Turns records into JSON text, fills them from parsed JSON and shows their fields to a visitor,
 * all by walking the field table a RecordOps hands out. A table entry gives a member's offset and
 * flags, and its FieldOps know the member's type, so these loops are compiled once for every
 * record kind. Writing goes from WriteRecord to WriteRecordFields and through each field's
 * `write`, which comes back here for nested records. Reading goes from ReadText or a caller's own
 * value to ReadRecord and ReadRecordKey, with the path and the first error kept in a ReadContext.
 * Find and EraseFold apply the same case-blind key match to generic objects.
 */
#include "platform/json/record.h"

#include <nlohmann/json.hpp>

#include "platform/fmt/fmt.h"
#include "platform/json/find.h"
#include "platform/json/parse.h"

namespace veltrane::json::detail {

namespace {
// A value's kind for a message, and a number's value unless `kindOnly`.
std::string Describe(const nlohmann::json& v, bool kindOnly) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "list";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    // The number itself shows why it was refused: 3.5 for an integer field reads as "number 3.5".
    // Strings, lists and objects are named by kind in either mode, so their content stays out of
    // messages.
    case nlohmann::json::value_t::number_float: return kindOnly ? "number" : "number " + Marshal(v);
    default: return "value";
  }
}
}  // namespace

void ReadContext::Fail(const nlohmann::json& got, std::string_view want) {
  // Counted before the early return, because the reader of an optional compares this count before
  // and after reading to decide whether to drop the value it has just made. Errors after the first
  // must therefore still count.
  ++failures;
  if (first) return;
  std::string where;
  // Only record fields and links push onto the path. A wrong `Speed` in a list `Fans` is reported
  // as "Fans.Speed", without the element's index.
  for (auto p : path) {
    if (!where.empty()) where.push_back('.');
    where.append(p);
  }
  if (where.empty()) {
    first = fmt::Errorf("json: cannot read %s into a value of type %s", Describe(got, keepSecrets), want);
  } else {
    first = fmt::Errorf("json: cannot read %s into field %q of type %s", Describe(got, keepSecrets), where, want);
  }
}

// nlohmann's parser gives Unsigned for 5, Signed for -5, and Float for 5.0 or an integer too large
// for 64 bits. The integer reader refuses Float, so the last two are errors there.
ValueType TypeOf(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return ValueType::Null;
    case nlohmann::json::value_t::boolean: return ValueType::Bool;
    case nlohmann::json::value_t::number_integer: return ValueType::Signed;
    case nlohmann::json::value_t::number_unsigned: return ValueType::Unsigned;
    case nlohmann::json::value_t::number_float: return ValueType::Float;
    case nlohmann::json::value_t::string: return ValueType::String;
    case nlohmann::json::value_t::array: return ValueType::List;
    case nlohmann::json::value_t::object: return ValueType::Object;
    default: return ValueType::Other;
  }
}

// These getters expect the caller to have checked TypeOf first: nlohmann throws when a value of
// another kind is asked for.
bool BoolOf(const nlohmann::json& j) { return j.get<bool>(); }
int64_t SignedOf(const nlohmann::json& j) { return j.get<int64_t>(); }
uint64_t UnsignedOf(const nlohmann::json& j) { return j.get<uint64_t>(); }
// Integers are converted too, so one beyond 2^53 may be rounded.
double NumberOf(const nlohmann::json& j) { return j.get<double>(); }
// The reference points into `j` and lasts only as long as that value is alive and unchanged.
const std::string& StringOf(const nlohmann::json& j) { return j.get_ref<const std::string&>(); }
std::size_t SizeOf(const nlohmann::json& j) { return j.size(); }
// The index is not checked here; callers keep `i` below SizeOf(j).
const nlohmann::json& ElementOf(const nlohmann::json& j, std::size_t i) { return j[i]; }

void ForEachMember(const nlohmann::json& j, void (*each)(void* ctx, const std::string& key, const nlohmann::json& v),
                   void* ctx) {
  for (const auto& [k, e] : j.items()) each(ctx, k, e);
}

void Assign(nlohmann::json& to, const nlohmann::json& from) { to = from; }

Any AnyOf(const nlohmann::json& j) { return Any(j); }

Error ReadText(std::string_view text, void (*read)(const nlohmann::json&, void*, ReadContext&), void* v,
               bool keepSecrets) {
  nlohmann::json j;
  // However this is left, the value goes without taking memory (see
  // Dismantle): reading may be what ran out of it.
  DismantledOnExit<nlohmann::json> release{j};
  // On a parse error `read` is not called, so `v` keeps its old content. A reading error is
  // different: the fields that could be read have already been stored in `v`.
  if (Error err = Parse(text, j)) return err;
  ReadContext ctx;
  ctx.keepSecrets = keepSecrets;
  read(j, v, ctx);
  return ctx.first;
}

// Folds only A to Z, byte by byte. "Fans" equals "fANS", but '[' and '{' stay different although
// they are as far apart as 'A' and 'a', and bytes outside ASCII must match exactly.
bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace veltrane::json::detail

namespace veltrane::json {

// An exact key wins; otherwise the first match in the object's byte order does. With "ID" and "Id"
// present, looking for "id" gives "ID". The pointer refers into `obj`, and a key that holds null
// still gives a non-null pointer.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (detail::KeyEqualFold(it.key(), key)) return &*it;
  return nullptr;
}

// Removes every spelling of the key, where Find stops at one.
void EraseFold(nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end();) {
    if (detail::KeyEqualFold(it.key(), key)) {
      // Erasing invalidates `it`, so the loop goes on from the iterator that erase returns.
      it = obj.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace veltrane::json

namespace veltrane::json {

Any::Any(nlohmann::json v) {
  // A JSON null leaves the Any without a held object. Wrapped like other values it would make
  // IsNull false, and an Optional field would be written as null instead of being left out.
  if (!v.is_null()) *this = Of(std::move(v));
}

}  // namespace veltrane::json

namespace veltrane::json::detail {

// The common member types, compiled here once.
template <>
const FieldOps* FieldOpsOf<bool>() {
  // The tables are static, so these pointers can be kept in field tables for the whole run. A type
  // added to this list also needs its declaration in record.h, or other files would instantiate
  // the general template for it.
  return &FieldOpsHolder<bool>::kOps;
}
template <>
const FieldOps* FieldOpsOf<int>() {
  return &FieldOpsHolder<int>::kOps;
}
template <>
const FieldOps* FieldOpsOf<int64_t>() {
  return &FieldOpsHolder<int64_t>::kOps;
}
template <>
const FieldOps* FieldOpsOf<uint32_t>() {
  return &FieldOpsHolder<uint32_t>::kOps;
}
template <>
const FieldOps* FieldOpsOf<uint64_t>() {
  return &FieldOpsHolder<uint64_t>::kOps;
}
template <>
const FieldOps* FieldOpsOf<double>() {
  return &FieldOpsHolder<double>::kOps;
}
template <>
const FieldOps* FieldOpsOf<std::string>() {
  return &FieldOpsHolder<std::string>::kOps;
}
template <>
const FieldOps* FieldOpsOf<std::optional<bool>>() {
  return &FieldOpsHolder<std::optional<bool>>::kOps;
}
template <>
const FieldOps* FieldOpsOf<std::optional<int>>() {
  return &FieldOpsHolder<std::optional<int>>::kOps;
}
template <>
const FieldOps* FieldOpsOf<std::optional<int64_t>>() {
  return &FieldOpsHolder<std::optional<int64_t>>::kOps;
}
template <>
const FieldOps* FieldOpsOf<std::optional<double>>() {
  return &FieldOpsHolder<std::optional<double>>::kOps;
}
template <>
const FieldOps* FieldOpsOf<std::optional<std::string>>() {
  return &FieldOpsHolder<std::optional<std::string>>::kOps;
}
template <>
const FieldOps* FieldOpsOf<std::optional<uint64_t>>() {
  return &FieldOpsHolder<std::optional<uint64_t>>::kOps;
}
template <>
const FieldOps* FieldOpsOf<std::vector<std::string>>() {
  return &FieldOpsHolder<std::vector<std::string>>::kOps;
}
template <>
const FieldOps* FieldOpsOf<std::map<std::string, std::vector<std::string>>>() {
  return &FieldOpsHolder<std::map<std::string, std::vector<std::string>>>::kOps;
}
// The optional itself does not count as a list or table, so NullWhenEmpty has no effect on it: a
// present but empty map is written as {}.
template <>
const FieldOps* FieldOpsOf<std::optional<std::map<std::string, std::vector<std::string>>>>() {
  return &FieldOpsHolder<std::optional<std::map<std::string, std::vector<std::string>>>>::kOps;
}
template <>
const FieldOps* FieldOpsOf<nlohmann::json>() {
  return &FieldOpsHolder<nlohmann::json>::kOps;
}
template <>
const FieldOps* FieldOpsOf<Any>() {
  return &FieldOpsHolder<Any>::kOps;
}

namespace {
// The result is an untyped address; only the FieldOps of the same entry know the type to cast it
// to.
const void* At(const void* r, const FieldEntry& f) { return static_cast<const char*>(r) + f.offset; }
void* At(void* r, const FieldEntry& f) { return static_cast<char*>(r) + f.offset; }
// The place sits above the flag bits: place 1 is stored as 64 | 256 = 320, and 320 >> 8 gives 1
// back.
uint8_t PlaceOf(const FieldEntry& f) { return static_cast<uint8_t>(f.flags >> kLinkPlaceShift); }

// The links of one place, as Optional fields. Kept out of line: the field
// loop of every record stays as lean as without links.
[[gnu::noinline]] void WriteLinks(const Links& links, uint8_t place, std::string& out, int depth, bool& first,
                                  unsigned mode) {
  const bool indent = (mode & kIndent) != 0;
  for (const Link& l : links) {
    if (l.place != place || !l.doc || !l.ops) continue;
    // Left to `write`, a schema link in data mode would still show its key, with null as the
    // value.
    if (l.ops->schemaPointer && (mode & kData)) continue;
    if (!first) out.push_back(',');
    first = false;
    if (indent) AppendIndent(out, depth + 1);
    AppendKey(out, l.name, indent);
    // The operations take the address of the shared pointer, not of the document, since the reader
    // must be able to fill or reset it.
    l.ops->write(out, &l.doc, depth + 1, mode);
  }
}
}  // namespace

// `first` is shared with the caller and with embedded records, so commas come out right across
// them: once an embedded record has written a field, the next field of the outer record starts
// with a comma. Embedded fields also keep `depth`, as they belong to the same object.
void WriteRecordFields(const RecordOps& ops, std::string& out, const void* r, int depth, bool& first, unsigned mode) {
  const bool indent = (mode & kIndent) != 0;
  const FieldTable t = ops.fields();
  for (const FieldEntry* f = t.begin; f != t.begin + t.size; ++f) {
    // Must come before `ops` is used: a LinksAt entry has none.
    if (f->flags & (Never | Internal | LinksAt)) {
      if (f->flags & LinksAt) WriteLinks(*static_cast<const Links*>(At(r, *f)), PlaceOf(*f), out, depth, first, mode);
      continue;
    }
    const FieldOps& o = *f->ops;
    const void* m = At(r, *f);
    if (f->flags & Embedded) {
      if (!o.record) continue;
      if (o.pointer) {
        const void* target = o.target(m);
        if (target && !(o.schemaPointer && (mode & kData))) WriteRecordFields(*o.record(), out, target, depth, first, mode);
      } else {
        WriteRecordFields(*o.record(), out, m, depth, first, mode);
      }
      continue;
    }
    // Without Optional the key stays, and `write` puts null for the schema record.
    if (o.schemaPointer && (mode & kData) && (f->flags & Optional)) continue;
    if ((f->flags & Optional) && o.isEmpty(m)) continue;
    if (!first) out.push_back(',');
    first = false;
    if (indent) AppendIndent(out, depth + 1);
    AppendKey(out, f->key, indent);
    // Reached with an empty list or table only when the field is not Optional, so Optional takes
    // precedence over NullWhenEmpty.
    if (o.listOrTable && (f->flags & NullWhenEmpty) && o.isEmpty(m)) {
      out.append("null", 4);
      continue;
    }
    o.write(out, m, depth + 1, mode);
  }
}

void WriteRecord(const RecordOps& ops, std::string& out, const void* r, int depth, unsigned mode) {
  out.push_back('{');
  bool first = true;
  WriteRecordFields(ops, out, r, depth, first, mode);
  // Skipped when nothing was written, so an empty record is {} with indentation too.
  if (!first && (mode & kIndent)) AppendIndent(out, depth);
  out.push_back('}');
}

// Looks at the record kind alone, so it can answer for an embedded pointer that is still null,
// before anything is allocated.
bool RecordHasKey(const RecordOps& ops, std::string_view key, bool exact) {
  const FieldTable t = ops.fields();
  for (const FieldEntry* f = t.begin; f != t.begin + t.size; ++f) {
    // A record's links are known only by its instances.
    if (f->flags & (Never | Internal | LinksAt)) continue;
    if (f->flags & Embedded) {
      if (f->ops->record && RecordHasKey(*f->ops->record(), key, exact)) return true;
      continue;
    }
    if (exact ? f->key == key : KeyEqualFold(f->key, key)) return true;
  }
  return false;
}

// True means that a field took the key, even if its value was of the wrong type; that error is in
// `ctx`. The caller then does not try the key again.
bool ReadRecordKey(const RecordOps& ops, void* r, std::string_view key, const nlohmann::json& v, bool exact,
                   ReadContext& ctx) {
  const FieldTable t = ops.fields();
  // The record's own fields before those of its embedded records.
  for (const FieldEntry* f = t.begin; f != t.begin + t.size; ++f) {
    if (f->flags & (Never | Internal | Embedded)) continue;
    if (f->flags & LinksAt) [[unlikely]] {
      for (Link& l : *static_cast<Links*>(At(r, *f))) {
        if (l.place != PlaceOf(*f) || !l.ops) continue;
        if (exact ? l.name == key : KeyEqualFold(l.name, key)) {
          ctx.path.push_back(l.name);
          // May allocate the link's document, or reset it when the value is null.
          l.ops->read(v, &l.doc, ctx);
          ctx.path.pop_back();
          return true;
        }
      }
      continue;
    }
    if (exact ? f->key == key : KeyEqualFold(f->key, key)) {
      ctx.path.push_back(f->key);
      f->ops->read(v, At(r, *f), ctx);
      // Popped again so that an error in the next field is not reported beneath this one.
      ctx.path.pop_back();
      return true;
    }
  }
  for (const FieldEntry* f = t.begin; f != t.begin + t.size; ++f) {
    if (!(f->flags & Embedded) || (f->flags & (Never | Internal))) continue;
    const FieldOps& o = *f->ops;
    if (!o.record) continue;
    const RecordOps& inner = *o.record();
    if (o.pointer) {
      // A null pointer is filled only when one of its keys is present.
      if (!RecordHasKey(inner, key, exact)) continue;
      // `make` returns the existing record or allocates one, so later keys of the same embedded
      // record add to it.
      if (ReadRecordKey(inner, o.make(At(r, *f)), key, v, exact, ctx)) return true;
    } else if (ReadRecordKey(inner, At(r, *f), key, v, exact, ctx)) {
      return true;
    }
  }
  return false;
}

void ReadRecord(const RecordOps& ops, void* r, const nlohmann::json& j, ReadContext& ctx) {
  // Null leaves a record held directly as it is; pointers and optionals have handled null before
  // they get here.
  if (j.is_null()) return;
  if (!j.is_object()) {
    ctx.Fail(j, "object");
    return;
  }
  for (const auto& [k, e] : j.items()) {
    // The exact pass covers the embedded records as well before letter case is ignored. A key "id"
    // thus reaches an embedded field "id" even if the outer record has a field "ID".
    if (!ReadRecordKey(ops, r, k, e, true, ctx)) ReadRecordKey(ops, r, k, e, false, ctx);
  }
}

namespace {
// The links of the place `f` shows, as Optional fields.
[[gnu::noinline]] void VisitLinks(Links& links, const FieldEntry& f, void (*cb)(void* ctx, const FieldView&),
                                  void* ctx) {
  // Unlike the writer, this also reports links whose document is null. The callback must not add
  // or remove links of this record, as that would invalidate the loop.
  for (Link& l : links) {
    if (l.place != PlaceOf(f) || !l.ops) continue;
    cb(ctx, FieldView{l.name, Optional, ValueView(&l.doc, l.ops->value), f.doc, false});
  }
}
}  // namespace

void VisitRecordFields(const RecordOps& ops, void* obj, void (*cb)(void* ctx, const FieldView&), void* ctx) {
  const FieldTable t = ops.fields();
  for (const FieldEntry* f = t.begin; f != t.begin + t.size; ++f) {
    // Links are expanded here because their entry has no `ops` for the call below.
    if (f->flags & (Internal | LinksAt)) {
      if (f->flags & LinksAt) VisitLinks(*static_cast<Links*>(At(obj, *f)), *f, cb, ctx);
      continue;
    }
    // The view is a temporary that points at the live member, so changes made through it alter the
    // record itself.
    cb(ctx, FieldView{f->key, f->flags, ValueView(At(obj, *f), f->ops->value), f->doc, f->companion});
  }
}

}  // namespace veltrane::json::detail
