// Element records of the enclosure status page: one record per 4-byte status
// element, the common status byte (DescriptorHeader) first, then the fields
// of the element's type. Records are plain values held directly in the
// page's lists; a record allocates nothing beyond a long element name.
//
//   for (const auto& fan : pages.Page02->ElementFans) {
//     if (fan.Overall) continue;
//     ses::Elementer e(fan);   // name, status code, identify bit, kind
//     use(e.GetDescription(), e.GetElementStatusCode(), fan.ActualFanSpeed.Uint64());
//   }
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/abd/item.h"
#include "platform/json/record.h"

namespace veltrane::scsi::ses {

using ItemRef = std::optional<abd::Item>;

// Element type codes.
using ElementCodeValuesN = uint64_t;
inline constexpr ElementCodeValuesN SesElementCodeUnspecified = 0;
inline constexpr ElementCodeValuesN SesElementCodeDeviceSlot = 1;
inline constexpr ElementCodeValuesN SesElementCodePowerSupply = 2;
inline constexpr ElementCodeValuesN SesElementCodeFan = 3;
inline constexpr ElementCodeValuesN SesElementCodeTemperatureSensor = 4;
inline constexpr ElementCodeValuesN SesElementCodeDoor = 5;
inline constexpr ElementCodeValuesN SesElementCodeAudibleAlarm = 6;
inline constexpr ElementCodeValuesN SesElementCodeEsce = 7;
inline constexpr ElementCodeValuesN SesElementCodeSccControllerElectronics = 8;
inline constexpr ElementCodeValuesN SesElementCodeNonvolatileCache = 9;
inline constexpr ElementCodeValuesN SesElementCodeInvalidOperationReason = 10;
inline constexpr ElementCodeValuesN SesElementCodeUninterruptiblePowerSupply = 11;
inline constexpr ElementCodeValuesN SesElementCodeDisplay = 12;
inline constexpr ElementCodeValuesN SesElementCodeKeyEntryPad = 13;
inline constexpr ElementCodeValuesN SesElementCodeEnclosure = 14;
inline constexpr ElementCodeValuesN SesElementCodeSCSIPortTransciever = 15;
inline constexpr ElementCodeValuesN SesElementCodeLanguage = 16;
inline constexpr ElementCodeValuesN SesElementCodeCommunicationPort = 17;
inline constexpr ElementCodeValuesN SesElementCodeVoltageSensor = 18;
inline constexpr ElementCodeValuesN SesElementCodeCurrentSensor = 19;
inline constexpr ElementCodeValuesN SesElementCodeSCSITargetPort = 20;
inline constexpr ElementCodeValuesN SesElementCodeSCSIInitiatorPort = 21;
inline constexpr ElementCodeValuesN SesElementCodeSimpleSubenclosure = 22;
inline constexpr ElementCodeValuesN SesElementCodeArrayDeviceSlot = 23;
inline constexpr ElementCodeValuesN SesElementCodeSASExpander = 24;
inline constexpr ElementCodeValuesN SesElementCodeSASConnector = 25;
inline constexpr ElementCodeValuesN SesElementCodeNic = 128;

// Element status codes (bits 3-0 of an element's first byte).
using EscValuesN = uint64_t;
inline constexpr EscValuesN EscUnsupported = 0;
inline constexpr EscValuesN EscOk = 1;
inline constexpr EscValuesN EscCritical = 2;
inline constexpr EscValuesN EscNoncritical = 3;
inline constexpr EscValuesN EscUnrecoverable = 4;
inline constexpr EscValuesN EscNotInstalled = 5;
inline constexpr EscValuesN EscUnknown = 6;
inline constexpr EscValuesN EscNotAvailable = 7;
inline constexpr EscValuesN EscNoAccessAllowed = 8;
inline constexpr EscValuesN EscTmqSlotDisabled = 9;

// Size of one status element, and of the fixed part of an element
// descriptor.
inline constexpr uint16_t descriptorLengthBytes = 4;

// The marker in a connector type name behind which its largest number of
// phys stands.
inline constexpr std::string_view maxNumberOfPhys = "max number of phys:";

// The name of an element status code; "" for codes without one (9 to 15).
std::string_view ElementStatusCodeText(uint64_t code);
// The name of a connector type code (0 to 127; "" beyond).
std::string_view ConnectorTypeText(uint64_t code);
// The phy count a connector type name states after maxNumberOfPhys; 0
// without one.
int PhysInConnectorTypeText(std::string_view text);

// Four bytes written to JSON in standard Base64.
struct ControlBitMask {
  std::array<uint8_t, 4> Bytes{};
  void AppendJSON(std::string& out, bool indent, int depth) const;
};

// The common first part of every element record: the name and the status
// byte, and where the element keeps its identify bit.
struct DescriptorHeader {
  std::string Description;
  abd::Item Select;
  abd::Item PrdFail;
  abd::Item Disabled;
  abd::Item Swap;
  abd::Item ElementStatusCode;
  // Bits of the element's four bytes cleared when the page goes back as a
  // control page; byte i applies to element byte i.
  ControlBitMask ReservedControlBitMask;
  ItemRef Ident;  // typed records only
  // The type's overall element (the first of each type header's group).
  bool Overall = false;

