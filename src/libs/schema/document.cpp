/*
 * Turns calls on an untyped document into calls on the record's own type, through the table of
 * function pointers the constructor picked for that type. The record pointer and the table are set
 * together, so each function gets back a pointer to the type it was built for. A document without
 * a record never reaches the table: the two data forms answer the JSON text "null", while the
 * OPTIONS form still runs the common formatter, with no record.
 */
#include "libs/schema/document.h"

namespace veltrane::schema {

// The test is on obj_, not ops_, because the two can differ: a default Document has neither, but
// one made from an empty shared_ptr has a table and no record. Testing ops_ would pass a null
// pointer to the record's function in the second case. "null" is itself valid JSON, so a caller
// can write the result as a body either way. The method being const does not protect the record,
// since the table's functions take a plain void*.
std::string Document::Data() const { return obj_ ? ops_->data(obj_.get()) : std::string("null"); }
// Follows the same rule for a missing record as Data(). The result holds documentation beside the
// values, so it is a different text for the same record: an entity tag has to be computed from
// Data(), or it would not match the one given for a GET.
std::string Document::DataAndSchema() const { return obj_ ? ops_->dataAndSchema(obj_.get()) : std::string("null"); }
// The request is needed because its "Documentation" header picks the form of the body, which the
// other two methods don't depend on. The second member of the pair reports a document that could
// not be written, so check it before using the text. `usage` is only a view: its characters must
// stay alive for the whole call.
std::pair<std::string, Error> Document::Options(const http::Request& r, std::string_view usage) const {
  // An absent document has no record type and, when default-constructed, a null ops_, so the call
  // goes straight to the formatter with a null record instead of through the table. The request
  // and the usage text are still handed over, which a fixed "null" answer like that of Data()
  // would lose.
  if (!obj_) return OptionsFormat(r, nullptr, usage);
  // obj_ is set here, and only the constructor taking a record sets it, together with ops_, so the
  // table pointer is valid. The raw pointer is lent for the call alone; this Document's share
  // keeps the record alive meanwhile.
  return ops_->options(obj_.get(), r, usage);
}

}  // namespace veltrane::schema
