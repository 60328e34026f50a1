// The search answers the asset inventory reads back: system-query documents
// with their device lists kept as generic JSON, the device lists of a nested
// query's inner hits, and the newest document of each bucket of a terms
// aggregation. Read like the records of esstructure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "informationStructure/informationstructure.h"
#include "esstructure/esstructure.h"
#include "platform/json/record.h"

namespace veltrane::es::esassetstructure {

using esstructure::TotalHits;

// One entry of Source.Members. Unlike esstructure::Member, which decodes Devices into
// device::Devices, this keeps the raw JSON, so a reader has to check its shape first.
struct Member {
  nlohmann::json Devices;  // the device collection, not decoded
  std::shared_ptr<informationStructure::InformationStructure> InformationStructure;
  std::string Self;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("Devices", &Member::Devices, json::Optional),
                          json::Field("InformationStructure", &Member::InformationStructure, json::Optional),
                          json::Field("Self", &Member::Self, json::Optional));
  }
  JSON_RECORD(Member);
};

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

// One device of an inner hit.
struct InnerInnerMember {
  // Only these two keys are read from the device object; a further one needs both a member and a
  // Field line.
  std::string Model;
  std::string ID;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("Model", &InnerInnerMember::Model, json::Optional),
                          json::Field("ID", &InnerInnerMember::ID, json::Optional));
  }
  JSON_RECORD(InnerInnerMember);
};

// Stands for the object level between "Devices" and its "Members" array, which the JSON path
// needs.
struct InnerDevice {
  std::vector<InnerInnerMember> Members;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("Members", &InnerDevice::Members, json::Optional));
  }
  JSON_RECORD(InnerDevice);
};

// In a nested inner hit, _source is the matching array entry and not the whole document, so
// Devices sits at its top level.
struct InnerSource {
  InnerDevice Devices;
  static constexpr auto JSONFields() { return json::Describe(json::Field("Devices", &InnerSource::Devices)); }
  JSON_RECORD(InnerSource);
};

struct InnerHit {
  std::string Index;
  std::string ID;
  // Elasticsearch writes null here when it sorts by a field without tracking scores; the optional
  // keeps that apart from a score of 0.
  std::optional<double> Score;
  InnerSource Source;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("_index", &InnerHit::Index), json::Field("_id", &InnerHit::ID),
                          json::Field("_score", &InnerHit::Score), json::Field("_source", &InnerHit::Source));
  }
  JSON_RECORD(InnerHit);
};

// Total counts the matches while Hits holds the ones returned, by default at most three, so
// Total.Value can be 12 with three entries.
struct InnerHitList {
  TotalHits Total;
  std::optional<double> MaxScore;
  std::vector<InnerHit> Hits;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("total", &InnerHitList::Total),
                          json::Field("max_score", &InnerHitList::MaxScore), json::Field("hits", &InnerHitList::Hits));
  }
  JSON_RECORD(InnerHitList);
};

// The inner hits of a nested query on "Members".
struct InnerMember {
  // The extra level behind the doubled name in a path: InnerHits.Members.Hits.Hits.
  InnerHitList Hits;
  static constexpr auto JSONFields() { return json::Describe(json::Field("hits", &InnerMember::Hits)); }
  JSON_RECORD(InnerMember);
};

struct InnerHits {
  // Elasticsearch names this key after the nested path unless the query sets another name; the two
  // have to agree for the list to be filled.
  InnerMember Members;
  static constexpr auto JSONFields() { return json::Describe(json::Field("Members", &InnerHits::Members)); }
  JSON_RECORD(InnerHits);
};

// Source holds the outer document, InnerHits the entries of its Members that matched. The model of
// a matched device is reached by InnerHits.Members.Hits.Hits[0].Source.Devices.Members[0].Model,
// once both lists are known not to be empty.
struct Hit {
  std::string Index;
  std::string ID;
  std::optional<double> Score;
  // Qualified because the member takes the type's name: within the struct, Source then means the
  // member. The next line is qualified for the same reason.
  esassetstructure::Source Source;
  esassetstructure::InnerHits InnerHits;
  // One value per sort key, kept as JSON because its type follows the field sorted by.
  std::vector<nlohmann::json> Sort;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("_index", &Hit::Index), json::Field("_id", &Hit::ID),
                          json::Field("_score", &Hit::Score), json::Field("_source", &Hit::Source),
                          json::Field("inner_hits", &Hit::InnerHits), json::Field("sort", &Hit::Sort, json::Optional));
  }
  JSON_RECORD(Hit);
};

