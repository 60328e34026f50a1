// The managed-device document: what every device root serves for its
// device, the collection of devices, and the action inputs of a device.
//
//   auto dv = device::New({0, 2}, {4});          // every companion, the format and sanitize inputs
//   dv->Self = url; dv->ID = id; ...             // the root fills the rest
//   dv->offered.Reboot = true;                   // the actions this tree offers
//   dv->Set("Fans", fan::NewSes(r, &enc));       // a sub-document, from the package that makes it
//   auto fans = dv->Find<fan::Fans>("Fans");     // ... and back, typed (null when absent)
//   if (!full) dv->SetMembersToNil();            // links only
//   dv->SetWriteOnlyToNil();                     // before any answer
//   int status = dv->DoAction(w, r, &reqDev, false);   // a PUT body's action
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/cim/records.h"
#include "libs/logx/exec.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/record.h"
#include "component/base/call.h"

namespace veltrane {
namespace component::base {
class Call;
struct Resource;
}  // namespace component::base
namespace global { struct SystemType; }
}  // namespace veltrane

JSON_FIELD_TYPE(std::shared_ptr<veltrane::global::SystemType>);

namespace veltrane::device {

// Byte counts wider than 64 bits (capacities, bandwidths), written as a
// JSON integer.
struct BigInt {
  __int128 Value = 0;
  void AppendJSON(std::string& out, bool indent = false, int depth = 0) const;
  Error ReadJSON(std::string_view text);
};

// The runner of the package's commands (start-up, before the device roots).
void DoInit(const logx::ExecSource& exs);
const logx::ExecSource& ExecSource();

// ---------------------------------------------------------------------------
// Small records

struct IPAddress {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(IPAddress, std::optional<std::string>);
  static constexpr auto JSONFields() {
    return json::Describe(
        json::Own("IP addresses for the API on this Device. Model correspondence:{ DMTF | CIM v2.50 | "
                  "ManagedSystemElement.FSIPInterfaceSettingData.IPAddress }",
                  "IPAddress"),
        JSON_EMBED(IPAddress, Schema),
        JSON_DOC_TYPED(IPAddress, IPAddress, "string",
                       "IP addresses for the API on this Device. Model correspondence:{ DMTF | CIM v2.50 | "
                       "ManagedSystemElement.FSIPInterfaceSettingData.IPAddress }",
                       "IPAddress", json::Optional));
  }
};

struct IPAddresses {
  schema::SchemaPtr Schema;  // embedded
  std::vector<std::shared_ptr<device::IPAddress>> Members;
  static constexpr auto JSONFields() {
    return json::Describe(
        json::Own("Array of listening IP addresses for the API on this Device. Model correspondence:{ DMTF | CIM "
                  "v2.50 | ManagedSystemElement.FSIPInterfaceSettingData.IPAddress }",
                  "IPAddresses", "[]object"),
        JSON_EMBED(IPAddresses, Schema), JSON_FIELD(IPAddresses, Members, json::Optional));
  }
};
std::shared_ptr<IPAddresses> NewIPAddresses(const std::vector<std::string>& addresses);

// The secure-erase method of a format.
struct SecureErase {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(ID, std::optional<int64_t>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  std::vector<int64_t> supported;  // the methods the device offers, in method order

  void Documented();
  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Specify the type of secure erase during the format.", "SecureErase input"),
                          JSON_EMBED(SecureErase, Schema),
                          JSON_DOC(SecureErase, ID, "Secure erase numeric value.", "ID", json::Optional),
                          JSON_DOC(SecureErase, Name, "Secure erase description.", "Name", json::Optional),
                          JSON_INTERNAL(SecureErase, supported));
  }
};

// The format input.
struct Format {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<device::SecureErase> SecureErase;
  SCHEMA_DOC(SetCount, std::optional<int64_t>);

  void Documented();
  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Format input instance.", "Format", "object", false), JSON_EMBED(Format, Schema),
                          JSON_FIELD(Format, SecureErase, json::Optional),
                          JSON_DOC(Format, SetCount, "SetCount for the format; valid values: 1,2,4,8.",
                                   "SetCount input", json::Optional | json::Writable));
  }
};

// The sanitize input.
struct Sanitize {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(ID, std::optional<int64_t>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  std::vector<int64_t> supported;  // the methods the device offers, in method order

  void Documented();
  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Specify the type of sanitize.", "Sanitize input"), JSON_EMBED(Sanitize, Schema),
                          JSON_DOC(Sanitize, ID, "Sanitize numeric value.", "ID", json::Optional),
                          JSON_DOC(Sanitize, Name, "Sanitize description.", "Name", json::Optional),
                          JSON_INTERNAL(Sanitize, supported));
  }
};

