/*
 * Turns the search description structs into the engine's JSON query by building small JSON values
 * and nesting them. SearchBody assembles the top level and hands the conditions to
 * boolQueryGenerator, which has boolClausePreparation list each occurrence kind. A nested
 * condition leads back from there into boolQueryGenerator, so the recursion goes as deep as the
 * description does. The functions keep no state between calls. SearchAfterText stands apart and
 * renders a sort value as text.
 */
#include "libs/es/query.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "libs/logx/log.h"
#include "platform/json/write.h"

namespace veltrane::es {

using Json = nlohmann::json;

namespace {

// {"match": {field: {"query": value}}} and the like. A value of a kind the
// query cannot take gives the empty query object.
Json FieldQuery(const char* kind, const char* inner, const Params& p, bool textOnly) {
  const Json& v = p.Value;
  bool ok = v.is_string() || (!textOnly && (v.is_boolean() || v.is_number()));
  if (!ok) return Json::object();
  // A "term" on field "a" with value 5 comes out as {"term": {"a": {"value": 5}}}.
  return Json{{kind, Json{{p.FieldName, Json{{inner, v}}}}}};
}

Json SourceIncludes(const std::vector<std::string>& fields) {
  Json src = Json::object();
  if (!fields.empty()) src["includes"] = fields;
  return src;
}

}  // namespace

Json nestedQueryGenerator(const NestedParams& n) {
  if (n.Path.empty()) return nullptr;
  Json inner;
  if (n.InnerHits) {
    // An object, even an empty one, marks inner hits as requested; null means they were not, and
    // the check before the return relies on that difference.
    inner = Json::object();
    if (n.InnerHits->Size != 0) inner["size"] = n.InnerHits->Size;
    if (!n.InnerHits->Source.empty()) inner["_source"] = SourceIncludes(n.InnerHits->Source);
  }
  Json out = Json::object();
  // BoolQ wins when both are set. With neither, the result is an empty object that carries no path
  // and no inner hits.
  if (n.Query && n.Query->BoolQ) {
    logx::Debug.Print("BoolSearchQuery");
    out["path"] = n.Path;
    out["query"] = boolQueryGenerator(*n.Query->BoolQ);
  } else if (n.Query && n.Query->NestedQ) {
    logx::Debug.Print("NestedParams");
    out["path"] = n.Path;
    Json sub = nestedQueryGenerator(*n.Query->NestedQ);
    out["query"] = Json{{"nested", sub.is_null() ? Json::object() : std::move(sub)}};
  } else {
    return out;
  }
  if (!inner.is_null()) out["inner_hits"] = std::move(inner);
  return out;
}

Json boolClausePreparation(const BoolClause& c) {
  Json list = Json::array();
  for (const Params& p : c.MatchQ) list.push_back(FieldQuery("match", "query", p, true));
  for (const Params& p : c.MatchPhraseQ) list.push_back(FieldQuery("match_phrase", "query", p, true));
  for (const Params& p : c.TermQ) list.push_back(FieldQuery("term", "value", p, false));
  const RangeParams& r = c.RangeQ;
  // A range needs a field name and at least one bound; otherwise it adds no entry.
  if (!r.FieldName.empty() && !(r.Gte.empty() && r.Gt.empty() && r.Lte.empty() && r.Lt.empty())) {
    Json bounds = Json::object();
    if (!r.Gte.empty()) bounds["gte"] = r.Gte;
    if (!r.Lt.empty()) bounds["lt"] = r.Lt;
    if (!r.Gt.empty()) bounds["gt"] = r.Gt;
    if (!r.Lte.empty()) bounds["lte"] = r.Lte;
    list.push_back(Json{{"range", Json{{r.FieldName, std::move(bounds)}}}});
  }
  if (!c.NestedQ.Path.empty()) list.push_back(Json{{"nested", nestedQueryGenerator(c.NestedQ)}});
  return list;
}

Json boolQueryGenerator(const BoolSearchQuery& q) {
  Json b = Json::object();
  auto add = [&](const char* name, const std::optional<BoolClause>& c) {
    if (!c) return;
    Json list = boolClausePreparation(*c);
    // A kind with no conditions is left out, so a query without any becomes {"bool": {}}, which
    // matches every document.
    if (!list.empty()) b[name] = std::move(list);
  };
  add("must", q.MustQ);
  add("must_not", q.MustNotQ);
  add("should", q.ShouldQ);
  add("filter", q.FilterQ);
  return Json{{"bool", std::move(b)}};
}

Json SearchBody(const SearchQuery& q) {
  Json body = Json::object();
  // Presence decides here, not the value: a Size of 0 is written, whereas InnerHits treats 0 as
  // unset.
  if (q.Size) body["size"] = *q.Size;
  if (q.From) body["from"] = *q.From;
  if (q.Sort && !q.Sort->empty()) {
    Json sort = Json::array();
    for (const SortParams& s : *q.Sort) {
      Json opts = Json{{"order", s.Order}};
      if (!s.Order.empty()) opts["format"] = s.Format;
      if (!s.NumericType.empty()) opts["numeric_type"] = s.NumericType;
      sort.push_back(Json{{s.FieldName, std::move(opts)}});
    }
    body["sort"] = std::move(sort);
  }
  if (q.Source) body["_source"] = SourceIncludes(*q.Source);
  if (q.BoolQ) body["query"] = boolQueryGenerator(*q.BoolQ);
  return body;
}

Error DynamicSearchQueryGenerator(const SearchQuery& q, Json& body, std::string& text) {
  body = SearchBody(q);
  text = veltrane::json::Marshal(body);
  logx::Debug.Printf("SearcQueryGeneratorFinal: Query String: %s", text);
  return {};
}

std::string SearchAfterText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_number()) return "";
  const double f = v.get<double>();
  char buf[64];
  // The shortest digits, in exponent form first to learn the exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  if (ec != std::errc()) return "";
  // Copied because the fixed form below overwrites buf.
  std::string sci(buf, end);
  int exp = 0;
  if (auto e = sci.find('e'); e != std::string::npos) exp = std::atoi(sci.c_str() + e + 1);
  // 1234567 has exponent 6 and stays "1.234567e+06"; 123456 has exponent 5 and goes on to become
  // "123456". Likewise 0.0001 is written out, while 0.00001 stays "1e-05".
  if (f != 0 && std::isfinite(f) && (exp < -4 || exp >= 6)) return sci;
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (fec != std::errc()) return sci;
  return std::string(buf, fend);
}

}  // namespace veltrane::es
