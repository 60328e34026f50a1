// The enclosure-services diagnostic pages of one enclosure: read through
// sg_ses or the enclosure manager's socket, each page kept as its raw bytes
// and laid out as byte-field descriptors. Control pages go back the same way.
//
//   ses::Pages pages;
//   pages.DeviceHandle = "/dev/sg3";            // empty over the socket
//   if (Error err = pages.GetSesSupportedPages(&runner, {})) log(err.Message());
//   for (const auto& psu : pages.Page02->ElementPowerSupplies) ...
//
// A Pages record belongs to one task; make a new one for fresh pages. The
// socket transport serialises the whole process's exchanges with the
// enclosure manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/abd/item.h"
#include "libs/logx/exec.h"
#include "libs/scsi/ses/additional.h"
#include "libs/scsi/ses/elements.h"
#include "platform/error/error.h"
#include "platform/json/record.h"

namespace veltrane::scsi::ses {

// ---------------------------------------------------------------------------
// Transport

// How pages travel, for the whole process.
using ImplementationN = int;
inline constexpr ImplementationN SgUtils = 0;  // sg_ses through the command runner
inline constexpr ImplementationN Socket = 1;   // the enclosure manager
// SgUtils at start; the enclosure management blade's chassis tree moves it
// to Socket, and nothing moves it back.
extern std::atomic<ImplementationN> Implementation;

// Enclosure-manager requests.
inline constexpr uint8_t protocolVersion = 1;
inline constexpr uint8_t sourceEntityType = 1;
inline constexpr uint8_t pelmarSesGet = 0x50;
inline constexpr uint8_t pelmarSesSet = 0x51;
inline constexpr std::size_t bistMaxMessageSize = 8192;
inline constexpr int bmcConnectionTimeoutMs = 25;
inline constexpr int bmcSocketTimeout = 2000;
inline constexpr std::string_view enclosureManagerSocket = "localhost:44441";

// One exchange with the enclosure manager under the process-wide lock: the
// next message ID, the request, the reply's data. Shared by page reads and
// writes and the self-test commands.
Error SendToEnclosureManager(uint8_t sourceEntity, std::vector<uint8_t> data, std::vector<uint8_t>& reply);
// The socket the enclosure manager listens on ("localhost:44441" in the
// working directory unless a test points elsewhere).
void SetEnclosureManagerAddress(std::string address);
// Sets the message ID counter; the next request carries id + 1.
void SetMessageIDCounter(uint16_t id);

// Whether a device handle may be handed to sg_ses: a device path under /dev
// of letters, digits and "_-.:/" without "..".
bool ValidDeviceHandle(std::string_view handle);

// ---------------------------------------------------------------------------
// Page records

// Raw page bytes, written to JSON in standard Base64.
struct PageBytes : std::string {
  using std::string::string;
  explicit PageBytes(std::string s) : std::string(std::move(s)) {}
  void AppendJSON(std::string& out, bool indent, int depth) const;
};

// The first members of every page record.
struct PageHeader {
  std::optional<PageBytes> Data;  // the page exactly as the transport returned it
  ItemRef PageCode;
  ItemRef PageLength;
};

#define SES_PAGE_HEADER_FIELDS(R) \
  JSON_FIELD(R, Data, ::veltrane::json::Optional), JSON_FIELD(R, PageCode, ::veltrane::json::Optional), \
      JSON_FIELD(R, PageLength, ::veltrane::json::Optional)

// Supported diagnostic pages.
struct Page00 : PageHeader {
  ItemRef Reserved01;
  ItemRef SupportedPageList;  // one page code per byte

  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() {
    using R = Page00;
    return json::Describe(SES_PAGE_HEADER_FIELDS(R), JSON_FIELD(R, SupportedPageList, json::Optional));
  }
};

// One subenclosure of the configuration page.
struct EnclosureDescriptor {
  ItemRef RelativeEnclosureServicesProcessIdentifier;
  ItemRef NumberOfEnclosureServicesProcesses;
  ItemRef SubenclosureIdentifier;
  ItemRef NumberOfTypeDescriptorHeaders;
  ItemRef EnclosureDescriptorLength;
  ItemRef EnclosureLogicalIdentifier;
  ItemRef EnclosureVendorIdentification;
  ItemRef ProductIdentification;
  ItemRef ProductRevisionLevel;
  ItemRef VendorSpecificEnclosureInformation;

