// Reducing a resource document to its data or to its documentation, and the
// body of every OPTIONS answer.
//
// GET handlers call DataOrSchema(doc, true) before writing, so answers carry
// no schema. OPTIONS handlers hand the document and the per-method usage text
// to OptionsFormat:
//
//   auto [body, err] = schema::OptionsFormat(r, &fan, fan.HTTPInformationSchema->MethodsAndResponseCodes(
//                                                        "Fans", "Fan", "instance"));
//
// Both passes change the document in place; a document is built for one
// request and never reused after a pass.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "libs/schema/methods.h"
#include "libs/schema/passes.h"
#include "libs/schema/schema.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::schema {

// A resource document seen through its documentation interface, for
// OptionsFormat. Made from a pointer to a record that implements
// OptionsDocumentation, or from nullptr (no document).
class OptionsDocument {
 public:
  OptionsDocument() = default;
  OptionsDocument(std::nullptr_t) {}  // NOLINT: implicit, the absent document
  template <json::Record R>
    requires std::derived_from<R, OptionsDocumentation>
  OptionsDocument(R* obj)  // NOLINT: implicit by design
      : doc_(obj), view_(obj ? json::RecordView(*obj) : json::RecordView()), obj_(obj), write_(&WriteAs<R>) {}

  bool Absent() const { return doc_ == nullptr; }
  std::string Info(const http::Request& r) const { return doc_ ? doc_->InfoFor(r) : std::string(); }
  json::RecordView View() const { return view_; }
  // Appends the document as JSON ("null" when absent).
  void Write(std::string& out, bool indent) const;

 private:
  template <class R>
  static void WriteAs(std::string& out, const void* obj, bool indent) {
    json::AppendValue(out, *static_cast<const R*>(obj), indent);
  }
  OptionsDocumentation* doc_ = nullptr;
  json::RecordView view_;
  const void* obj_ = nullptr;
  void (*write_)(std::string&, const void*, bool) = nullptr;
};

// The OPTIONS answer body in the form the header "Documentation" asks for
// (the document's documentation is filled in from its description first):
// "Info" the usage text (obj's Info followed by additionalInfo), "Schema" the
// schema-only document indented by two blanks, anything else the same
// compact. Schema keys lose their "Schema" prefix ("SchemaDescription" is
// written "Description"). Requests for a proxied device are answered from
// the schema files in ./supportfiles instead. The error is set only when the
// document cannot be written.
std::pair<std::string, Error> OptionsFormat(const http::Request& r, OptionsDocument obj,
                                            std::string_view additionalInfo);

// Whether the request addresses a proxied device itself, or its Accounts or
// Ports, with a non-empty "IPAddress" query value.
bool ProxiedRequest(const http::Request& r);

}  // namespace veltrane::schema
