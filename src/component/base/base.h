// The head every collection member starts with (Base) and the head every
// collection starts with (Bases), and the building of a collection for one
// request: unique member IDs, self links, default status, the collection's
// route, and the selection of the members the request asks for (by the ID
// in the path, by "ID" query values and by association query values).
//
//   static const httpx::Handler kFans = auth::Wrap(FansHandler, account::UserRoleIsAdmin);
//   auto bss = base::New(r, "Fans", sourceIDs, associations, kFans, true);
//   for (auto& b : bss->Selected) {
//     auto fan = std::make_shared<Fan>();
//     fan->Base = b;                       // embedded: the head of the member
//     Fill(*fan, source[b->SourceIndex]);  // the member's source entry
//   }
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/cim/records.h"
#include "libs/netx/httpx/route.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::component::base {

inline constexpr std::string_view kSelfDescription =
    "Self link to this object. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web Linking }";

// The head of every collection member. Member records embed it by
// reference ahead of their own fields.
struct Base {
  // Position of the member in the ID list the collection was built from
  // (the index into the caller's source list). Not published.
  int SourceIndex = 0;

  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(ID, std::optional<std::string>);
  std::shared_ptr<cim::IndicatorLed> IndicatorLED;
  SCHEMA_DOC(Name, std::optional<std::string>);
  std::shared_ptr<cim::PowerState> PowerState;
  std::shared_ptr<cim::Status> Status;
  SCHEMA_DOC(Reboot, std::optional<bool>);

  // Sets the status to state 0 "Unknown" with health 5 "OK" and no
  // indicator LED (the documentation comes from the description).
  void Initialize();
  // The record as indented JSON.
  std::string String() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(json::Own("Base instance.", "Base"), JSON_INTERNAL(Base, SourceIndex),
                          JSON_EMBED(Base, Schema), JSON_NEVER(Base, HTTPInformationSchema),
                          JSON_DOC(Base, Self, kSelfDescription, "Self", Optional),
                          JSON_DOC(Base, ID,
                                   "Identifier for this object. Model correspondence:{ DMTF | CIM v2.50 | "
                                   "LogicalElement.DeviceID }",
                                   "ID", Optional),
                          JSON_FIELD(Base, IndicatorLED, Optional),
                          JSON_DOC(Base, Name,
                                   "Name for this object. Model correspondence:{ DMTF | CIM v2.50 | "
                                   "LogicalElement.Name }",
                                   "Name", Optional),
                          JSON_FIELD(Base, PowerState, Optional), JSON_FIELD(Base, Status, Optional),
                          JSON_FIELD(Base, RebootSchema, Optional), JSON_FIELD(Base, Reboot, Optional));
  }
  JSON_RECORD(Base);
};

// Member ID -> association key -> values: what else a member can be
// selected by ("Type" of a sensor, "Adapter" of a port).
using Associations = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// The head of every collection. Collection records embed it by reference
// first and add their own fields (their Members list) after it.
struct Bases {
  // Working state of the collection, not published.
  Associations associations;
  std::vector<std::string> ids;  // all member IDs, unique, in source order
  std::optional<std::string> reqID;  // the member ID of the request path, when it selects
  std::vector<std::shared_ptr<Base>> Selected;  // the selected members, in source order
  std::string ParentURL;                        // the caller-facing URL in front of the relative URI
  std::string ParentURLPath;                    // the same as a path
  std::vector<std::string> QueryIds;            // values of the "ID" query parameter
  std::map<std::string, std::vector<std::string>> QueryMap;
  std::string RelativeURI;  // the collection's name in the path ("Fans")

  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);

  // The common step of every collection constructor, run for request `r`
  // once RelativeURI, ids and associations are set: makes the member heads
  // (position 0 left empty with skipItemZero), the self links and the route, and
  // returns the positions of the members the request does not select,
  // highest first, each once. The handler is the route's handler as it is
  // to be registered (already behind the authentication wrapper); an empty
  // one registers nothing. Members start "In service" with health
  // "Unknown" unless the caller gives them their status itself
  // (defaultStatus false: New initializes every member it keeps).
  std::vector<int> newCommon(const http::Request& r, bool skipItemZero, const netx::httpx::Handler& handler,
                             bool registerRoutes, bool defaultStatus = true);
  // SchemaAssociations of the own schema: "ID" and every association key,
  // in ascending byte order (when the own schema is present).
  void addSchemaAssociations();
  std::string String() const;

  // The documentation's associations (filled when it is published).
  void Documented();

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Bases instance.", "Bases.", "[]object"), JSON_INTERNAL(Bases, associations),
                          JSON_INTERNAL(Bases, ids), JSON_INTERNAL(Bases, reqID),
                          JSON_INTERNAL(Bases, Selected), JSON_INTERNAL(Bases, ParentURL),
                          JSON_INTERNAL(Bases, ParentURLPath), JSON_INTERNAL(Bases, QueryIds),
                          JSON_INTERNAL(Bases, QueryMap), JSON_INTERNAL(Bases, RelativeURI), JSON_EMBED(Bases, Schema),
                          JSON_NEVER(Bases, HTTPInformationSchema),
                          JSON_DOC(Bases, Self, kSelfDescription, "Self", json::Optional));
  }
  JSON_RECORD(Bases);
};

// Builds the collection `relativeURI` for request `r` from one source ID per
// source entry (each made an ID with MakeID, then made unique). The
// selected members keep their SourceIndex and get the default status of
// Initialize. `handler` is registered for the collection's route under its
// parent when registerRoutes is set.
std::shared_ptr<Bases> New(http::Request& r, std::string_view relativeURI, const std::vector<std::string>& ids,
                           Associations associations, const netx::httpx::Handler& handler, bool registerRoutes);

}  // namespace veltrane::component::base

JSON_FIELD_TYPE(std::shared_ptr<veltrane::component::base::Base>);
JSON_FIELD_TYPE(std::shared_ptr<veltrane::component::base::Bases>);