  const std::string& GetDescription() const { return Description; }
  uint64_t GetElementStatusCode() const { return ElementStatusCode.Uint64(); }
  // 0 for records without an identify field.
  uint64_t GetIdent() const { return Ident ? Ident->Uint64() : 0; }

  // Loads the status byte at `recordIndex` (not moved).
  void init(uint16_t& recordIndex, std::string_view data);
};

// The header's members as fields of a record that derives from it.
#define SES_DESCRIPTOR_HEADER_FIELDS(R)                                                          \
  JSON_FIELD(R, Description), JSON_FIELD(R, Select), JSON_FIELD(R, PrdFail),                   \
      JSON_FIELD(R, Disabled), JSON_FIELD(R, Swap), JSON_FIELD(R, ElementStatusCode),          \
      JSON_FIELD(R, ReservedControlBitMask), JSON_FIELD(R, Ident, ::veltrane::json::Optional),    \
      JSON_INTERNAL(R, Overall)

// Records with the status byte alone.
#define SES_PLAIN_ELEMENT(Name)                                                                   \
  struct Name : DescriptorHeader {                                                                \
    void init(uint16_t& recordIndex, std::string_view data);                                      \
    static constexpr auto JSONFields() { return ::veltrane::json::Describe(SES_DESCRIPTOR_HEADER_FIELDS(Name)); } \
    JSON_RECORD(Name);                                                                            \
  }
SES_PLAIN_ELEMENT(ElementUnspecified);
SES_PLAIN_ELEMENT(ElementDeviceSlot);
SES_PLAIN_ELEMENT(ElementDoor);
SES_PLAIN_ELEMENT(ElementAudibleAlarm);
SES_PLAIN_ELEMENT(ElementSccControllerElectronic);
SES_PLAIN_ELEMENT(ElementNonvolatileCache);
SES_PLAIN_ELEMENT(ElementInvalidOperationReason);
SES_PLAIN_ELEMENT(ElementUninterruptiblePowerSupply);
SES_PLAIN_ELEMENT(ElementDisplay);
SES_PLAIN_ELEMENT(ElementKeyPadEntry);
SES_PLAIN_ELEMENT(ElementSCSIPort);
SES_PLAIN_ELEMENT(ElementLanguage);
SES_PLAIN_ELEMENT(ElementCommunicationPort);
SES_PLAIN_ELEMENT(ElementSCSITargetPort);
SES_PLAIN_ELEMENT(ElementSCSIInitiatorPort);
SES_PLAIN_ELEMENT(ElementSimpleSubenclosure);
SES_PLAIN_ELEMENT(ElementNic);
// An element of a type code without a record type: read, then dropped.
SES_PLAIN_ELEMENT(ElementUnknown);
#undef SES_PLAIN_ELEMENT

struct ElementPowerSupply : DescriptorHeader {
  abd::Item RequestOn, DoNotRemove, HotSwap, DcOverVoltage, DcUnderVoltage, DcOverCurrent, OverTmpFail, TempWarn,
      AcFail, DcFail, Off;

