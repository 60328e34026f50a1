// Per-method documentation of a resource: the response codes each HTTP
// method can give and the properties it requires. From the codes come the
// methods a resource allows (the Allow header, the 405 answer) and the
// per-method paragraphs of the OPTIONS usage text.
//
//   fan.HTTPInformationSchema = schema::NewHTTPInformationSchema(
//       {403, 405, 429}, {},            // DELETE
//       {200, 304, 403, 429}, {},       // GET
//       {200, 403, 429}, {},            // HEAD
//       {200, 403, 429}, {},            // OPTIONS
//       {403, 405, 429}, {},            // POST
//       {403, 405, 429}, {});           // PUT
//   fan.HTTPInformationSchema->AllowedMethods();   // GET, HEAD, OPTIONS
//   fan.HTTPInformationSchema->MethodsAndResponseCodes("Fans", "Fan", "instance");
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/schema/schema.h"
#include "platform/json/record.h"

namespace veltrane::schema {

// The documentation of one HTTP method of one resource.
struct HTTPMethodSpecificSchema {
  SchemaPtr Schema;                    // embedded
  SchemaPtr ResponseCodesSchema;       // SchemaEnum: the response codes, in the order given
  SchemaPtr RequiredPropertiesSchema;  // SchemaEnum: the property names a request must carry

  // True when the response codes hold one from 200 to 226.
  bool MethodAllowed() const;

  static constexpr auto JSONFields() {
    return json::DescribeSchema(JSON_EMBED(HTTPMethodSpecificSchema, Schema),
                                JSON_FIELD(HTTPMethodSpecificSchema, ResponseCodesSchema, json::Optional),
                                JSON_FIELD(HTTPMethodSpecificSchema, RequiredPropertiesSchema, json::Optional));
  }
  JSON_RECORD(HTTPMethodSpecificSchema);
};

// The per-method documentation of one resource. Every resource keeps one in
// a field that is never serialised (JSON_NEVER).
struct HTTPInformationSchema {
  SchemaPtr Schema;  // embedded
  std::shared_ptr<HTTPMethodSpecificSchema> DeleteSchema;
  std::shared_ptr<HTTPMethodSpecificSchema> GetSchema;
  std::shared_ptr<HTTPMethodSpecificSchema> HeadSchema;
  std::shared_ptr<HTTPMethodSpecificSchema> OptionsSchema;
  std::shared_ptr<HTTPMethodSpecificSchema> PutSchema;
  std::shared_ptr<HTTPMethodSpecificSchema> PostSchema;

  // The allowed methods in the order GET, POST, PUT, DELETE, HEAD, OPTIONS.
  // An absent method record allows nothing.
  std::vector<std::string> AllowedMethods() const;

  // The per-method usage text. whatType "instance" documents a member of the
  // collection `collection` whose kind is `instance`, "collection" the
  // collection itself, anything else a single resource named `instance`.
  // With instance exactly "Query" the general API information follows.
  std::string MethodsAndResponseCodes(std::string_view collection, std::string_view instance,
                                      std::string_view whatType) const;

  // Method name to its response codes as decimal texts, in the documented
  // order. An absent method record gives an empty list.
  std::map<std::string, std::vector<std::string>> ResponseCodesAsString() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::DescribeSchema(
        JSON_EMBED(HTTPInformationSchema, Schema), JSON_FIELD(HTTPInformationSchema, DeleteSchema, Optional),
        JSON_FIELD(HTTPInformationSchema, GetSchema, Optional), JSON_FIELD(HTTPInformationSchema, HeadSchema, Optional),
        JSON_FIELD(HTTPInformationSchema, OptionsSchema, Optional),
        JSON_FIELD(HTTPInformationSchema, PutSchema, Optional), JSON_FIELD(HTTPInformationSchema, PostSchema, Optional));
  }
  JSON_RECORD(HTTPInformationSchema);
};

using Codes = std::vector<int64_t>;
using Properties = std::vector<std::string>;

// Six pairs of response codes and required properties, one per method in the
// order DELETE, GET, HEAD, OPTIONS, POST, PUT. A method with neither gets no
// record. The same arguments give the same shared record, made once: it is
// read only, never changed.
std::shared_ptr<HTTPInformationSchema> NewHTTPInformationSchema(
    const Codes& delRc, const Properties& delReq, const Codes& getRc, const Properties& getReq, const Codes& headRc,
    const Properties& headReq, const Codes& optionsRc, const Properties& optionsReq, const Codes& postRc,
    const Properties& postReq, const Codes& putRc, const Properties& putReq);

// The introduction to the API that the /Query/ usage text ends with.
extern const std::string_view GeneralAPIInformation;

// Appends the usage paragraph of `method` in the form chosen by whatType.
void AppendMethodParagraph(std::string& out, std::string_view method, std::string_view whatType,
                           std::string_view collection, std::string_view instance);

}  // namespace veltrane::schema

JSON_FIELD_TYPE(std::shared_ptr<veltrane::schema::HTTPInformationSchema>);