  static constexpr auto JSONFields() {
    using R = EnclosureDescriptor;
    using json::Optional;
    return json::Describe(JSON_FIELD(R, RelativeEnclosureServicesProcessIdentifier, Optional),
                          JSON_FIELD(R, NumberOfEnclosureServicesProcesses, Optional),
                          JSON_FIELD(R, SubenclosureIdentifier, Optional),
                          JSON_FIELD(R, NumberOfTypeDescriptorHeaders, Optional),
                          JSON_FIELD(R, EnclosureDescriptorLength, Optional),
                          JSON_FIELD(R, EnclosureLogicalIdentifier, Optional),
                          JSON_FIELD(R, EnclosureVendorIdentification, Optional),
                          JSON_FIELD(R, ProductIdentification, Optional),
                          JSON_FIELD(R, ProductRevisionLevel, Optional),
                          JSON_FIELD(R, VendorSpecificEnclosureInformation, Optional));
  }
};

// One element type of the configuration page; its position is the type
// index that orders the element groups of the status, threshold and
// descriptor pages.
struct TypeDescriptorHeader {
  std::string Description;  // the type descriptor text, "" when not printable
  abd::Item ElementType;
  abd::Item NumberOfPossibleElements;
  abd::Item SubenclosureIdentifier;
  abd::Item TypeDescriptorTextLength;

  static constexpr auto JSONFields() {
    using R = TypeDescriptorHeader;
    return json::Describe(JSON_FIELD(R, Description), JSON_FIELD(R, ElementType),
                          JSON_FIELD(R, NumberOfPossibleElements), JSON_FIELD(R, SubenclosureIdentifier),
                          JSON_FIELD(R, TypeDescriptorTextLength));
  }
};

// Configuration.
struct Page01 : PageHeader {
  ItemRef NumberOfSecondarySubenclosures;
  ItemRef GenerationCode;
  std::vector<EnclosureDescriptor> EnclosureDescriptors;  // primary first
  std::vector<TypeDescriptorHeader> TypeDescriptorHeaders;
  std::vector<abd::Item> TypeDescriptorTexts;

  // The type index of the first header of `elementType`.
  std::pair<uint64_t, Error> ElementTypeDescriptorIndex(ElementCodeValuesN elementType) const;
  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() {
    using R = Page01;
    using json::Optional;
    return json::Describe(SES_PAGE_HEADER_FIELDS(R), JSON_FIELD(R, NumberOfSecondarySubenclosures, Optional),
                          JSON_FIELD(R, GenerationCode, Optional), JSON_FIELD(R, EnclosureDescriptors),
                          JSON_FIELD(R, TypeDescriptorHeaders), JSON_FIELD(R, TypeDescriptorTexts));
  }
};

// Help text.
struct Page03 : PageHeader {
  ItemRef Oblsolete;
  ItemRef PrimarySubenclosureHelpText;

  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() {
    using R = Page03;
    using json::Optional;
    return json::Describe(SES_PAGE_HEADER_FIELDS(R), JSON_FIELD(R, Oblsolete, Optional),
                          JSON_FIELD(R, PrimarySubenclosureHelpText, Optional));
  }
};

// String In.
struct Page04 : PageHeader {
  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() { return json::Describe(SES_PAGE_HEADER_FIELDS(Page04)); }
};

// Threshold In.
struct Page05 : PageHeader {
  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() { return json::Describe(SES_PAGE_HEADER_FIELDS(Page05)); }
};

// One element descriptor: a length and a text.
struct ElementDescriptor {
  ItemRef Reserved00;
  ItemRef DescriptorLength;
  ItemRef Descriptor;

