// The enclosure's Sensors: the temperatures of its thermal document, then
// the voltages and the currents of its power document.
#include "element/sensor/sensor.h"
#include "redfish/enclosure.h"
#include "redfish/pattern.h"

namespace veltrane::redfish::detail {

namespace sensor = element::sensor;

namespace {

// Selects the reading's member name, its scale and units, and which associations a sensor gets.
enum class Kind { Temperature, Voltage, Current };

void ReadList(Read& rd, Members<sensor::Sensor>& members, const Json& list, Kind kind) {
  const bool temperature = kind == Kind::Temperature;
  // Readings and thresholds: whole degrees, thousandths of volts and amps.
  auto value = [&](const Json& entry, std::string_view member) {
    const std::string text = Text(entry, member);
    return temperature ? Number(text) : Thousandths(text);
  };
  for (const Json& entry : list) {
    std::string name = Text(entry, "Name");
    if (name.empty()) name = Text(entry, "MemberId");
    // The ID is the name with spaces turned into underscores, so "TEMP SLOT 1" becomes
    // "TEMP_SLOT_1" while Name keeps its spaces.
    std::string id = name;
    for (char& c : id)
      if (c == ' ') c = '_';
    auto s = members.Make(id);
    s->Base->Name = name;
    s->CurrentReading = value(entry, temperature               ? "ReadingCelsius"
                                     : kind == Kind::Voltage ? "ReadingVolts"
                                                             : "ReadingAmps");
    // The names shift by one level: the document's critical limits become the fatal thresholds,
    // and its non-critical limits become the critical ones.
    s->HighThresholdFatal = value(entry, "UpperThresholdCritical");
    s->HighThresholdCritical = value(entry, "UpperThresholdNonCritical");
    s->LowThresholdCritical = value(entry, "LowerThresholdNonCritical");
    s->LowThresholdFatal = value(entry, "LowerThresholdCritical");
    s->SensorType = cim::NewSensorType(temperature ? 2 : kind == Kind::Voltage ? 3 : 4);
    s->BaseUnits = cim::NewBaseUnits(temperature ? 2 : kind == Kind::Voltage ? 5 : 6);
    s->RateUnits = cim::NewRateUnits(0);
    // Must agree with the scale chosen in value: 12.05 volts is held as 12050 with modifier -3,
    // while temperatures are whole degrees with modifier 0.
    s->UnitModifier = temperature ? 0 : -3;
    if (temperature) {
      // The SLOT test stands apart from the chain below, so a name holding both SLOT and PSU gets
      // both links. Within the chain PSU comes first, and a name matching nothing gets no link.
      // The matching is case-sensitive.
      if (Contains(name, "SLOT")) s->Media = Association(rd, "Media", "Sensors", id);
      if (Contains(name, "PSU"))
        s->PowerSupplies = Association(rd, "PowerSupplies", "Sensors", id);
      else if (Contains(name, "IOM") || Contains(name, "PRI") || Contains(name, "SEC") || Contains(name, "BB"))
        s->Controllers = Association(rd, "Controllers", "Sensors", id);
    } else {
      s->PowerSupplies = Association(rd, "PowerSupplies", "Sensors", id);
    }
    // ApplyStatus reports the entry's state through this variable, which decides below whether a
    // temperature keeps its reading.
    int64_t state = 0;
    s->Base->Status = ApplyStatus(rd, kSensorStatus, Object(entry, "Status", "Sensors"), id, &state);
    if (temperature && state == 1) {
      // A temperature not available has no reading.
      auto status = cim::NewStatus(1, 65537);
      // The details are carried over before the old status is replaced; the reading set earlier is
      // then dropped, though the thresholds stay.
      status->Details = s->Base->Status->Details;
      s->Base->Status = status;
      // Keeps the shared health in step with the replaced status.
      rd.healthStatus = 65537;
      s->CurrentReading.reset();
    }
    // Ends this list only; Sensors still goes on to the next one.
    if (members.Add(s)) break;
  }
}

}  // namespace

void Sensors(Read& rd) {
  auto c = Collection<sensor::Sensor>(rd, "Sensors", sensor::kSwitchSensors);
  if (!c) return;
  logx::Debug.Print("GET Sensors Info...");
  // Set before filling, so the collection is in the answer even when no members are wanted or a
  // document is absent.
  rd.dv.Set("Sensors", c);
  Members<sensor::Sensor> members(rd, *c, "Sensors");
  if (!members.Wanted()) return;
  if (const Json* temps = List(rd.docs.thermal, "Temperatures", "Sensors"))
    ReadList(rd, members, *temps, Kind::Temperature);
  if (const Json* volts = List(rd.docs.power, "Voltages", "Sensors")) ReadList(rd, members, *volts, Kind::Voltage);
  // Object throws on a missing member, so each optional level is tested with contains first: a
  // power document without "Oem" or "TMQ" just gives no currents, while one of the wrong type ends
  // the read.
  if (rd.docs.power && rd.docs.power->contains("Oem")) {
    const Json& oem = Object(*rd.docs.power, "Oem", "Sensors");
    if (oem.contains("TMQ")) {
      if (const Json* amps = List(Object(oem, "TMQ", "Sensors"), "Currents", "Sensors"))
        ReadList(rd, members, *amps, Kind::Current);
    }
  }
}

}  // namespace veltrane::redfish::detail