// The secure-erase and sanitize methods and their texts.
extern const std::vector<std::pair<int64_t, std::string>> kSecureEraseMethods;
extern const std::vector<std::pair<int64_t, std::string>> kSanitizeMethods;

std::shared_ptr<Format> NewFormat(const std::vector<int64_t>& supportedSecureEraseIDs);

// ---------------------------------------------------------------------------
// Support

struct Support : component::base::TreeUsage {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(RemoteDebug, std::optional<bool>);
  // Whether the remote-debug switch is offered (its companion write-only).
  bool remoteDebugWritable = true;

  // The query's command: ("output", none), or the error. Only a
  // "remotedebug" key (any letter case) with one value "true" or "false"
  // (any letter case) runs anything.
  std::pair<std::string, Error> DoSupport(const logx::ExecSource& exs,
                                          const std::map<std::string, std::vector<std::string>>& inputs) const;
  void LinksOnly() { RemoteDebug.reset(); }
  std::string Usage(const std::string& tree) override;
  void Documented();

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Support instance.", "Support"), JSON_EMBED(Support, Schema),
                          JSON_NEVER(Support, HTTPInformationSchema),
                          JSON_DOC(Support, Self,
                                   "Self link to this Device. Model correspondence:{ IETF | RFC3986 | URI, IETF | "
                                   "RFC5988 | Web Linking }",
                                   "Self", json::Optional),
                          JSON_DOC(Support, RemoteDebug, "Enable or disable remote debug.", "RemoteDebug",
                                   json::Optional | json::Writable),
                          JSON_INTERNAL(Support, remoteDebugWritable));
  }
  JSON_RECORD(Support);
};

std::shared_ptr<Support> NewSupport();
// Whether remote debug is on (`remote_debug -e` exits 0), with its output.
std::pair<bool, std::string> GetSupportRemoteDebugEnabled(const logx::ExecSource& exs);

// The Support resource of a device tree: `build` makes the document of the
// request's device (with its Self), or answers the request itself and
// gives none. A GET with a query switches remote debug (administrators
// only) and answers the tool's output.
component::base::Resource SupportResource(std::function<std::shared_ptr<Support>(component::base::Call&)> build);

// The method information of the read-only documents (devices, support).
std::shared_ptr<schema::HTTPInformationSchema> ReadOnlyHTTPInformationSchema();

// ---------------------------------------------------------------------------
// Device

// The inputs a device tree offers: each makes its companion writable.
struct Offered {
  bool Name = false;
  bool Description = false;
  bool Reboot = false;
  bool Shutdown = false;
  bool FactoryReset = false;
  bool FirmwareActivate = false;
  bool AllLog = false;
};

// Where a sub-document shows in the device document. Every collection
// follows the device's own properties (End); the few sub-documents the
// document has always shown among them name their place.
enum class Place : uint8_t {
  End = 0,
  AfterChassisPackageType,  // InformationStructure, ApplicationSettings
  // Connections, Neighbors, Transceivers, Location (after EnclosureCover,
  // which no device with the first three has).
  BeforeIndicatorLED,
};