struct SearchHits {
  // With Relation "gte" the value is a lower bound and not an exact count.
  TotalHits Total;
  std::optional<double> MaxScore;
  std::vector<Hit> Hits;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("total", &SearchHits::Total), json::Field("max_score", &SearchHits::MaxScore),
                          json::Field("hits", &SearchHits::Hits));
  }
  JSON_RECORD(SearchHits);
};

// A search answer whose hits carry the inner hits of "Members".
struct SystemQueryNested {
  int64_t Took = 0;
  // Null when the answer has no hits object, as with an error, so test it before use.
  std::shared_ptr<SearchHits> Hits;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("took", &SystemQueryNested::Took),
                          json::Field("hits", &SystemQueryNested::Hits));
  }
  JSON_RECORD(SystemQueryNested);
};

// A hit of the top-hits sub-aggregation.
struct BucketNestedHits {
  std::string Index;
  std::string ID;
  std::optional<double> Score;
  nlohmann::json Source;  // the document, not decoded
  std::vector<nlohmann::json> Sort;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("_index", &BucketNestedHits::Index), json::Field("_id", &BucketNestedHits::ID),
                          json::Field("_score", &BucketNestedHits::Score),
                          json::Field("_source", &BucketNestedHits::Source),
                          json::Field("sort", &BucketNestedHits::Sort, json::Optional));
  }
  JSON_RECORD(BucketNestedHits);
};

// Total covers the whole bucket while Hits holds the top documents asked for; max_score is not
// read.
struct BucketHits {
  TotalHits Total;
  std::vector<BucketNestedHits> Hits;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("total", &BucketHits::Total), json::Field("hits", &BucketHits::Hits));
  }
  JSON_RECORD(BucketHits);
};

struct BucketLatestHit {
  BucketHits Hits;
  static constexpr auto JSONFields() { return json::Describe(json::Field("hits", &BucketLatestHit::Hits)); }
  JSON_RECORD(BucketLatestHit);
};

struct AggrBucket {
  // Decoded as text, which fits a terms aggregation on a string field; a numeric field would give
  // a number here.
  std::string Key;
  int64_t DocCount = 0;
  BucketLatestHit Latest;  // the newest document of the bucket
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("key", &AggrBucket::Key), json::Field("doc_count", &AggrBucket::DocCount),
                          json::Field("latest", &AggrBucket::Latest));
  }
  JSON_RECORD(AggrBucket);
};

struct AggrLatestRecord {
  int64_t DocCountErrorUpperBound = 0;
  // Above 0 when terms were left out of Buckets: the documents of terms beyond the requested
  // bucket count are added up here.
  int64_t SumOtherDocCount = 0;
  std::vector<AggrBucket> Buckets;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("doc_count_error_upper_bound", &AggrLatestRecord::DocCountErrorUpperBound),
                          json::Field("sum_other_doc_count", &AggrLatestRecord::SumOtherDocCount),
                          json::Field("buckets", &AggrLatestRecord::Buckets));
  }
  JSON_RECORD(AggrLatestRecord);
};

struct Aggregation {
  // The JSON key is the name the query gives its aggregation, so both have to change together.
  AggrLatestRecord GetTheLatestRecordFromEachBucket;
  static constexpr auto JSONFields() {
    return json::Describe(
        json::Field("get_the_latest_record_from_each_bucket", &Aggregation::GetTheLatestRecordFromEachBucket));
  }
  JSON_RECORD(Aggregation);
};

// A search answer with the newest-document-per-term aggregation.
struct SystemQueryaggr {
  int64_t Took = 0;
  std::shared_ptr<SearchHits> Hits;
  // Held by value, so an answer without aggregations gives empty Buckets, whereas Hits is null
  // when missing.
  Aggregation Aggregations;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("took", &SystemQueryaggr::Took), json::Field("hits", &SystemQueryaggr::Hits),
                          json::Field("aggregations", &SystemQueryaggr::Aggregations));
  }
  JSON_RECORD(SystemQueryaggr);
};

}  // namespace veltrane::es::esassetstructure
