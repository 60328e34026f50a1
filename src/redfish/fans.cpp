// The enclosure's Fans, from the "Fans" list of its thermal document; the
// first eight take their IDs and locate LEDs from the fan unit documents.
#include "element/fan/fan.h"
#include "redfish/enclosure.h"
#include "redfish/pattern.h"

namespace veltrane::redfish::detail {

namespace fan = element::fan;

namespace {

// A missing unit document reads as "<nil>", the same text Text gives for a missing member, so both
// end with no LED. "On" and "Blinking" share the value 2; any other text gives null.
std::shared_ptr<cim::IndicatorLed> FanLed(const Doc& unit) {
  const std::string led = unit ? Text(*unit, "IndicatorLED") : std::string("<nil>");
  if (led == "Off") return cim::NewIndicatorLed(4, false);
  if (led == "On" || led == "Blinking") return cim::NewIndicatorLed(2, false);
  return nullptr;
}

}  // namespace

void Fans(Read& rd) {
  auto c = Collection<fan::Fan>(rd, "Fans", fan::kSesFans);
  if (!c) return;
  logx::Debug.Print("GET Fans Info...");
  // Stored before the members are read, so a request that wants only the link, or a read without a
  // thermal document, still leaves the collection in the device.
  rd.dv.Set("Fans", c);
  Members<fan::Fan> members(rd, *c, "Fans");
  if (!members.Wanted()) return;
  const Json* list = List(rd.docs.thermal, "Fans", "Fans");
  if (!list) return;
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& entry = (*list)[i];
    const std::string memberID = Text(entry, "MemberId");
    std::string id;
    std::shared_ptr<cim::IndicatorLed> led;
    if (i < 4) {
      const Doc& unit = rd.docs.fanExternal[i];
      id = unit ? Text(*unit, "Id") : std::string("<nil>");
      led = FanLed(unit);
    } else if (i < 8) {
      // Entries 4 to 7 map to the internal units from index 0: list entry 5 reads fanInternal[1].
      // Without an Id there, the fan takes its MemberId and keeps a null LED.
      const Doc& unit = rd.docs.fanInternal[i - 4];
      id = unit ? Text(*unit, "Id") : std::string("<nil>");
      if (id == "<nil>")
        id = memberID;
      else
        led = FanLed(unit);
    }
    auto f = members.Make(id);
    const std::string name = Text(entry, "FanName");
    f->Base->Name = name.empty() ? memberID : name;
    f->Base->IndicatorLED = led;
    f->CurrentSpeed = Number(Text(entry, "Reading"));
    f->BaseUnits = cim::NewBaseUnits(65);
    f->RateUnits = cim::NewRateUnits(0);
    f->UnitModifier = 0;
    // Messages name the fan by its thermal MemberId, which can differ from the ID it is listed
    // under.
    f->Base->Status = ApplyStatus(rd, kFanStatus, Object(entry, "Status", "Fans"), memberID);
    if (members.Add(f)) break;
  }
}

}  // namespace veltrane::redfish::detail
