/*
 * Turns the raw bytes of enclosure element descriptors into typed records and their codes into
 * texts. Each record's init reads the shared first byte through DescriptorHeader::init, then any
 * fields of its own kind, and moves recordIndex past the descriptor so that the next one can be
 * read. Kinds with fields of their own describe them in a row table that InitTyped walks.
 * InitTyped also stores the mask that Page02::ClearReservedSetSelect applies before a control is
 * sent. For connectors, the number of phys travels inside the name text and is parsed back out of
 * it.
 */
#include "libs/scsi/ses/elements.h"
#include "libs/scsi/ses/status.h"

#include <algorithm>
#include <cctype>

namespace veltrane::scsi::ses {

namespace {

// The position is the status code, so the order must not change: code 5 is "Not Installed".
constexpr std::string_view kStatusNames[] = {
    "Unsupported", "OK", "Critical", "Noncritical", "Unrecoverable", "Not Installed", "Unknown", "Not Available",
    "No Access Allowed",
};

// The name is stored without its phy count; ConnectorNames appends the count in brackets.
struct ConnectorWithPhys {
  uint8_t code;
  std::string_view name;
  int phys;
};

// Codes index a table of 128 names, so a new row needs a code below 128. These rows are applied
// after the reserved ranges and would replace a range's text for the same code.
constexpr ConnectorWithPhys kConnectorsWithPhys[] = {
    {1, "SAS 4x receptacle (see SAS-2 and SFF-8470)", 4},
    {2, "Mini SAS 4x receptacle (see SAS-4 and SFF-8088)", 4},
    {3, "QSFP+ receptacle (see SAS-4 and SFF-8436)", 4},
    {4, "Mini SAS 4x active receptacle (see SAS-4 and SFF-8088)", 4},
    {5, "Mini SAS HD 4x receptacle (see SAS-4 and SFF-8644)", 4},
    {6, "Mini SAS HD 8x receptacle (see SAS-4 and SFF-8644)", 8},
    {7, "Mini SAS HD 16x receptacle (see SAS-4 and SFF-8644)", 16},
    {15, "Vendor specific", 4},
    {16, "SAS 4i plug (see SAS-4 and SFF-8484)", 4},
    {17, "Mini SAS 4i receptacle (see SAS-4 and SFF-8087)", 4},
    {18, "Mini SAS HD 4i receptacle (see SAS-4 and SFF-8643)", 4},
    {19, "Mini SAS HD 8i receptacle (see SAS-4 and SFF-8643)", 8},
    {20, "Mini SAS HD 16i receptacle (see SAS-4 and SFF-8643)", 16},
    {21, "SAS SlimLine 4i (see SAS-4 and SFF-8654)", 4},
    {22, "SAS SlimLine 8i (see SAS-4 and SFF-8654)", 8},
    {23, "SAS MiniLink 4i (see SAS-4 and SFF-8612)", 4},
    {24, "SAS MiniLink 8i (see SAS-4 and SFF-8612)", 8},
    {32, "SAS Drive backplane receptacle (see SAS-4 and SFF-8482)", 2},
    {33, "SATA host plug (see SAS-4 and SATA)", 1},
    {34, "SAS Drive plug (see SAS-4 and SFF-8482)", 2},
    {35, "SATA device plug (see SAS-4 and SATA)", 1},
    {36, "Micro SAS receptacle (see SAS-4)", 2},
    {37, "Micro SATA device plug (see SAS-4 and SATA)", 1},
    {38, "Micro SAS plug (see SAS-4 and SFF-8486)", 2},
    {39, "Micro SAS/SATA plug (see SAS-4 and SFF-8486)", 2},
    {40, "12 Gbit/s SAS Drive backplane receptacle (see SAS-4 and SFF-8680)", 2},
    {41, "12Gbit/s SAS Drive Plug (see SAS-4 and SFF-8680)", 2},
    {42, "Multifunction 12 Gbit/s 6x Unshielded receptacle connector receptacle (see SAS-4 and SFF-8639)", 6},
    {43, "Multifunction 12 Gbit/s 6x Unshielded receptable connector plug (see SAS-4 and SFF-8639)", 6},
    {44, "SAS Multilink Drive backplane receptacle (see SAS-4 and SFF-8630)", 4},
    {45, "SAS Multilink Drive backplane plug (see SAS-4 and SFF-8630)", 4},
    {47, "SAS virtual connector", 1},
    {64, "SAS High Density Drive backplane receptacle (see SAS-4 and SFF-8631)", 8},
    {65, "SAS High Density Drive backplane plug (see SAS-4 and SFF-8631)", 8},
};

// Built once; item texts point into it for the life of the process.
const std::array<std::string, 128>& ConnectorNames() {
  // C++ initialises a function-local static once even when several threads arrive together, so no
  // lock is needed here.
  static const std::array<std::string, 128> names = [] {
    std::array<std::string, 128> n;
    auto range = [&](int from, int to, std::string_view text) {
      for (int c = from; c <= to; ++c) n[c] = text;
    };
    // These ranges and kConnectorsWithPhys together name each code from 0 to 127; a code left out
    // of both would have an empty text.
    range(0, 0, "No information");
    range(8, 14, "Reserved for external connectors");
    range(25, 31, "Reserved for internal wide connectors");
    range(46, 46, "Reserved for internal connectors to an end device");
    range(48, 62, "Reserved for internal connectors");
    range(63, 63, "Vendor specific");
    range(66, 66, "Reserved[");
    range(67, 127, "Reserved");
    for (const auto& c : kConnectorsWithPhys) {
      std::string& s = n[c.code];
      s.assign(c.name);
      // This suffix is what PhysInConnectorTypeText looks for: the marker maxNumberOfPhys, one
      // blank, then the count. A change of form has to be made in both places.
      s += '[';
      s += maxNumberOfPhys;
      s += ' ';
      s += std::to_string(c.phys);
      s += ']';
    }
    return n;
  }();
  return names;
}

// Saturating: offsets past 64 KiB stay at its end, where no field reaches.
uint16_t At(uint16_t e, unsigned byte) { return static_cast<uint16_t>(std::min<unsigned>(e + byte, 0xFFFF)); }

// The item is replaced as a whole, so its byte order and access have to be set after the
// assignment.
void Make(abd::Item& it, uint16_t offset, uint16_t length, abd::Mask mask, abd::ItemAccessN access,
          std::string_view data) {
  it = abd::Item(offset, length, mask);
  it.Endianness = abd::BigEndian;
  it.Access = access;
  it.LoadData(data);
}

// One field of a typed record's layout: element byte, length, mask, access;
// a null member is the header's identify bit.
template <class R>
struct FieldRow {
  // A pointer to member, not to an object, so one constant table serves every record of type R.
  abd::Item R::*member;
  uint8_t byte;
  uint8_t length;
  abd::Mask mask;
  abd::ItemAccessN access;
};

// Row bytes count from the element's first byte, kept in `e`. The template takes the table by
// reference to an array, so its row count is known without a terminator.
template <class R, std::size_t N>
void InitTyped(R& r, uint16_t& recordIndex, std::string_view data, std::array<uint8_t, 4> control,
               const FieldRow<R> (&rows)[N]) {
  const uint16_t e = recordIndex;
  r.DescriptorHeader::init(recordIndex, data);
  // Has to follow the header's init, which resets the mask to zeros.
  r.ReservedControlBitMask.Bytes = control;
  for (const auto& row : rows) {
    if (row.member == nullptr) {
      // Ident is filled just for tables with a null-member row; IndicatorLEDControl refuses an
      // element without it.
      r.Ident.emplace();
      Make(*r.Ident, At(e, row.byte), row.length, row.mask, row.access, data);
    } else {
      Make(r.*(row.member), At(e, row.byte), row.length, row.mask, row.access, data);
    }
  }
  // Steps over the whole descriptor, however few of its bytes the rows cover.
  recordIndex = At(e, descriptorLengthBytes);
}

constexpr auto RO = abd::ReadOnly;
constexpr auto WO = abd::WriteOnly;
constexpr auto RW = abd::ReadWrite;

}  // namespace

// The status field has four bits but nine codes have names; 9 to 15 give an empty text.
std::string_view ElementStatusCodeText(uint64_t code) {
  return code < std::size(kStatusNames) ? kStatusNames[code] : std::string_view();
}

// Takes the code as two digits and returns state, then health: "02" gives 16 and 25. Text that is
// not in the table, "2" included, gives 0 and 0, the same as "06".
std::pair<int64_t, int64_t> ConvertSesStatusToCimHealth(std::string_view code) {
  // An unrecoverable element is shown as failed, as the element collections
  // show it, never as unknown.
  static constexpr struct {
    std::string_view code;
    int64_t state, health;
  } kTable[] = {{"00", 1, 65537}, {"01", 16, 5},        {"02", 16, 25}, {"03", 16, 10}, {"04", 16, 30},
                {"05", 65543, 65536}, {"06", 0, 0},     {"07", 1, 65537}, {"08", 1, 65538}};
  for (const auto& row : kTable)
    if (row.code == code) return {row.state, row.health};
  return {0, 0};
}

// The view stays valid because the names live as long as the process. A code of 128 or more gives
// an empty text, which PhysInConnectorTypeText reads as 0 phys.
std::string_view ConnectorTypeText(uint64_t code) {
  return code < 128 ? std::string_view(ConnectorNames()[code]) : std::string_view();
}

// Reads the decimal number after the marker: "16]" gives 1, then 1 x 10 + 6 = 16, and stops at the
// bracket. Texts without the marker, such as the reserved ones, give 0.
int PhysInConnectorTypeText(std::string_view text) {
  const auto at = text.find(maxNumberOfPhys);
  if (at == std::string_view::npos) return 0;
  std::size_t i = at + maxNumberOfPhys.size();
  if (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  int n = 0;
  // The bound on n ends the loop before the int can overflow: the largest value that can be
  // reached is 999999.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && n < 100000; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

// Written straight between quotes, since no Base64 character needs escaping in JSON.
void ControlBitMask::AppendJSON(std::string& out, bool, int) const {
  out.push_back('"');
  abd::AppendBase64(out, Bytes);
  out.push_back('"');
}

// The five items share the element's first byte: 0x41 has PrdFail set and status code 1, "OK".
// recordIndex is deliberately left at the element's start, because InitTyped and the plain inits
// advance it themselves; moving it here too would skip an element.
void DescriptorHeader::init(uint16_t& recordIndex, std::string_view data) {
  const uint16_t e = recordIndex;
  Make(Select, e, 1, {0x80}, RO, data);
  Make(PrdFail, e, 1, {0x40}, RO, data);
  Make(Disabled, e, 1, {0x20}, RO, data);
  Make(Swap, e, 1, {0x10}, RO, data);
  Make(ElementStatusCode, e, 1, {0x0F}, RO, data);
  // The name is looked up from the loaded value, so this has to follow the load.
  ElementStatusCode.SetName(ElementStatusCodeText(ElementStatusCode.Uint64()));
  ReservedControlBitMask.Bytes = {};
}

// For kinds without fields of their own. Their control mask stays zero, so ClearReservedSetSelect
// clears none of their bits, and no identify item is made for them.
#define SES_PLAIN_INIT(Name)                                              \
  void Name::init(uint16_t& recordIndex, std::string_view data) {         \
    DescriptorHeader::init(recordIndex, data);                            \
    recordIndex = At(recordIndex, descriptorLengthBytes);                 \
  }
SES_PLAIN_INIT(ElementUnspecified)
SES_PLAIN_INIT(ElementDeviceSlot)
SES_PLAIN_INIT(ElementDoor)
SES_PLAIN_INIT(ElementAudibleAlarm)
SES_PLAIN_INIT(ElementSccControllerElectronic)
SES_PLAIN_INIT(ElementNonvolatileCache)
SES_PLAIN_INIT(ElementInvalidOperationReason)
SES_PLAIN_INIT(ElementUninterruptiblePowerSupply)
SES_PLAIN_INIT(ElementDisplay)
SES_PLAIN_INIT(ElementKeyPadEntry)
SES_PLAIN_INIT(ElementSCSIPort)
SES_PLAIN_INIT(ElementLanguage)
SES_PLAIN_INIT(ElementCommunicationPort)
SES_PLAIN_INIT(ElementSCSITargetPort)
SES_PLAIN_INIT(ElementSCSIInitiatorPort)
SES_PLAIN_INIT(ElementSimpleSubenclosure)
SES_PLAIN_INIT(ElementNic)
SES_PLAIN_INIT(ElementUnknown)
#undef SES_PLAIN_INIT

void ElementPowerSupply::init(uint16_t& recordIndex, std::string_view data) {
  using R = ElementPowerSupply;
  // The rows hold positions and no device data, so a single static table is enough for all power
  // supplies.
  static const FieldRow<R> rows[] = {
      {nullptr, 1, 1, {0x80}, RW},          {&R::DoNotRemove, 1, 1, {0x40}, RW},
      {&R::DcOverVoltage, 2, 1, {0x08}, RW}, {&R::DcUnderVoltage, 2, 1, {0x04}, RW},
      {&R::DcOverCurrent, 2, 1, {0x02}, RW}, {&R::HotSwap, 3, 1, {0x80}, RW},
      {&R::RequestOn, 3, 1, {0x20}, RW},     {&R::Off, 3, 1, {0x10}, RW},
      {&R::OverTmpFail, 3, 1, {0x08}, RW},   {&R::TempWarn, 3, 1, {0x04}, RW},
      {&R::AcFail, 3, 1, {0x02}, RW},        {&R::DcFail, 3, 1, {0x01}, RW},
  };
  // A set bit here is cleared before a control is sent. Byte 1 keeps 0x80 and 0x40 (identify,
  // DoNotRemove), byte 2 keeps nothing, and byte 3 keeps 0x60, which includes RequestOn. Failure
  // bits read from the device are therefore not sent back.
  InitTyped(*this, recordIndex, data, {0x00, 0x3F, 0xFF, 0x9F}, rows);
}

void ElementFan::init(uint16_t& recordIndex, std::string_view data) {
  using R = ElementFan;
  // ActualFanSpeed spans the low three bits of byte 1 and all of byte 2: bytes 0x81 0x2C give
  // 0x12C, or 300, with the identify bit masked out.
  static const FieldRow<R> rows[] = {
      {nullptr, 1, 1, {0x80}, RW},
      {&R::DoNotRemove, 1, 1, {0x40}, RW},
      {&R::ActualFanSpeed, 1, 2, {0x07, 0xFF}, RW},
      {&R::HotSwap, 3, 1, {0x80}, RW},
      {&R::RequestOn, 3, 1, {0x20}, RW},
  };
  // The measured speed is cleared from bytes 1 and 2, while byte 3 keeps 0x67: RequestOn and the
  // low three bits survive, HotSwap does not.
  InitTyped(*this, recordIndex, data, {0x00, 0x3F, 0xFF, 0x98}, rows);
}

void ElementTemperatureSensor::init(uint16_t& recordIndex, std::string_view data) {
  using R = ElementTemperatureSensor;
  static const FieldRow<R> rows[] = {
      {nullptr, 1, 1, {0x80}, RW},
      {&R::Temperature, 2, 1, {}, RO},
  };
  // Byte 2 is cleared whole, so the measured temperature is not sent back as part of a control.
  InitTyped(*this, recordIndex, data, {0x00, 0x00, 0xFF, 0x7F}, rows);
}

void ElementEsce::init(uint16_t& recordIndex, std::string_view data) {
  using R = ElementEsce;
  // DoNotRemove is bit 0x20 here, not 0x40 as for power supplies and fans, so rows cannot be
  // copied between these kinds unchecked.
  static const FieldRow<R> rows[] = {
      {nullptr, 1, 1, {0x80}, RW},          {&R::DoNotRemove, 1, 1, {0x20}, RW}, {&R::Rmv, 1, 1, {0x10}, RW},
      {&R::Report, 2, 1, {0x01}, RW},        {&R::HotSwap, 3, 1, {0x80}, RW},
  };
  // Byte 1 keeps its upper four bits and byte 2 keeps just Report (0x01); HotSwap goes with the
  // rest of byte 3.
  InitTyped(*this, recordIndex, data, {0x00, 0x0F, 0xFE, 0xFF}, rows);
}

void ElementEnclosure::init(uint16_t& recordIndex, std::string_view data) {
  using R = ElementEnclosure;
  // Bytes 2 and 3 mean different things when read and when written, so items overlap on purpose
  // and their access tells them apart. To write, byte 2 is a 2-bit request and a 6-bit delay:
  // request 1 with delay 10 is 0x4A. When read, its upper six bits are TimeUntilPowerCycle.
  static const FieldRow<R> rows[] = {
      {nullptr, 1, 1, {0x80}, RW},
      {&R::PowerCycleRequest, 2, 1, {0xC0}, WO},
      {&R::PowerCycleDelay, 2, 1, {0x3F}, WO},
      {&R::TimeUntilPowerCycle, 2, 1, {0xFC}, RO},
      {&R::PowerOffDuration, 3, 1, {0xFC}, WO},
      {&R::RequestedPowerOffDuration, 3, 1, {0xFC}, RO},
  };
  InitTyped(*this, recordIndex, data, {0x00, 0x7F, 0x00, 0x00}, rows);
}

void ElementVoltageSensor::init(uint16_t& recordIndex, std::string_view data) {
  using R = ElementVoltageSensor;
  // The reading is one big-endian number over bytes 2 and 3: 0x04 0xD2 is 1234.
  static const FieldRow<R> rows[] = {
      {nullptr, 1, 1, {0x80}, RW},
      {&R::Voltage, 2, 2, {}, RO},
  };
  // Clears both bytes of the reading, leaving the top two bits of byte 1 for the control.
  InitTyped(*this, recordIndex, data, {0x00, 0x3F, 0xFF, 0xFF}, rows);
}

void ElementCurrentSensor::init(uint16_t& recordIndex, std::string_view data) {
  using R = ElementCurrentSensor;
  static const FieldRow<R> rows[] = {
      {nullptr, 1, 1, {0x80}, RW},
      {&R::Current, 2, 2, {}, RO},
  };
  InitTyped(*this, recordIndex, data, {0x00, 0x3F, 0xFF, 0xFF}, rows);
}

void ElementArrayDeviceSlot::init(uint16_t& recordIndex, std::string_view data) {
  using R = ElementArrayDeviceSlot;
  // The identify bit is 0x02 of byte 2 here, while the other tables have it at 0x80 of byte 1.
  // Code that lights an indicator should go through Ident and not assume a position.
  static const FieldRow<R> rows[] = {
      {nullptr, 2, 1, {0x02}, RW},
      {&R::DeviceOff, 3, 1, {0x10}, RW},
  };
  // The mask spares the two controls in the table: 0x21 leaves bit 0x02 of byte 2, and 0xC3 leaves
  // bit 0x10 of byte 3.
  InitTyped(*this, recordIndex, data, {0x00, 0x00, 0x21, 0xC3}, rows);
}

void ElementSASExpander::init(uint16_t& recordIndex, std::string_view data) {
  using R = ElementSASExpander;
  static const FieldRow<R> rows[] = {
      {nullptr, 1, 1, {0x80}, RW},
  };
  InitTyped(*this, recordIndex, data, {0x00, 0x3F, 0xFF, 0xFF}, rows);
}

void ElementSASConnector::init(uint16_t& recordIndex, std::string_view data) {
  using R = ElementSASConnector;
  // Identify and the connector type share byte 1: 0x85 is identify set with type 5. Seven bits
  // give at most 127, which stays within the table of names.
  static const FieldRow<R> rows[] = {
      {nullptr, 1, 1, {0x80}, RW},
      {&R::ConnectorType, 1, 1, {0x7F}, RO},
      {&R::ConnectorPhysicalLink, 2, 1, {}, RO},
      {&R::Mated, 3, 1, {0x80}, RO},
      {&R::Oc, 3, 1, {0x20}, RO},
  };
  // Clears the type along with the link and state bits; of bytes 1 to 3, identify and bit 0x40 of
  // byte 3 remain.
  InitTyped(*this, recordIndex, data, {0x00, 0x7F, 0xFF, 0xBF}, rows);
  // Needs the type loaded by InitTyped. Type 6 gets a text ending in a count of 8, so
  // NumberOfPciePhys becomes 8; a type whose text has no count gives 0.
  const std::string_view name = ConnectorTypeText(ConnectorType.Uint64());
  ConnectorType.SetName(name);
  NumberOfPciePhys = PhysInConnectorTypeText(name);
}

}  // namespace veltrane::scsi::ses
