#include "libs/schema/passes.h"

#include <exception>
#include <map>
#include <string>

#include "libs/logx/log.h"
#include "libs/schema/byvalue.h"

namespace veltrane::schema {

namespace {

using json::FieldView;
using json::Kind;
using json::RecordView;
using json::ValueView;
using PropertyMap = std::map<std::string, json::Any>;

// A failure while visiting one value abandons that value only; the walk goes
// on with the next field or element.
template <class F>
bool Guarded(const char* pass, std::string_view where, F&& visit) {
  bool found = false;
  try {
    visit(found);
  } catch (const std::exception& e) {
    logx::Error.Printf("Panic in %s, called with obj:%+v", pass, where);
    logx::Error.Printf("Panic in %s: %s\nStack:%s ", pass, e.what(), "");
  }
  return found;
}

// ---------------------------------------------------------------------------
// Data pass

// `byValue`: the field is DocumentedByValue (its records held by value are
// documented like records held by reference).
bool DataValue(const ValueView& v, std::string_view key, bool embedded, bool data, bool byValue = false);

bool DataRecord(const RecordView& r, bool data) {
  bool found = false;
  r.ForEachField([&](const FieldView& f) {
    found = DataValue(f.value, f.key, f.flags & json::Embedded, data, f.flags & schema::DocumentedByValue) || found;
  });
  return found;
}

bool DataValue(const ValueView& v, std::string_view key, bool embedded, bool data, bool byValue) {
  return Guarded("dataOrSchema", key, [&](bool& found) {
    switch (v.kind()) {
      case Kind::Reference:
        if (!v.IsNull()) {
          RecordView r = v.Target();
          if (r.IsSchemaRecord()) {
            if (data) v.Clear();
            found = true;
          } else {
            found = DataRecord(r, data);
          }
          return;
        }
        break;
      case Kind::List: {
        std::size_t n = v.Size();
        for (std::size_t i = 0; i < n; ++i) found = DataValue(v.Element(i), key, false, data, byValue) || found;
        if (!data && !found) v.Clear();
        return;
      }
      case Kind::Record:
        // An embedded record held by value is part of the record that
        // embeds it; any other record held by value is a plain value
        // unless its field documents it.
        if (embedded || byValue) {
          found = DataRecord(v.Target(), data);
          if (!embedded && !data && !found) v.Clear();
          return;
        }
        break;
      default:
        // An optional list or record of a DocumentedByValue field.
        if (byValue) {
          if (ValueView in = v.Inner(); in.Valid()) {
            found = DataValue(in, key, false, data, true);
            if (!data && !found) v.Clear();
            return;
          }
        }
        break;
    }
    // Absent references, plain values, tables and free-form values.
    if (!data) v.Clear();
  });
}

// ---------------------------------------------------------------------------
// Restructuring pass

// The Schema that documents record `r`: its own when it is one, else the one
// it embeds, directly or through an embedded record (Base, Bases).
Schema* OwnSchema(const RecordView& r) {
  if (Schema* s = r.As<Schema>()) return s;
  Schema* found = nullptr;
  r.ForEachField([&](const FieldView& f) {
    if (found || !(f.flags & json::Embedded)) return;
    if (f.value.kind() != Kind::Reference && f.value.kind() != Kind::Record) return;
    if (f.value.kind() == Kind::Reference && f.value.IsNull()) return;
    found = OwnSchema(f.value.Target());
  });
  return found;
}

// The field name under which a value's documentation is filed: every
// "Schema" removed (IDSchema -> ID).
std::string PropertyName(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  constexpr std::string_view kWord = "Schema";
  std::size_t i = 0;
  while (i < key.size()) {
    if (key.substr(i, kWord.size()) == kWord) {
      i += kWord.size();
    } else {
      out.push_back(key[i++]);
    }
  }
  return out;
}

bool Restructure(const ValueView& v, PropertyMap* t, const std::string_view* key, bool inSchema, bool embedded,
                 bool byValue = false);

// Files the fields of record `r` into `into`.
bool RestructureFields(const RecordView& r, PropertyMap* into) {
  bool found = false;
  bool inSchema = r.IsSchemaRecord();
  r.ForEachField([&](const FieldView& f) {
    if (f.flags & json::Never) return;
    found = Restructure(f.value, into, &f.key, inSchema, f.flags & json::Embedded,
                        f.flags & schema::DocumentedByValue) ||
            found;
  });
  return found;
}

// Files record `r` (not embedded) held by `v` under `key`.
bool RestructureRecord(const ValueView& v, const RecordView& r, PropertyMap* t, const std::string_view* key) {
  PropertyMap own;
  bool found = RestructureFields(r, &own);
  if (Schema* s = OwnSchema(r)) s->SchemaProperties = std::move(own);
  if (key && t) t->insert_or_assign(PropertyName(*key), v.Take());
  return found;
}

// Files value `v` (named `key`, or unnamed when key is null) into table `t`.
// `inSchema`: v lies inside a schema record; `embedded`: v is an embedded
// field whose fields belong to the containing record.
bool Restructure(const ValueView& v, PropertyMap* t, const std::string_view* key, bool inSchema, bool embedded,
                 bool byValue) {
  return Guarded("schemaOnly", key ? *key : std::string_view(), [&](bool& found) {
    switch (v.kind()) {
      case Kind::Reference: {
        if (v.IsNull()) return;
        RecordView r = v.Target();
        // The containing record's own schema stays where it is.
        if (key && *key == "Schema" && r.As<Schema>()) {
          found = true;
          return;
        }
        if (embedded) {
          found = RestructureFields(r, t);
          return;
        }
        PropertyMap own;
        found = RestructureFields(r, &own);
        if (Schema* s = OwnSchema(r)) s->SchemaProperties = std::move(own);
        if (key && t) t->insert_or_assign(PropertyName(*key), v.Take());
        return;
      }
      case Kind::Record:
        if (embedded) {
          found = RestructureFields(v.Target(), t);
        } else if (byValue) {
          found = RestructureRecord(v, v.Target(), t, key);
        }
        return;
      case Kind::List: {
        std::size_t n = v.Size();
        for (std::size_t i = 0; i < n; ++i)
          found = Restructure(v.Element(i), t, nullptr, inSchema, false, byValue) || found;
        if (!inSchema && found && n > 0 && key && t) t->insert_or_assign(PropertyName(*key), v.Take());
        return;
      }
      default:
        // An optional list or record of a DocumentedByValue field.
        if (byValue) {
          if (ValueView in = v.Inner(); in.Valid()) found = Restructure(in, t, key, inSchema, false, true);
        }
        return;
    }
  });
}

// ---------------------------------------------------------------------------
// Documentation pass

void FillValue(const ValueView& v, bool embedded);

// The embedded "Schema" of record `r`, directly or through an embedded head
// (Base, Bases), or null.
SchemaPtr* EmbeddedSchemaSlot(const RecordView& r) {
  SchemaPtr* slot = nullptr;
  r.ForEachField([&](const FieldView& f) {
    if (slot || !(f.flags & json::Embedded) || (f.flags & json::Never)) return;
    if (f.key == "Schema") {
      slot = f.value.As<SchemaPtr>();
      return;
    }
    if (f.value.kind() == Kind::Record || (f.value.kind() == Kind::Reference && !f.value.IsNull()))
      slot = EmbeddedSchemaSlot(f.value.Target());
  });
  return slot;
}

void FillRecord(const RecordView& r) {
  if (r.IsSchemaRecord()) return;
  const json::FieldDoc* pending = nullptr;
  bool pendingWritable = false;
  r.ForEachField([&](const FieldView& f) {
    if (f.companion) {
      if (pending) {
        if (auto* p = f.value.As<SchemaPtr>(); p && !*p)
          *p = NewSchema(pending->description, !pendingWritable, pending->title, pending->type);
      }
      pending = nullptr;
      return;
    }
    pending = f.doc && f.doc->documented ? f.doc : nullptr;
    pendingWritable = (f.flags & json::Writable) != 0;
    if (f.flags & json::Never) return;
    if (f.key == "Schema" && (f.flags & json::Embedded)) {
      if (const json::RecordDoc* own = r.Own()) {
        if (auto* p = f.value.As<SchemaPtr>(); p && !*p)
          *p = NewSchema(own->description, own->readOnly, own->title, own->type);
      }
      return;
    }
    // A record that documents itself and embeds a head (a member embedding
    // Base, a collection embedding Bases): the head's schema is the
    // record's own, not the head's.
    if ((f.flags & json::Embedded) && r.Own() &&
        (f.value.kind() == Kind::Record || (f.value.kind() == Kind::Reference && !f.value.IsNull()))) {
      if (SchemaPtr* p = EmbeddedSchemaSlot(f.value.Target()); p && !*p) {
        const json::RecordDoc* own = r.Own();
        *p = NewSchema(own->description, own->readOnly, own->title, own->type);
      }
    }
    FillValue(f.value, f.flags & json::Embedded);
  });
  r.Documented();
}

void FillValue(const ValueView& v, bool embedded) {
  switch (v.kind()) {
    case Kind::Reference:
      if (!v.IsNull()) FillRecord(v.Target());
      return;
    case Kind::Record:
      FillRecord(v.Target());
      return;
    case Kind::List: {
      std::size_t n = v.Size();
      for (std::size_t i = 0; i < n; ++i) FillValue(v.Element(i), false);
      return;
    }
    default:
      // An optional record or list.
      if (ValueView in = v.Inner(); in.Valid()) FillValue(in, false);
      return;
  }
}

}  // namespace

void Fill(RecordView obj) {
  if (obj.Valid()) FillRecord(obj);
}

void DataOrSchema(RecordView obj, bool data) {
  if (!obj.Valid()) return;
  DataRecord(obj, data);
}

void Only(RecordView obj) {
  if (!obj.Valid()) return;
  DataRecord(obj, false);
  PropertyMap own;
  RestructureFields(obj, &own);
  if (Schema* s = OwnSchema(obj)) s->SchemaProperties = std::move(own);
}

}  // namespace veltrane::schema
