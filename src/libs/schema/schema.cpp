/*
 * Builds the documentation records that resources carry: NewSchema checks the type name against a
 * fixed list and returns a filled Schema, or a bare "object" one when the name is not listed.
 */
#include "libs/schema/schema.h"

#include <array>

#include "libs/logx/log.h"

namespace veltrane::schema {

JSON_RECORD_DEFINE(Schema)

namespace {
constexpr std::array<std::string_view, 11> kTypes = {
    "int", "[]int", "bool", "[]bool", "object", "string", "float64", "[]object", "[]string", "[]float64",
    "map[string][]string",
};
}  // namespace

SchemaPtr NewSchema(std::string_view description, bool readOnly, std::string_view title,
                    std::string_view schemaType) {
  auto s = std::make_shared<Schema>();
  for (auto t : kTypes) {
    if (t == schemaType) {
      s->SchemaDescription.emplace(description);
      s->SchemaReadOnly = readOnly;
      s->SchemaTitle.emplace(title);
      s->SchemaType.emplace(schemaType);
      return s;
    }
  }
  logx::Error.Printf("NewSchema received invalid schemaType:%s", schemaType);
  // The result is non-null on this path too, so callers can use it unchecked.
  s->SchemaType = "object";
  return s;
}

}  // namespace veltrane::schema

JSON_FIELD_TYPE_DEFINE(veltrane::schema::SchemaPtr)
