// The compiled parts of ElementCollection<M>: included only by the .cpp of
// the kind, which instantiates the collection once
// (`template struct base::ElementCollection<Widget>;`).
#pragma once

#include "component/base/element.h"
#include "libs/goutil/goutil.h"
#include "libs/schema/passes.h"

namespace veltrane::component::base {

// Supplies the out-of-line bodies of the collection template. Info and InfoFor build the usage
// text from `kind` and differ only in whether a request is passed; both give an empty string while
// `kind` is unset. The JSON hooks forward to the generic json::detail functions for this same
// record type.
template <class M>
std::string ElementCollection<M>::Info() {
  return kind ? ElementUsage(*kind, nullptr, false) : std::string();
}

template <class M>
std::string ElementCollection<M>::InfoFor(const http::Request& r) {
  return kind ? ElementUsage(*kind, &r, false) : std::string();
}

template <class M>
std::string ElementCollection<M>::String() {
  // Fill works on the collection itself, not on a copy, and has to run before MarshalIndent for
  // what it sets to reach the text.
  schema::Fill(*this);
  return goutil::PrettyJSON(json::MarshalIndent(*this));
}

template <class M>
void ElementCollection<M>::JSONWriteFields(std::string& out, const ElementCollection& r, int depth, bool& first,
                                           unsigned mode) {
  json::detail::WriteFieldsOf(out, r, depth, first, mode);
}

template <class M>
bool ElementCollection<M>::JSONReadKey(ElementCollection& r, std::string_view key, const nlohmann::json& v, bool exact,
                                       json::detail::ReadContext& ctx) {
  return json::detail::ReadKey(r, key, v, exact, ctx);
}

template <class M>
bool ElementCollection<M>::JSONHasKey(std::string_view key, bool exact) {
  return json::detail::HasKey<ElementCollection>(key, exact);
}

template <class M>
const json::detail::RecordOps* ElementCollection<M>::JSONOps() {
  // Checked when this body is instantiated: a member added to the collection but not listed stops
  // the build.
  static_assert(json::detail::CoversLayout<ElementCollection>(), "a member of an element collection is not listed");
  return &json::detail::RecordOpsHolder<ElementCollection>::kOps;
}

}  // namespace veltrane::component::base
