// Template parts of document.h.
#pragma once

#include "libs/schema/options.h"
#include "libs/schema/passes.h"

namespace veltrane::schema {

template <class R>
std::string Document::OpsFor<R>::Data(void* p) {
  return json::MarshalData(*static_cast<R*>(p));
}

template <class R>
std::string Document::OpsFor<R>::DataAndSchema(void* p) {
  R& r = *static_cast<R*>(p);
  // Fill puts documentation into the empty schema slots, in place, so it must run before Marshal
  // for the output to carry it.
  Fill(r);
  return json::Marshal(r);
}

template <class R>
std::pair<std::string, Error> Document::OpsFor<R>::Options(void* p, const http::Request& r, std::string_view usage) {
  // Decided at compile time: a record type without OptionsDocumentation goes on as the absent
  // document, so its Info text is empty.
  if constexpr (std::derived_from<R, OptionsDocumentation>) {
    return OptionsFormat(r, static_cast<R*>(p), usage);
  } else {
    return OptionsFormat(r, nullptr, usage);
  }
}

}  // namespace veltrane::schema