  void init(uint16_t& recordIndex, std::string_view data);
  static constexpr std::string_view GetType() { return "powersupply"; }
  DescriptorHeader& getDescriptorHeader() { return *this; }
  static constexpr auto JSONFields() {
    using R = ElementPowerSupply;
    return json::Describe(SES_DESCRIPTOR_HEADER_FIELDS(R), JSON_FIELD(R, RequestOn), JSON_FIELD(R, DoNotRemove),
                          JSON_FIELD(R, HotSwap), JSON_FIELD(R, DcOverVoltage), JSON_FIELD(R, DcUnderVoltage),
                          JSON_FIELD(R, DcOverCurrent), JSON_FIELD(R, OverTmpFail), JSON_FIELD(R, TempWarn),
                          JSON_FIELD(R, AcFail), JSON_FIELD(R, DcFail), JSON_FIELD(R, Off));
  }
  JSON_RECORD(ElementPowerSupply);
};

// Cooling element.
struct ElementFan : DescriptorHeader {
  abd::Item RequestOn, DoNotRemove, ActualFanSpeed, HotSwap;

  void init(uint16_t& recordIndex, std::string_view data);
  static constexpr std::string_view GetType() { return "fan"; }
  DescriptorHeader& getDescriptorHeader() { return *this; }
  static constexpr auto JSONFields() {
    using R = ElementFan;
    return json::Describe(SES_DESCRIPTOR_HEADER_FIELDS(R), JSON_FIELD(R, RequestOn), JSON_FIELD(R, DoNotRemove),
                          JSON_FIELD(R, ActualFanSpeed), JSON_FIELD(R, HotSwap));
  }
  JSON_RECORD(ElementFan);
};

struct ElementTemperatureSensor : DescriptorHeader {
  abd::Item Temperature;  // raw: degrees Celsius + 20

  void init(uint16_t& recordIndex, std::string_view data);
  static constexpr std::string_view GetType() { return "temperaturesensor"; }
  DescriptorHeader& getDescriptorHeader() { return *this; }
  static constexpr auto JSONFields() {
    using R = ElementTemperatureSensor;
    return json::Describe(SES_DESCRIPTOR_HEADER_FIELDS(R), JSON_FIELD(R, Temperature));
  }
  JSON_RECORD(ElementTemperatureSensor);
};

// Enclosure services controller electronics (the I/O modules).
struct ElementEsce : DescriptorHeader {
  abd::Item DoNotRemove, Rmv, Report, HotSwap;

  void init(uint16_t& recordIndex, std::string_view data);
  static constexpr std::string_view GetType() { return "esce"; }
  DescriptorHeader& getDescriptorHeader() { return *this; }
  static constexpr auto JSONFields() {
    using R = ElementEsce;
    return json::Describe(SES_DESCRIPTOR_HEADER_FIELDS(R), JSON_FIELD(R, DoNotRemove), JSON_FIELD(R, Rmv),
                          JSON_FIELD(R, Report), JSON_FIELD(R, HotSwap));
  }
  JSON_RECORD(ElementEsce);
};

// The enclosure itself; status and control fields share bits 2 and 3.
struct ElementEnclosure : DescriptorHeader {
  abd::Item PowerCycleRequest, PowerCycleDelay, PowerOffDuration, TimeUntilPowerCycle, RequestedPowerOffDuration;

  void init(uint16_t& recordIndex, std::string_view data);
  DescriptorHeader& getDescriptorHeader() { return *this; }
  static constexpr auto JSONFields() {
    using R = ElementEnclosure;
    return json::Describe(SES_DESCRIPTOR_HEADER_FIELDS(R), JSON_FIELD(R, PowerCycleRequest),
                          JSON_FIELD(R, PowerCycleDelay), JSON_FIELD(R, PowerOffDuration),
                          JSON_FIELD(R, TimeUntilPowerCycle), JSON_FIELD(R, RequestedPowerOffDuration));
  }
  JSON_RECORD(ElementEnclosure);
};

struct ElementVoltageSensor : DescriptorHeader {
  abd::Item Voltage;  // 10 mV units

