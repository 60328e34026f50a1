// The place-holders of device sub-resources whose packages do not serve them
// yet: a collection is its link and a list of members (free-form values),
// a single document its link. The device record holds one of these for each
// such sub-resource until its package is built with a record of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libs/schema/schema.h"
#include "platform/json/record.h"

namespace veltrane::component::base {

struct PendingCollection {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(Self, std::optional<std::string>);
  std::vector<json::Any> Members;

  // The links-only form: the members go, the link stays.
  void LinksOnly() { Members.clear(); }

  static constexpr auto JSONFields() {
    return json::Describe(JSON_EMBED(PendingCollection, Schema),
                          JSON_FIELD(PendingCollection, Self, json::Optional),
                          JSON_FIELD(PendingCollection, SelfSchema, json::Optional),
                          JSON_FIELD(PendingCollection, Members, json::Optional));
  }
};

struct PendingDocument {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(Self, std::optional<std::string>);

  // The links-only form: nothing but the link is held.
  void LinksOnly() {}

  static constexpr auto JSONFields() {
    return json::Describe(JSON_EMBED(PendingDocument, Schema), JSON_FIELD(PendingDocument, Self, json::Optional),
                          JSON_FIELD(PendingDocument, SelfSchema, json::Optional));
  }
};

}  // namespace veltrane::component::base
