/*
 * Builds asset records, hides their passwords and supplies the documentation and usage text of the
 * asset resources. DoInit turns the sub-type table into two lists, which AssetSubType::Documented
 * copies into a record's schemas, so documentation made before DoInit has empty lists. NewAsset
 * assembles a record and lets NewAssetSubType resolve the number. Assets::PublicOnly runs the
 * members through Masked before a collection is embedded elsewhere.
 */
#include "asset/asset.h"

#include <algorithm>

#include "component/base/members.h"
#include "global/devicetype.h"
#include "libs/goutil/goutil.h"
#include "component/base/call.h"
#include "libs/schema/usage.h"

namespace veltrane::asset {

JSON_RECORD_DEFINE(AssetSubType)
JSON_RECORD_DEFINE(BasicAuthentication)
JSON_RECORD_DEFINE(Account)
JSON_RECORD_DEFINE(Asset)
JSON_RECORD_DEFINE(AssetSearchRes)
JSON_RECORD_DEFINE(Assets)

namespace {

struct Enumerations {
  std::vector<schema::EnumValue> ids;
  std::vector<schema::EnumValue> names;
};
// Built on first use, one for the whole process. No lock guards it, so DoInit must finish before
// requests read the lists.
Enumerations& enums() {
  static Enumerations e;
  return e;
}

}  // namespace

const std::map<int64_t, std::string>& assetTypeMap() {
  static const std::map<int64_t, std::string> m = {
      {0, "Unknown"}, {1, "Enclosure"}, {2, "Controller"}, {3, "PowerSupply"}, {4, "Fan"},     {5, "CoolingDevice"},
      {6, "Expander"}, {7, "Connector"}, {8, "Media"},      {9, "Slot"},        {10, "Adapter"}, {11, "Port"}};
  return m;
}

void DoInit() {
  auto [ids, names] = goutil::EnumsFromMapIntString(assetTypeMap());
  Enumerations& e = enums();
  // assign replaces the old content, so a repeated call does not double the entries.
  e.ids.assign(ids.begin(), ids.end());
  e.names.assign(names.begin(), names.end());
}

void AssetSubType::Documented() {
  if (IDSchema) IDSchema->SchemaEnum = enums().ids;
  if (NameSchema) NameSchema->SchemaEnum = enums().names;
}

// These limits go into the schema alone; NewAsset does not check lengths.
void Asset::Documented() {
  if (NameSchema) {
    NameSchema->SchemaMinLength = 1;
    NameSchema->SchemaMaxLength = 64;
  }
  if (DescriptionSchema) DescriptionSchema->SchemaMaxLength = 256;
}

// The ID comes from the table entry found, not from `n`: 7 gives 7 "Connector", while 42 gives 0
// "Unknown" and the 42 is not kept.
std::shared_ptr<AssetSubType> NewAssetSubType(AssetSubTypeN n) {
  auto t = std::make_shared<AssetSubType>();
  auto it = assetTypeMap().find(n);
  if (it == assetTypeMap().end()) it = assetTypeMap().find(0);
  t->ID = it->first;
  t->Name = it->second;
  return t;
}

AssetPtr NewAsset(const std::string& key, const std::string& name, const std::string& description,
                  global::SystemTypeN category, AssetSubTypeN subType, nlohmann::json information) {
  auto a = std::make_shared<Asset>();
  a->ID = key;
  a->Name = name;
  a->Description = description;
  a->Type = global::NewSystemType(category);
  a->SubType = NewAssetSubType(subType);
  a->AssetInformation = std::move(information);
  return a;
}

Asset Masked(const Asset& a) {
  Asset c = a;
  if (c.Accounts) {
    for (Account& acct : *c.Accounts) {
      if (acct.BasicAuthentication && acct.BasicAuthentication->UserPassword) {
        // Copying the asset copies its account list, but each copied account still points to the
        // original's BasicAuthentication. It therefore gets a record of its own before the mask is
        // written; otherwise the original would lose its real password. Accounts without a
        // password are left alone, so no mask suggests one.
        acct.BasicAuthentication = std::make_shared<BasicAuthentication>(*acct.BasicAuthentication);
        acct.BasicAuthentication->UserPassword = std::string(kMaskedPassword);
      }
    }
  }
  return c;
}

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {400, 401, 403, 409, 429}, {}, {403, 405, 429}, {});
  return m;
}

std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {200, 400, 401, 403, 404, 412, 428, 429}, {});
  return m;
}

std::string Assets::Usage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "Assets/");
  return schema::RenderUsage(
      {.resource = "Assets Collection",
       .uri = "/Assets/",
       .purpose = "The purpose of the Assets Collection is to show 0 or more Assets entries in the Collection.",
       .examples = {schema::UsageGet(url)}});
}

std::string Asset::Usage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "Assets/192_0_2_20/");
  return schema::RenderUsage(
      {.resource = "Assets Instance",
       .uri = "/Assets/{ID}/ (ID = unique identifier for the Assets)",
       .purpose = "The purpose of the Assets resource is to provide the ability to manage existing user assets "
                  "supplied by this "
                  "Device which includes changing password and/or role.",
       .examples = {
           schema::UsageGet(url),
           schema::UsagePut(
               url,
               "{\"Accounts\":[{\"UserID\":\"root\",\"BasicAuthentication\":{\"UserPassword\":\"<password>\"}}]}")}});
}

std::string Asset::String() const { return component::base::CommonString(*this); }

// Each member pointer is swapped for a masked copy instead of masking the asset itself, so an
// asset also held elsewhere keeps its password. Null members stay null.
void Assets::PublicOnly() {
  NamedCollection::PublicOnly();
  for (AssetPtr& m : Members)
    if (m) m = std::make_shared<Asset>(Masked(*m));
}

}  // namespace veltrane::asset

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::asset::Assets>)
