// The PowerSupplies collection of an enclosure: its power-supply status
// elements with their descriptor texts.
#include <charconv>

#include "component/base/element_impl.h"
#include "libs/cim/tables.h"
#include "libs/netx/httpx/uri.h"
#include "libs/scsi/ses/pages.h"
#include "element/powersupply/powersupply.h"

namespace veltrane::element::powersupply {

namespace base = component::base;

// Builds the power-supply members of an enclosure from its SCSI status page and fills in what its
// descriptor texts tell about them. New makes one member per element, drops the overall elements
// and hands the rest to Load, which takes status and removal conditions from page 0x02 and part
// data, name and ID from page 0x07. Both pages are addressed through a member's SourceIndex, its
// position in the page's element list, so that index must stay as it was built even after members
// are dropped.
const base::ElementKind kSesPowerSupplies{
    .collection = "PowerSupplies",
    .instance = "PowerSupply",
    .instanceMethods = base::ElementMethods::ReadOnly,
    .storedCollection = base::ElementMethods::WithPut,
    .storedMember = base::ElementMethods::WithPut,
    .putBeyondAllowed = true,
    .exampleMember = kDevicePowerSupplies.exampleMember,
    .instanceExamples = kDevicePowerSupplies.instanceExamples,
};

namespace {

// The descriptor group of the power supplies: the third type header.
constexpr std::size_t kPowerSupplyGroup = 2;

// Joins the names of the set flags in table order with '|': DcOverCurrent and AcFail together give
// "DC over current|Input AC failed", and no flag at all gives "None".
std::string FailureText(const scsi::ses::ElementPowerSupply& e) {
  const std::pair<const abd::Item*, const char*> bits[] = {
      {&e.DcOverCurrent, "DC over current"}, {&e.DcOverVoltage, "DC over voltage"},
      {&e.DcUnderVoltage, "DC under voltage"}, {&e.OverTmpFail, "Over temperature"},
      {&e.TempWarn, "Temperature warning"}, {&e.AcFail, "Input AC failed"},
      {&e.DcFail, "Output DC failed"},
  };
  std::string text;
  for (const auto& [bit, name] : bits) {
    if (bit->Uint64() == 0) continue;
    if (!text.empty()) text += '|';
    text += name;
  }
  return text.empty() ? "None" : text;
}

// Cuts at every comma and keeps empty fields, so "a,,b" gives three. An empty text still gives one
// empty field, so the result is never empty.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const std::size_t comma = text.find(',', at);
    out.emplace_back(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) return out;
    at = comma + 1;
  }
}

// "1600W" gives 1600; a value that is no plain signed decimal gives 0.
int64_t FieldWatts(std::string_view field) {
  field = field.substr(0, field.find('W'));
  int64_t v = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  // The number must fill the whole field up to the first 'W': "12.5W" stops at the point and gives
  // 0, as does a value too large for 64 bits.
  return ec == std::errc() && p == field.data() + field.size() && !field.empty() ? v : 0;
}

}  // namespace

std::shared_ptr<PowerSupplies> New(http::Request& r, const enclosure::SesEnclosure* enc) {
  if (!enc) return nullptr;
  const scsi::ses::Page02* page = base::StatusPage(enc);
  std::vector<scsi::ses::Elementer> elements;
  if (page) elements = base::Elements(page->ElementPowerSupplies);
  auto c = base::NewElements<PowerSupply>(r, kSesPowerSupplies, enc, elements);
  // SourceIndex, not the member's place in the collection, finds the element here, because erasing
  // shifts the places.
  if (page)
    std::erase_if(c->Members,
                  [&](const auto& m) { return page->ElementPowerSupplies[m->Base->SourceIndex].Overall; });
  // This default stands for members whose element Load cannot find on the page.
  for (auto& m : c->Members) m->RemovalConditions = cim::NewRemovalConditions(cim::RemovalConditionsUnknownN);
  Load(*c, r);
  return c;
}

void Load(PowerSupplies& c, http::Request&) {
  const scsi::ses::Page02* page = base::StatusPage(c.enclosure);
  const scsi::ses::Page07* names = c.enclosure && c.enclosure->SCSIEnclosureDevice &&
                                           c.enclosure->SCSIEnclosureDevice->Pages
                                       ? c.enclosure->SCSIEnclosureDevice->Pages->Page07.get()
                                       : nullptr;
  for (auto& m : c.Members) {
    base::Base& b = *m->Base;
    const std::size_t s = b.SourceIndex > 0 ? static_cast<std::size_t>(b.SourceIndex) : 0;
    if (page && s < page->ElementPowerSupplies.size()) {
      const scsi::ses::ElementPowerSupply& e = page->ElementPowerSupplies[s];
      m->RemovalConditions = cim::SsciHotSwappableRemovalConditions(e.HotSwap, e.DoNotRemove);
      // The text is appended, so a second Load on the same members would add it again.
      if (b.Status) b.Status->Details.push_back(FailureText(e));
    }
    // The LED state is not reported; a PUT still switches it.
    b.IndicatorLED = nullptr;

    std::string text;
    // The element list starts with the overall element, while descriptors are asked for without
    // it: element 3 takes descriptor 2. Element 0 asks for none.
    const scsi::ses::ElementDescriptor* d =
        names && s > 0 ? names->GetElementDescriptorByTypeDescriptor(kPowerSupplyGroup, s - 1) : nullptr;
    if (d && d->Descriptor) text = std::string(d->Descriptor->String());
    const std::vector<std::string> fields = Split(text);
    // Fields are counted from 1, and one past the end reads as empty.
    auto field = [&](std::size_t n) { return n <= fields.size() ? fields[n - 1] : std::string(); };
    m->PartNumber = fields.size() >= 2 ? field(2) : "";
    m->Model = m->PartNumber;
    m->SerialNumber = fields.size() >= 2 ? field(3) : "";
    m->Manufacturer = fields.size() >= 2 ? field(5) : "";
    // The power is the sixth field; a shorter descriptor gives 0.
    m->TotalOutputPower = fields.size() >= 6 ? FieldWatts(field(6)) : 0;
    m->BaseUnits = cim::NewBaseUnits(cim::BaseUnitsWattsN);
    m->RateUnits = cim::NewRateUnits(cim::RateUnitsNoneN);
    m->UnitModifier = 0;

    // Without a descriptor the member keeps the name and ID of its element.
    if (text.empty()) continue;
    const std::string& first = fields.front();
    // 'A' is looked for first, so a first field holding both letters becomes "PSU A".
    if (first.find('A') != std::string::npos) {
      b.Name = "PSU A";
    } else if (first.find('B') != std::string::npos) {
      b.Name = "PSU B";
    } else {
      b.Name = first;
    }
    // The ID is made from the name just chosen, so this has to follow the branches above.
    b.ID = netx::httpx::MakeID(*b.Name);
  }
}

}  // namespace veltrane::element::powersupply