struct Device : component::base::TreeUsage {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(SelfAliases, std::vector<std::string>);
  std::shared_ptr<global::SystemType> SystemType;
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(ActiveQPairs, std::optional<uint64_t>);
  SCHEMA_DOC(Description, std::optional<std::string>);
  SCHEMA_DOC(ID, std::optional<std::string>);
  std::shared_ptr<cim::OperatingSystem> OperatingSystem;
  SCHEMA_DOC(ManagementPath, std::optional<std::string>);
  SCHEMA_DOC(SerialNumber, std::optional<std::string>);
  SCHEMA_DOC(Model, std::optional<std::string>);
  SCHEMA_DOC(Manufacturer, std::optional<std::string>);
  SCHEMA_DOC(MaxQPairs, std::optional<uint64_t>);
  std::shared_ptr<cim::Capabilities> Capabilities;
  std::shared_ptr<cim::Status> Status;
  SCHEMA_DOC(Hostname, std::optional<std::string>);
  SCHEMA_DOC(DurableName, std::optional<std::string>);
  SCHEMA_DOC(DeviceHandle, std::optional<std::string>);
  std::shared_ptr<device::IPAddresses> IPAddresses;
  SCHEMA_DOC(FactoryReset, std::optional<bool>);
  SCHEMA_DOC(FirmwareActivate, std::optional<bool>);
  SCHEMA_DOC(Reboot, std::optional<bool>);
  std::shared_ptr<device::Sanitize> Sanitize;
  SCHEMA_DOC(Shutdown, std::optional<bool>);
  SCHEMA_DOC(AllLog, std::optional<bool>);
  SCHEMA_DOC(Architecture, std::optional<std::string>);
  std::shared_ptr<cim::Bios> Bios;
  std::shared_ptr<cim::ChassisType> ChassisPackageType;
  SCHEMA_DOC(Domain, std::optional<std::string>);
  SCHEMA_DOC(Memory, std::optional<int64_t>);
  SCHEMA_DOC(RemainingMemory, std::optional<int64_t>);
  SCHEMA_DOC(PredictedLifeLeftPercent, std::optional<int64_t>);
  std::shared_ptr<cim::PowerState> PowerState;
  SCHEMA_DOC(PowerThrottled, std::optional<bool>);
  std::shared_ptr<cim::RackmountChassisType> Rackmountable;
  SCHEMA_DOC(RemainingCapacity, std::optional<BigInt>);
  SCHEMA_DOC(SlotNumber, std::optional<int64_t>);
  SCHEMA_DOC(TotalCapacity, std::optional<BigInt>);
  SCHEMA_DOC(RemainingBandwidth, std::optional<BigInt>);
  SCHEMA_DOC(MaximumBandwidth, std::optional<BigInt>);
  std::optional<std::string> EnclosureCover;
  std::shared_ptr<device::Format> Format;
  std::shared_ptr<cim::IndicatorLed> IndicatorLED;
  // The sub-documents (collections and the records with routes of their
  // own), in the order the document shows them: see Set.
  json::Links links;

  // Working state: the inputs this tree offers, the document's own texts
  // when a tree names it otherwise, and whether the storage and host-fact
  // companions are left out of the documentation.
  Offered offered;
  std::string ownDescription;
  std::string ownTitle;
  bool withoutHostSchemas = false;

  // Sets sub-document `name` (a literal: the name is not copied) to `doc`,
  // made by its package, which also makes the record code the link uses. A
  // name set before, or named by Order, keeps its place; a new one follows
  // the others of its place. A null `doc` shows nothing.
  template <class T>
  void Set(std::string_view name, std::shared_ptr<T> doc, Place place = Place::End) {
    SetLink(name, std::shared_ptr<void>(std::move(doc)), json::LinkOpsOf<T>(), place);
  }
  // For a builder that makes the sub-documents in another order than the
  // document shows them: their names in the document's order, before the
  // first Set.
  void Order(std::span<const std::string_view> names);
  // The sub-document `name` when it is set and a T, else null.
  template <class T>
  std::shared_ptr<T> Find(std::string_view name) const {
    const json::Link* l = FindLink(name);
    if (!l || !l->doc || l->ops != json::LinkOpsOf<T>()) return nullptr;
    return std::shared_ptr<T>(l->doc, static_cast<T*>(l->doc.get()));
  }
  bool Has(std::string_view name) const {
    const json::Link* l = FindLink(name);
    return l && l->doc;
  }
  // The request body's document read with the sub-documents this device
  // has (the others' keys are ignored).
  void LinkKindsOf(const Device& dv);

  // Links only: every collection without its members, every single
  // sub-document reduced to its link.
  void SetMembersToNil();
  // Removes the write-only inputs Format and Sanitize.
  void SetWriteOnlyToNil();
  // Carries out the one action the request device (or the firmware flag)
  // asks for and returns the status to answer (100: nothing asked).
  // Sets "Location" whenever a job's operation ran.
  int DoAction(component::base::Call& c, const Device* reqDev, bool doFwUpdate);

  std::string Usage(const std::string& tree) override;
  std::string String() const;
  void Documented();

 private:
  void SetLink(std::string_view name, std::shared_ptr<void> doc, const json::detail::FieldOps* ops, Place place);
  const json::Link* FindLink(std::string_view name) const;