  static constexpr auto JSONFields() {
    using R = ElementDescriptor;
    return json::Describe(JSON_FIELD(R, DescriptorLength, json::Optional),
                          JSON_FIELD(R, Descriptor, json::Optional));
  }
};

// The descriptors of one element type.
struct ElementDescriptorByTypeDescriptor {
  ses::ElementDescriptor OverallDescriptor;
  std::vector<ses::ElementDescriptor> ElementDescriptor;  // one per possible element

  static constexpr auto JSONFields() {
    using R = ElementDescriptorByTypeDescriptor;
    return json::Describe(JSON_FIELD(R, OverallDescriptor), JSON_FIELD(R, ElementDescriptor, json::Optional));
  }
};

// Element descriptors: the names of the elements.
struct Page07 : PageHeader {
  ItemRef Reserved01;
  ItemRef GenerationCode;
  std::vector<ses::ElementDescriptorByTypeDescriptor> ElementDescriptorByTypeDescriptor;

  // The trimmed text of element `elementIndex` (0: the overall element) of
  // type index `typeIndex`, made an ID with `asID`; "" out of range.
  std::string DescriptorString(std::size_t typeIndex, std::size_t elementIndex, bool asID) const;
  // The descriptor of individual element `elementIndex` (0-based, the
  // overall one not counted) of type index `overallIndex`, or null.
  const ses::ElementDescriptor* GetElementDescriptorByTypeDescriptor(std::size_t overallIndex,
                                                                     std::size_t elementIndex) const;
  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() {
    using R = Page07;
    using json::Optional;
    return json::Describe(SES_PAGE_HEADER_FIELDS(R), JSON_FIELD(R, GenerationCode, Optional),
                          JSON_FIELD(R, ElementDescriptorByTypeDescriptor, Optional));
  }
};

// Enclosure status: the summary flags and, per element type, its elements
// in page order. Each type header of the configuration page contributes its
// overall element (Overall set) and its individual elements to the list of
// its type, so a type that several subenclosures report has all of their
// elements, names kept unique within the list.
struct Page02 : PageHeader {
  ItemRef Reserved01;
  ItemRef Invop;
  ItemRef Info;
  ItemRef NonCrit;
  ItemRef Crit;
  ItemRef Unrecov;
  ItemRef GenerationCode;
  std::vector<ElementUnspecified> ElementUnspecifieds;
  std::vector<ElementDeviceSlot> ElementDeviceSlots;
  std::vector<ElementPowerSupply> ElementPowerSupplies;
  std::vector<ElementFan> ElementFans;
  std::vector<ElementTemperatureSensor> ElementTemperatureSensors;
  std::vector<ElementDoor> ElementDoors;
  std::vector<ElementAudibleAlarm> ElementAudibleAlarms;
  std::vector<ElementEsce> ElementEsces;
  std::vector<ElementSccControllerElectronic> ElementSccControllerElectronics;
  std::vector<ElementNonvolatileCache> ElementNonvolatileCaches;
  std::vector<ElementInvalidOperationReason> ElementInvalidOperationReasons;
  std::vector<ElementUninterruptiblePowerSupply> ElementUninterruptiblePowerSupplies;
  std::vector<ElementDisplay> ElementDisplays;
  std::vector<ElementKeyPadEntry> ElementKeyPadEntries;
  std::vector<ElementEnclosure> ElementEnclosures;
  std::vector<ElementSCSIPort> ElementSCSIPorts;
  std::vector<ElementLanguage> ElementLanguages;
  std::vector<ElementCommunicationPort> ElementCommunicationPorts;
  std::vector<ElementVoltageSensor> ElementVoltageSensors;
  std::vector<ElementCurrentSensor> ElementCurrentSensors;
  std::vector<ElementSCSITargetPort> ElementSCSITargetPorts;
  std::vector<ElementSCSIInitiatorPort> ElementSCSIInitiatorPorts;
  std::vector<ElementSimpleSubenclosure> ElementSimpleSubenclosures;
  std::vector<ElementArrayDeviceSlot> ElementArrayDeviceSlots;
  std::vector<ElementSASExpander> ElementSASExpanders;
  std::vector<ElementSASConnector> ElementSASConnectors;
  std::vector<ElementNic> ElementNics;

  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() {
    using R = Page02;
    using json::Optional;
    return json::Describe(
        SES_PAGE_HEADER_FIELDS(R), JSON_FIELD(R, Invop, Optional), JSON_FIELD(R, Info, Optional),
        JSON_FIELD(R, NonCrit, Optional), JSON_FIELD(R, Crit, Optional), JSON_FIELD(R, Unrecov, Optional),
        JSON_FIELD(R, GenerationCode, Optional),
        json::Field("ElementUnspecified", &R::ElementUnspecifieds, Optional),
        json::Field("ElementDeviceSlot", &R::ElementDeviceSlots, Optional),
        json::Field("ElementPowerSupply", &R::ElementPowerSupplies, Optional),
        json::Field("ElementFan", &R::ElementFans, Optional),
        json::Field("ElementTemperatureSensor", &R::ElementTemperatureSensors, Optional),
        json::Field("ElementDoor", &R::ElementDoors, Optional),
        json::Field("ElementAudibleAlarm", &R::ElementAudibleAlarms, Optional),
        json::Field("ElementEsce", &R::ElementEsces, Optional),
        json::Field("ElementSccControllerElectronic", &R::ElementSccControllerElectronics, Optional),
        json::Field("ElementNonvolatileCache", &R::ElementNonvolatileCaches, Optional),
        json::Field("ElementInvalidOperationReason", &R::ElementInvalidOperationReasons, Optional),
        json::Field("ElementUninterruptiblePowerSupply", &R::ElementUninterruptiblePowerSupplies, Optional),
        json::Field("ElementDisplay", &R::ElementDisplays, Optional),
        json::Field("ElementKeyPadEntry", &R::ElementKeyPadEntries, Optional),
        json::Field("ElementEnclosure", &R::ElementEnclosures, Optional),
        json::Field("ElementSCSIPort", &R::ElementSCSIPorts, Optional),
        json::Field("ElementLanguage", &R::ElementLanguages, Optional),
        json::Field("ElementCommunicationPort", &R::ElementCommunicationPorts, Optional),
        json::Field("ElementVoltageSensor", &R::ElementVoltageSensors, Optional),
        json::Field("ElementCurrentSensor", &R::ElementCurrentSensors, Optional),
        json::Field("ElementSCSITargetPort", &R::ElementSCSITargetPorts, Optional),
        json::Field("ElementSCSIInitiatorPort", &R::ElementSCSIInitiatorPorts, Optional),
        json::Field("ElementSimpleSubenclosure", &R::ElementSimpleSubenclosures, Optional),
        json::Field("ElementArrayDeviceSlot", &R::ElementArrayDeviceSlots, Optional),
        json::Field("ElementSASExpander", &R::ElementSASExpanders, Optional),
        json::Field("ElementSASConnector", &R::ElementSASConnectors, Optional),
        json::Field("ElementNic", &R::ElementNics, Optional));
  }
};

// Additional element status: per device slot and array device slot, how
// its drive is addressed. Entry k of a list belongs to the individual
// element k + 1 of its type in pages 0x02 and 0x07 when the configuration
// has one header of the type; with several, the lists follow the headers
// one after the other, as page 0x02's lists do (without overall elements).
// The descriptors of expanders, SCSI ports and controller electronics are
// stepped over.
struct Page0A : PageHeader {
  ItemRef Reserved01;
  ItemRef GenerationCode;
  std::vector<AdditionalDeviceSlot> AdditionalDeviceSlots;
  std::vector<AdditionalDeviceSlot> AdditionalArrayDeviceSlots;

