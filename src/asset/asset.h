// The inventory of managed devices: one asset per device that discovery
// found, with what the device is (name, category, sub-type, the device
// document it was made from) and the account the service reaches it with.
//
//   asset::DoInit();                                  // start-up, once
//   auto assets = asset::NewAssets(r, false);         // a request's collection
//   assets->PublicOnly();                             // embedded in the device document
//
// The collection is built afresh from the search engine for every request
// (inventory.h); the Assets resource (RegisterRoutes) serves it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "component/base/base.h"
#include "component/base/call.h"
#include "component/base/named.h"
#include "global/settings.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::asset {

// What a password is shown as in every answer.
inline constexpr std::string_view kMaskedPassword = "*******";

using AssetSubTypeN = int64_t;
// Sub-type number -> name, IDs 0 ("Unknown") to 11 ("Port").
const std::map<int64_t, std::string>& assetTypeMap();

struct AssetSubType {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(ID, std::optional<AssetSubTypeN>);
  SCHEMA_DOC(Name, std::optional<std::string>);

  void Documented();  // the sub-type enumerations
  static constexpr auto JSONFields() {
    using R = AssetSubType;
    return json::Describe(json::Own("Asset SubType.", "Asset subtype.", "object", false), JSON_EMBED(R, Schema),
                          JSON_DOC_TYPED(R, ID, "int", "Asset subtype numeric value.", "ID",
                                         json::Optional | json::Writable),
                          JSON_DOC(R, Name, "Asset subtype description.", "Name", json::Optional));
  }
  JSON_RECORD(AssetSubType);
};

struct BasicAuthentication {
  std::optional<std::string> UserPassword;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(BasicAuthentication, UserPassword, json::Optional));
  }
  JSON_RECORD(BasicAuthentication);
};

// One credential of an asset; only the first account of an asset is used.
struct Account {
  std::shared_ptr<asset::BasicAuthentication> BasicAuthentication;
  std::optional<std::string> UserID;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(Account, BasicAuthentication, json::Optional),
                          JSON_FIELD(Account, UserID, json::Optional));
  }
  JSON_RECORD(Account);
};

// One managed device. Its own Name takes the place of the common one, and
// it carries no status.
struct Asset : component::base::TreeUsage {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(ID, std::optional<std::string>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  std::optional<std::vector<Account>> Accounts;
  SCHEMA_DOC(Description, std::optional<std::string>);
  SCHEMA_DOC(CreateDate, std::optional<std::string>);
  SCHEMA_DOC(LastModified, std::optional<std::string>);
  std::shared_ptr<global::SystemType> Type;
  std::shared_ptr<AssetSubType> SubType;
  // The device document the asset was made from (a JSON object), or null.
  SCHEMA_DOC(AssetInformation, nlohmann::json);

  std::string Usage(const std::string& tree) override;
  std::string String() const;
  void Documented();  // name and description lengths

  static constexpr auto JSONFields() {
    using R = Asset;
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("Asset instance. Model correspondence:{ DMTF | CIM | Asset }", "Asset"), JSON_EMBED(R, Schema),
        JSON_NEVER(R, HTTPInformationSchema), JSON_DOC(R, Self, component::base::kSelfDescription, "Self", Optional),
        JSON_DOC(R, ID,
                 "Identifier for this object. Model correspondence:{ DMTF | CIM v2.50 | LogicalElement.DeviceID }",
                 "ID", Optional),
        JSON_DOC(R, Name, "Name for this object. Model correspondence:{ DMTF | CIM | LogicalElement.Name }",
                 "Message", Optional | Writable),
        JSON_FIELD(R, Accounts, Optional),
        JSON_DOC(R, Description,
                 "Description for this object. Model correspondence:{ DMTF | CIM | ManagedElement.Description }",
                 "Description", Optional | Writable),
        JSON_DOC(R, CreateDate,
                 "The date and time the Asset was created. Model correspondence:{ DMTF | CIM | "
                 "ManagedSystemElement.InstallDate }",
                 "CreateDate", Optional),
        JSON_DOC(R, LastModified,
                 "The date and time the Asset was last modified. Model correspondence:{ DMTF | CIM | "
                 "LogicalElement.TimeOfLastStateChange }",
                 "LastModified", Optional),
        JSON_FIELD(R, Type, Optional), JSON_FIELD(R, SubType, Optional),
        JSON_DOC_TYPED(R, AssetInformation, "string",
                       "The asset information for the given Device Type and Component SubType", "AssetInformation",
                       Optional));
  }
  JSON_RECORD(Asset);
};
using AssetPtr = std::shared_ptr<Asset>;

// The part of a get-document answer the inventory reads.
struct AssetSearchRes {
  bool Found = false;
  std::shared_ptr<Asset> Source;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("found", &AssetSearchRes::Found),
                          json::Field("_source", &AssetSearchRes::Source, json::Optional));
  }
  JSON_RECORD(AssetSearchRes);
};

struct AssetKeys {
  static constexpr std::string_view kMap = "AssetMap";
  static constexpr json::RecordDoc kDoc = json::Own("Assets information.", "Assets information.", "[]object");
};

// The Assets collection: every asset by ID, the hidden ones (always
// empty), and the members (sorted by ID when written).
struct Assets : component::base::TreeUsage, component::base::NamedCollection<Asset, AssetKeys> {
  std::string Usage(const std::string& tree) override;
  // The form a device document embeds: both maps cleared, and every
  // member a copy whose passwords are masked.
  void PublicOnly();

  // The links-only form: the members go, the link stays.
  void LinksOnly() { Members.clear(); }

  static constexpr auto JSONFields() { return Describe<Assets>(); }
  JSON_RECORD(Assets);
};
using AssetsPtr = std::shared_ptr<Assets>;

// Builds the sub-type enumerations of the documentation; once, at start-up.
void DoInit();

// A sub-type: 0 to 11 from the table, any other number 0 "Unknown".
std::shared_ptr<AssetSubType> NewAssetSubType(AssetSubTypeN n);
// A new asset with only ID, Name, Description, Type, SubType and
// AssetInformation set.
AssetPtr NewAsset(const std::string& key, const std::string& name, const std::string& description,
                  global::SystemTypeN category, AssetSubTypeN subType, nlohmann::json information);

// A copy of the asset whose account passwords read "*******".
Asset Masked(const Asset& a);

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema();

// The Assets collection of request `r`, loaded afresh: the members the
// request selects, with their links. Only the load of a request an
// administrator signed in for writes the index's copies back. With
// registerRoutes the collection's route is registered under the request's
// parent.
AssetsPtr NewAssets(http::Request& r, bool registerRoutes);

// The collection's link alone, under the device document at `deviceURL`.
AssetsPtr NewAssetsLink(const std::string& deviceURL);

// Serves one request on the collection or a member that passed the gate.
void Handler(component::base::Call& c);

// The handler of the Assets route under the access server's device, behind
// the gate.
http::Handler RouteHandler();

}  // namespace veltrane::asset

JSON_FIELD_TYPE(std::shared_ptr<veltrane::asset::Assets>);
