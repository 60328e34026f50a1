// The enclosure's API information document (this service's conversion of
// the enclosure's Redfish API) and its Jobs collection, with the check of
// the enclosure's firmware update status.
#include "informationStructure/informationstructure.h"
#include "job/jobs.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/document.h"
#include "redfish/enclosure.h"
#include "redfish/read.h"

namespace veltrane::redfish::detail {

namespace {

// "#Chassis.v1_14_0.Chassis" -> "v1.14.0, DRALT: <API version>"; "Unknown"
// without a versioned type.
std::string ConversionVersion(const Doc& chassis) {
  // In "#Chassis.v1_14_0.Chassis" the dots are at 8 and 16, so seven characters from 9 on are
  // taken: "v1_14_0", then "v1.14.0". Without a second dot the rest of the text is used; without
  // an underscore or a first dot the result is "Unknown".
  const std::string type = chassis ? Text(*chassis, "@odata.type") : std::string();
  if (chassis && chassis->contains("@odata.type") && !type.empty() && Contains(type, "_")) {
    const size_t first = type.find('.');
    if (first != std::string::npos) {
      const size_t second = type.find('.', first + 1);
      std::string part = type.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
      for (char& c : part)
        if (c == '_') c = '.';
      return part + ", DRALT: " + informationStructure::APIVersionText;
    }
  }
  return "Unknown";
}

}  // namespace

void InformationStructure(Read& rd) {
  // Other methods leave the device without this document, even when the request names it.
  if (rd.r.method != "GET" || (!rd.component.empty() && rd.component != "InformationStructure")) return;
  logx::Debug.Print("GET Info Struct Info...");
  auto doc = informationStructure::New(rd.r, std::string("Storage/Devices/") + rd.deviceID);
  doc->Self = doc->Self.value_or("") + "?IPAddress=" + rd.address();
  // Stored before the details are filled in, so a plain device request gets the document as New
  // made it, with only its Self link changed.
  rd.dv.Set("InformationStructure", doc, device::Place::AfterChassisPackageType);
  if (rd.component == "InformationStructure" || rd.full) {
    doc->Name = "Redfish\u00ae API converted to Veltrane API (DRALT)";
    doc->OwningOrganization = "DMTF (Redfish\u00ae API); " + std::string(informationStructure::OwningOrganizationText) +
                              " (DRALT)";
    doc->URI = "/Query/ for DRALT (/redfish/v1 for Redfish\u00ae API)";
    doc->StructureDescription = "Converts DMTF's Redfish\u00ae API to the Veltrane API of " +
                                std::string(informationStructure::OwningOrganizationText) + ".";
    doc->HTTPPort = 0;
    doc->HTTPSPort = 443;
    // These six settings are cleared so that values New may have filled in do not appear in the
    // enclosure's document.
    doc->MaximumThreads.reset();
    doc->TimeoutMultiplier.reset();
    doc->LogLevel.reset();
    doc->Discovery.reset();
    doc->Orchestration.reset();
    doc->LDAPSettings.reset();
    doc->Version = ConversionVersion(rd.docs.chassis);
  }
  if (rd.component == "InformationStructure" && rd.call) {
    // Done only when this document is itself the answer; as part of the device or of a full read
    // it stays as filled above.
    informationStructure::DataOnly(*doc);
    rd.call->w.Header().Set("Content-Type", "application/json");
    netx::httpx::Page200HandlerFuncWithBody(rd.call->w, rd.r, schema::Document(doc).Data());
    rd.answered = true;
  }
}

void Jobs(Read& rd) {
  if (!rd.component.empty() && rd.component != "Jobs") return;
  logx::Debug.Print("GET Jobs Info...");
  // No route is registered per enclosure address.
  job::JobsPtr jobs = job::New(rd.r, false);
  // New may return a collection without Bases; its Self link is then left alone.
  if (jobs->Bases) jobs->Bases->Self = rd.Link({"Jobs"});
  rd.dv.Set("Jobs", std::move(jobs));
  // The result of the check is dropped: it does not alter the collection stored above. The request
  // to the enclosure is made for a plain device read as well, not only for Jobs.
  logx::Debug.Print("GET FW Update Status for use in Jobs as necessary...");
  (void)rd.rd.Checked(rd.rd.Gated("FW Update Status", "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate/Status"),
                      "Jobs: FW Status Check: ");
}

}  // namespace veltrane::redfish::detail