  // The position of the array device slot holding the drive whose serial
  // number or SAS address (hex without separators) is `snOrSAS`, compared
  // in lower case and, with asID, as IDs; -1 when none does. A PCI Express
  // slot is matched by its serial number only.
  int ArrayDeviceSlotIndexForSnOrSASAddress(std::string_view snOrSAS, bool asID) const;
  // The drive serial number (PCI Express slot, text as read) or SAS address
  // (the first phy that has one) of array device slot `ads`; at most one is
  // not empty, both are for a position without a slot.
  std::pair<std::string, std::string> SerialNumberOrSASAddress(std::size_t ads) const;
  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() {
    using R = Page0A;
    using json::Optional;
    return json::Describe(SES_PAGE_HEADER_FIELDS(R), JSON_INTERNAL(R, Reserved01),
                          JSON_FIELD(R, GenerationCode, Optional), JSON_FIELD(R, AdditionalDeviceSlots, Optional),
                          JSON_FIELD(R, AdditionalArrayDeviceSlots, Optional));
  }
};

// ---------------------------------------------------------------------------
// The page set

struct Pages {
  std::string DeviceHandle;  // e.g. /dev/sg3; empty over the socket
  std::unique_ptr<ses::Page00> Page00;
  std::unique_ptr<ses::Page01> Page01;
  std::unique_ptr<ses::Page02> Page02;
  std::unique_ptr<ses::Page03> Page03;
  std::unique_ptr<ses::Page04> Page04;
  std::unique_ptr<ses::Page05> Page05;
  std::unique_ptr<ses::Page07> Page07;
  std::unique_ptr<ses::Page0A> Page0A;