 public:
  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(
        json::Own("Device instance.", "Device"),
        JSON_EMBED(Device, Schema),
        JSON_NEVER(Device, HTTPInformationSchema),
        JSON_DOC(Device, Self, "Self link to this Device. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web Linking }", "Self", Optional),
        JSON_DOC(Device, SelfAliases, "List of other URI paths to this Device. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web Linking }", "SelfAliases", Optional),
        JSON_FIELD(Device, SystemType, Optional),
        JSON_DOC(Device, Name, "User-defined friendly name of Device. Model correspondence:{ DMTF | CIM v2.50 | ManagedSystemElement.Name }", "Name", Optional),
        JSON_DOC(Device, ActiveQPairs, "Active q pairs", "Active q pairs", Optional),
        JSON_DOC(Device, Description, "User-defined description of Device. Model correspondence:{ DMTF | CIM v2.50 | ManagedSystemElement.Name }", "Name", Optional),
        JSON_DOC(Device, ID, "Unique Identifier of Device. Model correspondence:{ DMTF | CIM v2.50 | LogicalElement.DeviceID }", "ID", Optional),
        JSON_FIELD(Device, OperatingSystem, Optional),
        JSON_FIELD(Device, ManagementPath, Optional),
        JSON_FIELD(Device, ManagementPathSchema, Optional),
        JSON_DOC(Device, SerialNumber, "Serial number of Device. Model correspondence:{ DMTF | CIM v2.50 | ManagedSystemElement.SerialNumber }", "SerialNumber", Optional),
        JSON_DOC(Device, Model, "Model name or number of Device. Model correspondence:{ DMTF | CIM v2.50 | ManagedSystemElement.Model }", "Model", Optional),
        JSON_DOC(Device, Manufacturer, "Manufacturer of Device. Model correspondence:{ DMTF | CIM v2.50 | ManagedSystemElement.Manufacturer }", "Manufacturer", Optional),
        JSON_DOC(Device, MaxQPairs, "Maximum q pairs", "Maximum q pairs", Optional),
        JSON_FIELD(Device, Capabilities, Optional),
        JSON_FIELD(Device, Status, Optional),
        JSON_DOC(Device, Hostname, "Hostname of device. Model correspondence:{ DMTF | CIM v2.50 | Core.System.Hostname }", "Hostname", Optional),
        JSON_FIELD(Device, DurableName, Optional),
        JSON_FIELD(Device, DurableNameSchema, Optional),
        JSON_FIELD(Device, DeviceHandle, Optional),
        JSON_FIELD(Device, DeviceHandleSchema, Optional),
        JSON_FIELD(Device, IPAddresses, Optional),
        JSON_DOC(Device, FactoryReset, "Factory reset the system.", "Factory reset.", Optional | json::Writable),
        JSON_DOC(Device, FirmwareActivate, "Activate a previously loaded firmware.", "Firmware activate.", Optional | json::Writable),
        JSON_DOC(Device, Reboot, "Reboot the system.", "Reboot", Optional | json::Writable),
        JSON_FIELD(Device, Sanitize, Optional),
        JSON_DOC(Device, Shutdown, "Shutdown the system.", "Shutdown", Optional | json::Writable),
        JSON_DOC(Device, AllLog, "Retrieve the Controller's All Log Bundle file.", "Retrieve All Log Bundle.", Optional | json::Writable),
        JSON_DOC(Device, Architecture, "Architecture of device. Model correspondence:{ DMTF | CIM v2.50 | Application.Check.ArchitectureType }", "Architecture", Optional),
        JSON_FIELD(Device, Bios, Optional),
        JSON_FIELD(Device, ChassisPackageType, Optional),
        JSON_LINKS(Device, links, Place::AfterChassisPackageType),
        JSON_DOC(Device, Domain, "Domain of device. Model correspondence:{ DMTF | CIM v2.50 | Core.System.AdminDomain }", "Domain", Optional),
        JSON_DOC_TYPED(Device, Memory, "string", "Total memory of device in bytes. Model correspondence:{ DMTF | CIM v2.50 | LogicalDevice.StorageExtent.Memory.EndingAddress-StartingAddress }", "Memory", Optional),
        JSON_FIELD(Device, RemainingMemory, Optional),
        JSON_FIELD(Device, RemainingMemorySchema, Optional),
        JSON_DOC(Device, PredictedLifeLeftPercent, "PredictedLifeLeftPercent: The current amount of life left for this device if applicable: Percent value from 0-100", "PredictedLifeLeftPercent", Optional),
        JSON_FIELD(Device, PowerState, Optional),
        JSON_DOC(Device, PowerThrottled, "PowerThrottled", "Power throttled", Optional),
        JSON_FIELD(Device, Rackmountable, Optional),
        JSON_DOC_TYPED(Device, RemainingCapacity, "int", "Remaining storage capacity of device in bytes. Model correspondence:{ DMTF | CIM v2.50 | Core.Resource.Capacity }", "Capacity", Optional),
        JSON_DOC(Device, SlotNumber, "SlotNumber", "Slot number", Optional),
        JSON_DOC_TYPED(Device, TotalCapacity, "int", "Total storage capacity of device in bytes. Model correspondence:{ DMTF | CIM v2.50 | Core.Resource.Capacity }", "Capacity", Optional),
        JSON_FIELD(Device, RemainingBandwidth, Optional),
        JSON_FIELD(Device, RemainingBandwidthSchema, Optional),
        JSON_FIELD(Device, MaximumBandwidth, Optional),
        JSON_FIELD(Device, MaximumBandwidthSchema, Optional),
        JSON_FIELD(Device, EnclosureCover, Optional),
        JSON_FIELD(Device, Format, Optional),
        JSON_LINKS(Device, links, Place::BeforeIndicatorLED),
        JSON_FIELD(Device, IndicatorLED, Optional),
        JSON_LINKS(Device, links, Place::End),
        JSON_INTERNAL(Device, links),
        JSON_INTERNAL(Device, offered),
        JSON_INTERNAL(Device, ownDescription),
        JSON_INTERNAL(Device, ownTitle),
        JSON_INTERNAL(Device, withoutHostSchemas));
  }
  JSON_RECORD(Device);
};
using DevicePtr = std::shared_ptr<Device>;

