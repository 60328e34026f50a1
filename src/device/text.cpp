/*
 * Renders a device collection, or its first member, as response text: method documentation for
 * OPTIONS, otherwise data with or without its schema.
 */
#include "device/device.h"
#include "libs/schema/document.h"

namespace veltrane::device {

std::string DevicesText(http::Request& r, const DevicesPtr& dvs, std::string_view words, bool instance, bool dataOnly,
                        bool full) {
  // This and the write-only clearing below change the caller's own objects, not a copy.
  if (!full) dvs->SetMembersToNil();
  if (r.method == "OPTIONS") {
    // An empty collection falls back to the collection's documentation.
    if (instance && !dvs->Members.empty()) {
      const DevicePtr& dv = dvs->Members.front();
      return schema::Document(dv).Options(r, dv->HTTPInformationSchema->MethodsAndResponseCodes(words, words, "instance")).first;
    }
    return schema::Document(dvs)
        .Options(r, dvs->HTTPInformationSchema->MethodsAndResponseCodes(words, words, "collection"))
        .first;
  }
  if (dataOnly) dvs->SetWriteOnlyToNil();
  if (instance) {
    if (dvs->Members.empty()) return "null";
    schema::Document doc(dvs->Members.front());
    return dataOnly ? doc.Data() : doc.DataAndSchema();
  }
  dvs->Sort();
  schema::Document doc(dvs);
  return dataOnly ? doc.Data() : doc.DataAndSchema();
}

}  // namespace veltrane::device
