// The two passes over a resource document: reducing it in place to its data
// (before every GET answer) or to its documentation (the OPTIONS schema
// forms). Both run off the record descriptions of platform/json: schema
// records are told from data by kind, never by name.
//
//   schema::DataOrSchema(fan, true);   // GET: data only
//   schema::Only(fan);                 // OPTIONS: documentation only
//
// A document is built for one request and never reused after a pass.
#pragma once

#include <memory>

#include "libs/schema/schema.h"
#include "platform/json/record.h"

namespace veltrane::schema {

// data true: removes every schema record reachable through references and
// lists (embedded schemas, companions, the per-method documentation) and
// keeps the data. data false: keeps the schema records and clears the data
// (plain values, tables, lists without schema records, records held
// directly). Internal fields are left alone.
void DataOrSchema(json::RecordView obj, bool data);

// The schema-only form that OPTIONS serves: DataOrSchema(obj, false), then
// every record reached by reference keeps only its own schema, whose
// SchemaProperties hold the documentation of its fields under the field
// names with "Schema" removed (IDSchema under "ID", a Status record under
// "Status", a list of records as the list of their documentation).
void Only(json::RecordView obj);

// Fills in the documentation of a document built with data only: the
// embedded schema of every record whose description documents it, and the
// companion XSchema of every documented field X, from the descriptions
// (a companion already set stays as it is); then each record's
// Documented() adds what depends on the instance (enumerations, limits). Reaches records through references, lists and
// embedded records; the per-method documentation is left as it is.
void Fill(json::RecordView obj);

template <json::Record R>
void Fill(R& obj) {
  Fill(json::RecordView(obj));
}

template <json::Record R>
void DataOrSchema(R& obj, bool data) {
  DataOrSchema(json::RecordView(obj), data);
}
template <json::Record R>
void DataOrSchema(const std::shared_ptr<R>& obj, bool data) {
  if (obj) DataOrSchema(json::RecordView(*obj), data);
}
template <json::Record R>
void Only(R& obj) {
  Only(json::RecordView(obj));
}

}  // namespace veltrane::schema