  void init(uint16_t& recordIndex, std::string_view data);
  static constexpr std::string_view GetType() { return "voltagesensor"; }
  DescriptorHeader& getDescriptorHeader() { return *this; }
  static constexpr auto JSONFields() {
    using R = ElementVoltageSensor;
    return json::Describe(SES_DESCRIPTOR_HEADER_FIELDS(R), JSON_FIELD(R, Voltage));
  }
  JSON_RECORD(ElementVoltageSensor);
};

struct ElementCurrentSensor : DescriptorHeader {
  abd::Item Current;  // 10 mA units

  void init(uint16_t& recordIndex, std::string_view data);
  static constexpr std::string_view GetType() { return "currentsensor"; }
  DescriptorHeader& getDescriptorHeader() { return *this; }
  static constexpr auto JSONFields() {
    using R = ElementCurrentSensor;
    return json::Describe(SES_DESCRIPTOR_HEADER_FIELDS(R), JSON_FIELD(R, Current));
  }
  JSON_RECORD(ElementCurrentSensor);
};

struct ElementArrayDeviceSlot : DescriptorHeader {
  abd::Item DeviceOff;

  void init(uint16_t& recordIndex, std::string_view data);
  static constexpr std::string_view GetType() { return "arraydeviceslot"; }
  DescriptorHeader& getDescriptorHeader() { return *this; }
  static constexpr auto JSONFields() {
    using R = ElementArrayDeviceSlot;
    return json::Describe(SES_DESCRIPTOR_HEADER_FIELDS(R), JSON_FIELD(R, DeviceOff));
  }
  JSON_RECORD(ElementArrayDeviceSlot);
};

// Identify bit only; controls do not take expanders.
struct ElementSASExpander : DescriptorHeader {
  void init(uint16_t& recordIndex, std::string_view data);
  static constexpr std::string_view GetType() { return "sasexpander"; }
  static constexpr auto JSONFields() { return json::Describe(SES_DESCRIPTOR_HEADER_FIELDS(ElementSASExpander)); }
  JSON_RECORD(ElementSASExpander);
};

struct ElementSASConnector : DescriptorHeader {
  abd::Item ConnectorType, ConnectorPhysicalLink, Mated, Oc;
  // The largest number of physical links the connector type states.
  int NumberOfPciePhys = 0;

  void init(uint16_t& recordIndex, std::string_view data);
  static constexpr std::string_view GetType() { return "connector"; }
  DescriptorHeader& getDescriptorHeader() { return *this; }
  static constexpr auto JSONFields() {
    using R = ElementSASConnector;
    return json::Describe(SES_DESCRIPTOR_HEADER_FIELDS(R), JSON_FIELD(R, ConnectorType),
                          JSON_FIELD(R, ConnectorPhysicalLink), JSON_FIELD(R, Mated), JSON_FIELD(R, Oc),
                          JSON_FIELD(R, NumberOfPciePhys, json::Optional));
  }
  JSON_RECORD(ElementSASConnector);
};

// Records whose status byte the element and indicator controls change.
template <class E>
concept HasDescriptorHeader = requires(E& e) {
  { e.getDescriptorHeader() } -> std::same_as<DescriptorHeader&>;
};

// Element records that the element collections take: they have a kind.
template <class E>
concept ElementRecord = std::derived_from<E, DescriptorHeader> && requires {
  { E::GetType() } -> std::convertible_to<std::string_view>;
};

// One element seen by the element collections: its name, status code,
// identify bit and kind. A view: the record must outlive it.
class Elementer {
 public:
  template <ElementRecord E>
  Elementer(const E& e)  // NOLINT: implicit, any element record is one
      : header_(&e), type_(E::GetType()) {}

  const std::string& GetDescription() const { return header_->GetDescription(); }
  uint64_t GetElementStatusCode() const { return header_->GetElementStatusCode(); }
  uint64_t GetIdent() const { return header_->GetIdent(); }
  std::string_view GetType() const { return type_; }

 private:
  const DescriptorHeader* header_;
  std::string_view type_;
};

}  // namespace veltrane::scsi::ses
