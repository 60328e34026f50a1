// The enclosure's PowerSupplies, from the "PowerSupplies" list of its power
// document.
#include <stdexcept>

#include "element/powersupply/powersupply.h"
#include "redfish/enclosure.h"
#include "redfish/pattern.h"

namespace veltrane::redfish::detail {

namespace ps = element::powersupply;

namespace {

// The last "/"-piece of the first related item's link.
std::string RelatedID(const Json& entry) {
  auto it = entry.find("RelatedItem");
  // A missing, empty or wrongly shaped list ends the whole read, not just this entry, because the
  // supply's ID comes from here.
  if (it == entry.end() || !it->is_array() || it->empty() || !it->front().is_object())
    throw InvalidAnswer("PowerSupplies: \"RelatedItem\" is no list of objects");
  const std::string link = Text(it->front(), "@odata.id");
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole link is returned:
  // "/a/PSU1" and "PSU1" both give "PSU1".
  return link.substr(link.rfind('/') + 1);
}

}  // namespace

void PowerSupplies(Read& rd) {
  auto c = Collection<ps::PowerSupply>(rd, "PowerSupplies", ps::kSesPowerSupplies);
  if (!c) return;
  logx::Debug.Print("GET Power Supplies Info...");
  // The device holds the collection before it is filled, so the early returns below still leave it
  // in the answer, without members from this list.
  rd.dv.Set("PowerSupplies", c);
  Members<ps::PowerSupply> members(rd, *c, "PowerSupplies");
  if (!members.Wanted()) return;
  const Json* list = List(rd.docs.power, "PowerSupplies", "PowerSupplies");
  if (!list) return;
  for (const Json& entry : *list) {
    const std::string id = RelatedID(entry);
    auto p = members.Make(id);
    p->PartNumber = Text(entry, "PartNumber");
    p->SerialNumber = Text(entry, "SerialNumber");
    std::string name = Text(entry, "Name");
    // An entry without a name falls back to its MemberId; the ID still comes from the related
    // link.
    p->Base->Name = name.empty() ? Text(entry, "MemberId") : name;
    p->Manufacturer = Text(entry, "Manufacturer");
    p->Model = Text(entry, "Model");
    p->TotalOutputPower = Number(Text(entry, "PowerCapacityWatts"));
    p->BaseUnits = cim::NewBaseUnits(7);
    p->RateUnits = cim::NewRateUnits(0);
    p->UnitModifier = 0;
    p->Sensors = Association(rd, "Sensors", "PowerSupplies", id);
    p->Base->Status = ApplyStatus(rd, kPowerSupplyStatus, Object(entry, "Status", "PowerSupplies"), id);
    // When Add returns true the loop stops, and later entries are neither read nor checked for
    // shape.
    if (members.Add(p)) break;
  }
}

}  // namespace veltrane::redfish::detail
