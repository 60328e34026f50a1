// The documentation record every resource carries beside its data: each
// resource record embeds one Schema describing itself, and each plain data
// field X has a companion XSchema right after it. The texts live in the
// record's field list only; the companions are made from it when a form
// that publishes documentation is written (OPTIONS, /Query/DataAndSchema),
// never for a data GET.
//
//   struct Fan {
//     schema::SchemaPtr Schema;              // embedded
//     SCHEMA_DOC(ID, std::string);           // std::string ID; SchemaPtr IDSchema
//     SCHEMA_DOC(Speed, int64_t) = 0;        // a default applies to the data field
//     static constexpr auto JSONFields() {
//       return json::Describe(json::Own("Fan instance.", "Fan"), JSON_EMBED(Fan, Schema),
//                             JSON_DOC(Fan, ID, "Identifier for this object.", "ID"),
//                             JSON_DOC(Fan, Speed, "Fan speed in RPM.", "Speed", json::Writable));
//     }
//     // Optional: what the documentation shows that depends on the instance.
//     void Documented() { SpeedSchema->SchemaMaximum = 20000; }
//   };
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/record.h"

namespace veltrane::http {
class Request;
}  // namespace veltrane::http

namespace veltrane::schema {

// One enumeration value: a number or a text.
using EnumValue = std::variant<int64_t, std::string>;

struct Schema {
  std::vector<std::string> SchemaAssociations;
  std::optional<std::string> SchemaContentEncoding;
  std::optional<std::string> SchemaContentMediaType;
  std::optional<std::string> SchemaDescription;
  std::vector<EnumValue> SchemaEnum;
  std::optional<int64_t> SchemaMaximum;
  std::optional<int64_t> SchemaMaxItems;
  std::optional<int64_t> SchemaMaxLength;
  std::optional<int64_t> SchemaMinimum;
  std::optional<int64_t> SchemaMinItems;
  std::optional<int64_t> SchemaMinLength;
  std::optional<std::string> SchemaPattern;
  std::optional<bool> SchemaReadOnly;
  std::optional<bool> SchemaRequired;
  std::optional<std::string> SchemaTitle;
  std::optional<std::string> SchemaType;
  std::optional<bool> SchemaWriteOnly;
  // Filled on schema-only documents: the documentation of the fields of the
  // documented record, by field name.
  std::map<std::string, json::Any> SchemaProperties;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::DescribeSchema(
        JSON_FIELD(Schema, SchemaAssociations, Optional), JSON_FIELD(Schema, SchemaContentEncoding, Optional),
        JSON_FIELD(Schema, SchemaContentMediaType, Optional), JSON_FIELD(Schema, SchemaDescription, Optional),
        JSON_FIELD(Schema, SchemaEnum, Optional), JSON_FIELD(Schema, SchemaMaximum, Optional),
        JSON_FIELD(Schema, SchemaMaxItems, Optional), JSON_FIELD(Schema, SchemaMaxLength, Optional),
        JSON_FIELD(Schema, SchemaMinimum, Optional), JSON_FIELD(Schema, SchemaMinItems, Optional),
        JSON_FIELD(Schema, SchemaMinLength, Optional), JSON_FIELD(Schema, SchemaPattern, Optional),
        JSON_FIELD(Schema, SchemaReadOnly, Optional), JSON_FIELD(Schema, SchemaRequired, Optional),
        JSON_FIELD(Schema, SchemaTitle, Optional), JSON_FIELD(Schema, SchemaType, Optional),
        JSON_FIELD(Schema, SchemaWriteOnly, Optional), JSON_FIELD(Schema, SchemaProperties, Optional));
  }
  JSON_RECORD(Schema);
};

using SchemaPtr = std::shared_ptr<Schema>;

// Declares the companion XSchema and the data field X (in that order, so that
// a default written after the macro applies to X).
#define SCHEMA_DOC(X, ...)                 \
  ::veltrane::schema::SchemaPtr X##Schema; \
  __VA_ARGS__ X

// A new schema. schemaType must be one of "int", "[]int", "bool", "[]bool",
// "object", "string", "float64", "[]object", "[]string", "[]float64",
// "map[string][]string"; any other name is logged as an error and gives a
// schema of type "object" with nothing else set.
SchemaPtr NewSchema(std::string_view description, bool readOnly, std::string_view title,
                    std::string_view schemaType);

// Implemented by every resource and collection record: the usage text that
// OPTIONS answers with "Documentation: Info".
class OptionsDocumentation {
 public:
  virtual ~OptionsDocumentation() = default;
  virtual std::string Info() = 0;
  // The usage text for the request it answers: a record whose text names
  // the tree the request is answered under overrides this one.
  virtual std::string InfoFor(const http::Request&) { return Info(); }
};

}  // namespace veltrane::schema

// Every documented field's companion: compiled once, in schema.cpp.
JSON_FIELD_TYPE(veltrane::schema::SchemaPtr);