struct Devices : component::base::TreeUsage {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  std::vector<DevicePtr> Members;
  std::string ownDescription;  // the tree's texts for the collection
  std::string ownTitle;

  size_t Len() const { return Members.size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap(Members[i], Members[j]); }
  // Sorts the members by ID in byte order.
  void Sort();
  void SetMembersToNil();
  void SetWriteOnlyToNil();
  std::string Usage(const std::string& tree) override;
  void Documented();

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Array of Devices.", "Devices", "[]object"), JSON_EMBED(Devices, Schema),
                          JSON_NEVER(Devices, HTTPInformationSchema),
                          JSON_DOC(Devices, Self,
                                   "Self link to this array of Devices. Model correspondence:{ IETF | RFC3986 | URI, "
                                   "IETF | RFC5988 | Web Linking }",
                                   "Self", json::Optional),
                          JSON_FIELD(Devices, Members, json::Optional),
                          JSON_INTERNAL(Devices, ownDescription), JSON_INTERNAL(Devices, ownTitle));
  }
  JSON_RECORD(Devices);
};

using DevicesPtr = std::shared_ptr<Devices>;

// A PUT on a device: the body's one action carried out and answered (400
// for a body that is no device document). A body that asks for no action
// goes to `unasked` when given, else answers 400.
void ServeAction(component::base::Call& c, Device& dv, const std::function<void(const Device& req)>& unasked = {});

// The collection (or its first member) as a tree answers it: the OPTIONS
// documentation (the usage text of the collection's or the member's
// methods, `words` naming the tree), else the data form (dataOnly) or the
// form with its schema parts. Without `full` the members are links only.
// Prunes the documents in place.
std::string DevicesText(http::Request& r, const DevicesPtr& dvs, std::string_view words, bool instance, bool dataOnly,
                        bool full);

// A device with the format input for `supportedSecureEraseIDs` and the
// sanitize input for `supportedSanitizeIDs`; nothing else set.
DevicePtr New(const std::vector<int64_t>& supportedSecureEraseIDs, const std::vector<int64_t>& supportedSanitizeIDs);
DevicesPtr NewDevices();

// The stand-in for a system that answered nothing usable.
DevicePtr UnknownDeviceSummary();

// One device per ID: later duplicates add their aliases and Self to the
// first one's SelfAliases. A device without ID or Self fails the whole
// merge: an empty list (logged).
std::vector<DevicePtr> AggregateDuplicateDeviceIdentifier(const std::vector<DevicePtr>& devices);

// Test seams of the access server's per-device factory reset: what removes
// the stored policies, analytics and reports (none yet), and the restart.
void SetFactoryResetRemovers(std::vector<std::function<void()>> removers);
void SetRestart(std::function<Error()> restart);
// The wait before the reboot of a Redfish-proxied device is answered (10 s).
void SetRedfishRebootWait(std::chrono::milliseconds d);

}  // namespace veltrane::device
