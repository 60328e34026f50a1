// The enclosure's SAS Connectors (its host ports) and Expanders, from the
// vendor block of its system document.
#include "element/connector/connector.h"
#include "element/expander/expander.h"
#include "redfish/enclosure.h"
#include "redfish/pattern.h"

namespace veltrane::redfish::detail {

namespace {

// The vendor list `name` of the system document; null without the document
// or its "Oem" member. Below "Oem" every part must be there.
const Json* SystemList(const Read& rd, std::string_view name, std::string_view where) {
  const Doc& doc = rd.docs.system;
  // A missing document or "Oem" is an ordinary absence and leaves the collection without members.
  // A missing list below it throws, so a malformed answer is not mistaken for an enclosure that
  // has no such parts. The returned pointer refers into the document held by rd.
  if (!doc || !doc->contains("Oem")) return nullptr;
  const Json& tmq = Object(Object(*doc, "Oem", where), "TMQ", where);
  const Json* list = List(tmq, name, where);
  if (!list) throw InvalidAnswer(std::string(where) + ": no \"" + std::string(name) + "\" list");
  return list;
}

}  // namespace

void Connectors(Read& rd) {
  namespace connector = element::connector;
  auto c = Collection<connector::Connector>(rd, "Connectors", connector::kConnectors);
  if (!c) return;
  logx::Debug.Print("GET Connectors Info...");
  rd.dv.Set("Connectors", c);
  Members<connector::Connector> members(rd, *c, "Connectors");
  // The collection is already set in the device's document at this point, so a read that does not
  // want the members still shows it.
  if (!members.Wanted()) return;
  const Json* list = SystemList(rd, "SASHostPorts", "Connectors");
  if (!list) return;
  for (const Json& entry : *list) {
    const std::string id = Text(entry, "Id");
    auto m = members.Make(id);
    m->Base->Name = Text(entry, "Name");
    // The flag is compared as text and has three outcomes. Anything but "true" or "false" leaves
    // CablePresent untouched and gives a status of its own, so an unknown cable is not reported as
    // a missing one.
    const std::string cable = Text(entry, "IsCableConnected");
    if (cable == "true") {
      m->CablePresent = true;
      m->Base->Status = cim::NewStatus(16, 5);
    } else if (cable == "false") {
      m->CablePresent = false;
      m->Base->Status = cim::NewStatus(65543, 65536);
    } else {
      m->Base->Status = cim::NewStatus(0, 0);
    }
    m->Controllers = Association(rd, "Controllers", "Connectors", id);
    // A true result from Add ends the walk, and the remaining entries are not read.
    if (members.Add(m)) break;
  }
}

// Takes the same steps as Connectors on the "SASExpanders" list. The difference lies in the
// status, which is not chosen here but translated from the entry's own "Status" object through
// kExpanderStatus.
void Expanders(Read& rd) {
  namespace expander = element::expander;
  auto c = Collection<expander::Expander>(rd, "Expanders", expander::kExpanders);
  if (!c) return;
  logx::Debug.Print("GET Expanders Info...");
  rd.dv.Set("Expanders", c);
  Members<expander::Expander> members(rd, *c, "Expanders");
  if (!members.Wanted()) return;
  const Json* list = SystemList(rd, "SASExpanders", "Expanders");
  if (!list) return;
  for (const Json& entry : *list) {
    const std::string id = Text(entry, "Id");
    auto m = members.Make(id);
    m->Base->Name = Text(entry, "Name");
    m->Version = Text(entry, "FirmwareVersion");
    // The durable name sits one level down, inside the entry's "Identifiers" object.
    m->DurableName = Text(Object(entry, "Identifiers", "Expanders"), "DurableName");
    m->Base->Status = ApplyStatus(rd, kExpanderStatus, Object(entry, "Status", "Expanders"), id);
    m->Controllers = Association(rd, "Controllers", "Expanders", id);
    if (members.Add(m)) break;
  }
}

}  // namespace veltrane::redfish::detail
