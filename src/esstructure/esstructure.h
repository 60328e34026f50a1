// The search answers the service reads back from the data stream: the
// system-query documents of discovery and the full inventories of devices.
// Keys are matched without regard to letter case; keys not named here are
// skipped, and a member missing from an answer stays empty.
//
//   esstructure::SystemQuery answer;
//   if (Error err = json::Unmarshal(body, answer)) ...;
//   if (answer.Hits) for (const auto& hit : answer.Hits->Hits) hit.Source.Members ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/device.h"
#include "informationStructure/informationstructure.h"
#include "platform/json/record.h"

namespace veltrane::es::esstructure {

// "total" of a hit list.
struct TotalHits {
  int64_t Value = 0;
  std::string Relation;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("value", &TotalHits::Value), json::Field("relation", &TotalHits::Relation));
  }
  JSON_RECORD(TotalHits);
};

// One /Query/ document of a system-query document.
struct Member {
  std::shared_ptr<device::Devices> Devices;
  std::shared_ptr<informationStructure::InformationStructure> InformationStructure;
  std::string Self;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("Devices", &Member::Devices, json::Optional),
                          json::Field("InformationStructure", &Member::InformationStructure, json::Optional),
                          json::Field("Self", &Member::Self, json::Optional));
  }
  JSON_RECORD(Member);
};

// The "_source" of a system-query document.
struct Source {
  std::string Timestamp;  // "@timestamp"
  std::string DocumentType;
  std::vector<Member> Members;
  std::string Self;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("@timestamp", &Source::Timestamp, json::Optional),
                          json::Field("DocumentType", &Source::DocumentType, json::Optional),
                          json::Field("Members", &Source::Members, json::Optional),
                          json::Field("Self", &Source::Self, json::Optional));
  }
  JSON_RECORD(Source);
};

struct Hit {
  std::string Index;  // "_index"
  std::string ID;     // "_id"
  std::optional<double> Score;
  esstructure::Source Source;
  std::vector<nlohmann::json> Sort;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("_index", &Hit::Index), json::Field("_id", &Hit::ID),
                          json::Field("_score", &Hit::Score), json::Field("_source", &Hit::Source),
                          json::Field("sort", &Hit::Sort, json::Optional));
  }
  JSON_RECORD(Hit);
};

struct SearchHits {
  TotalHits Total;
  std::optional<double> MaxScore;
  std::vector<Hit> Hits;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("total", &SearchHits::Total), json::Field("max_score", &SearchHits::MaxScore),
                          json::Field("hits", &SearchHits::Hits));
  }
  JSON_RECORD(SearchHits);
};

// A search answer over system-query documents. An error answer has no Hits.
struct SystemQuery {
  int64_t Took = 0;
  std::shared_ptr<SearchHits> Hits;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("took", &SystemQuery::Took), json::Field("hits", &SystemQuery::Hits));
  }
  JSON_RECORD(SystemQuery);
};

struct DeviceHit {
  std::string Index;
  std::string ID;
  std::optional<double> Score;
  device::DevicePtr Source;  // the device document
  std::vector<nlohmann::json> Sort;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("_index", &DeviceHit::Index), json::Field("_id", &DeviceHit::ID),
                          json::Field("_score", &DeviceHit::Score), json::Field("_source", &DeviceHit::Source),
                          json::Field("sort", &DeviceHit::Sort, json::Optional));
  }
  JSON_RECORD(DeviceHit);
};

struct DeviceHits {
  TotalHits Total;
  std::optional<double> MaxScore;
  std::vector<DeviceHit> Hits;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("total", &DeviceHits::Total), json::Field("max_score", &DeviceHits::MaxScore),
                          json::Field("hits", &DeviceHits::Hits));
  }
  JSON_RECORD(DeviceHits);
};

// A search answer over full-inventory documents ("varnex-full" and
// "redfish-full" alike).
struct FullDeviceData {
  int64_t Took = 0;
  std::shared_ptr<DeviceHits> Hits;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("took", &FullDeviceData::Took), json::Field("hits", &FullDeviceData::Hits));
  }
  JSON_RECORD(FullDeviceData);
};

}  // namespace veltrane::es::esstructure