  // Reads the listed pages not read yet (empty list: those page 0x00 lists);
  // page 0x00 first. The readers' error texts, joined.
  Error GetSesSupportedPages(const logx::ExecSource* execSource, const std::vector<uint8_t>& pageList);
  // Each reads its page into its record (made when absent). A failed read is
  // logged and returned; whatever bytes came are parsed all the same. The
  // readers of pages 0x02, 0x05, 0x07 and 0x0A read page 0x01 first when it
  // is absent (0x02 and 0x0A also page 0x07). The runner may be null over
  // the socket.
  Error GetPage00(const logx::ExecSource* execSource);
  Error GetPage01(const logx::ExecSource* execSource);
  Error GetPage02(const logx::ExecSource* execSource);
  Error GetPage03(const logx::ExecSource* execSource);
  Error GetPage04(const logx::ExecSource* execSource);
  Error GetPage05(const logx::ExecSource* execSource);
  Error GetPage07(const logx::ExecSource* execSource);
  Error GetPage0A(const logx::ExecSource* execSource);

  // One raw page of the device; every byte the device sent is kept.
  std::pair<std::string, logx::CmdError> getSesPageData(int pageNumber, const logx::ExecSource* execSource) const;
  // Sends page 2 (Page02's Data) or 5 (Page05's Data) whole as a control
  // page to `deviceHandle` (over the socket: to the enclosure manager).
  logx::CmdError PutPage(int pageNumber, const std::string& deviceHandle, const logx::ExecSource* execSource) const;

  static constexpr auto JSONFields() {
    using R = Pages;
    using json::Optional;
    return json::Describe(JSON_FIELD(R, Page00, Optional), JSON_FIELD(R, Page01, Optional),
                          JSON_FIELD(R, Page02, Optional), JSON_FIELD(R, Page03, Optional),
                          JSON_FIELD(R, Page04, Optional), JSON_FIELD(R, Page05, Optional),
                          JSON_FIELD(R, Page07, Optional), JSON_FIELD(R, Page0A, Optional));
  }
};

}  // namespace veltrane::scsi::ses
