// A resource document for one answer, seen without its type: the forms
// every resource answers in. The method dispatcher works only with this, so
// a resource hands over its record and never writes JSON itself.
//
//   auto fan = std::make_shared<Fan>(...);
//   schema::Document doc(fan);
//   doc.Data();                       // GET / HEAD body and the ETag basis
//   doc.DataAndSchema();              // data with its documentation
//   doc.Options(r, usageText);        // the OPTIONS body the request asks for
//
// A Document shares the record; it is made for one request.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "libs/schema/schema.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::schema {

class Document {
 public:
  Document() = default;  // no document
  template <json::Record R>
  Document(std::shared_ptr<R> doc)  // NOLINT: implicit, a record is a document
      : obj_(doc), ops_(&OpsFor<R>::kOps) {}

  bool Absent() const { return obj_ == nullptr; }
  // Compact JSON of the data only (GET and HEAD answers, entity tags).
  std::string Data() const;
  // Compact JSON of the data with every documentation companion.
  std::string DataAndSchema() const;
  // The OPTIONS answer body in the form the request's "Documentation" header
  // asks for ("Info": the record's usage text followed by `usage`; "Schema":
  // the documentation indented; otherwise the documentation compact). The
  // error is set only when the document cannot be written.
  std::pair<std::string, Error> Options(const http::Request& r, std::string_view usage) const;

  struct Ops {
    std::string (*data)(void*);
    std::string (*dataAndSchema)(void*);
    std::pair<std::string, Error> (*options)(void*, const http::Request&, std::string_view);
  };

 private:
  template <class R>
  struct OpsFor {
    static std::string Data(void* p);
    static std::string DataAndSchema(void* p);
    static std::pair<std::string, Error> Options(void* p, const http::Request& r, std::string_view usage);
    static inline const Ops kOps = {&Data, &DataAndSchema, &Options};
  };

  std::shared_ptr<void> obj_;
  const Ops* ops_ = nullptr;
};

}  // namespace veltrane::schema

#include "libs/schema/document_impl.h"
