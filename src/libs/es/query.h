// The service's own description of a search, turned into a search body.
//
//   es::SearchQuery q;
//   q.Size = 1;
//   q.BoolQ.emplace().MustQ.emplace().MatchPhraseQ.push_back({"DocumentType", "system-query"});
//   q.BoolQ->MustQ->RangeQ = {.FieldName = "@timestamp", .Gte = "now-100m"};
//   nlohmann::json body = es::SearchBody(q);
//
// Every member is optional; what is absent or empty adds nothing to the body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error/error.h"

namespace veltrane::es {

struct SearchQuery;

// One condition: a field path ("Members.Devices.Members.ID",
// "DocumentType.keyword") and the value compared (a JSON scalar).
struct Params {
  std::string FieldName;
  nlohmann::json Value;
};

// A range on one field; an empty bound is none.
struct RangeParams {
  std::string FieldName;
  std::string Gte, Gt, Lte, Lt;
};

// Which members of a nested list come back with each hit.
struct InnerHitsParams {
  std::vector<std::string> Source;
  int64_t Size = 0;  // left at zero, the cluster's default applies
};

// A query on each member of a nested list ("Members", "Fans.Members").
struct NestedParams {
  std::string Path;
  std::shared_ptr<const SearchQuery> Query;  // its BoolQ, or else its NestedQ, applies
  std::optional<InnerHitsParams> InnerHits;
};

// One occurrence kind of a bool query.
struct BoolClause {
  std::vector<Params> MatchQ;        // full-text matches (text values)
  std::vector<Params> MatchPhraseQ;  // phrase matches (text values)
  std::vector<Params> TermQ;         // exact values: text, boolean, integer or float
  RangeParams RangeQ;
  NestedParams NestedQ;
};

struct BoolSearchQuery {
  std::optional<BoolClause> MustQ, MustNotQ, ShouldQ, FilterQ;
};

struct SortParams {
  std::string FieldName;
  std::string Order;        // "asc" or "desc"
  std::string Format;       // of date sort values: "strict_date_optional_time_nanos"
  std::string NumericType;  // "date_nanos"
};

struct SearchQuery {
  std::optional<BoolSearchQuery> BoolQ;
  std::shared_ptr<const NestedParams> NestedQ;  // read only inside a nested query
  std::optional<int64_t> Size;
  std::optional<int64_t> From;
  std::optional<std::vector<std::string>> Source;
  std::optional<std::vector<SortParams>> Sort;
};

// The search body of `q` ("size", "from", "sort", "_source", "query").
nlohmann::json SearchBody(const SearchQuery& q);
// The body and its JSON text (logged at debug level).
Error DynamicSearchQueryGenerator(const SearchQuery& q, nlohmann::json& body, std::string& text);

// The parts of the body, for callers that compose their own.
nlohmann::json boolQueryGenerator(const BoolSearchQuery& q);
nlohmann::json boolClausePreparation(const BoolClause& c);
// The nested query, or none (a null value) when the path is empty.
nlohmann::json nestedQueryGenerator(const NestedParams& n);

// A sort value as a search-after text: texts as they are; numbers in the
// shortest form that reads back the same, in exponent form ("1e+06") below
// 1e-4 and from 1e+06; anything else the empty text.
std::string SearchAfterText(const nlohmann::json& v);

}  // namespace veltrane::es
