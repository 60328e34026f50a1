// The Controllers collection of an enclosure: its I/O modules and host
// expansion modules, one member per enclosure-services controller element
// of the status page, named and described from the element's descriptor
// ("ESCE_IOMA,<part>,<serial>,<SAS address>,<address>,<MAC>,<version>")
// with the module's protocol from the additional status page. PUT on a
// module switches its locate LED (compute nodes, proxied enclosures) or
// reboots it as the job "Reboot_<device>_<controller>"; GET with
// "e6log=true" or "alllog=true" answers the log bundles of bundle.h.
//
//   auto controllers = controller::NewSes(r, enc.get());              // null without controllers
//   controller::Handler(controllers, c, enc.get(), &runner);       // enc: the enclosure the request names
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/element.h"
#include "libs/cim/records.h"
#include "libs/logx/exec.h"

namespace veltrane::element::controller {

namespace base = component::base;

struct DNSSettings {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(DNSServerAddresses, std::vector<std::string>);
  SCHEMA_DOC(DNSSearchDomains, std::vector<std::string>);

  static constexpr auto JSONFields() {
    using R = DNSSettings;
    using json::Optional;
    return json::Describe(json::Own("DNS settings of the module's management port.", "DNSSettingsData"),
                          JSON_EMBED(R, Schema),
                          JSON_DOC(R, DNSServerAddresses, "DNS server addresses.", "DNSServerAddresses", Optional),
                          JSON_DOC(R, DNSSearchDomains, "DNS search domains.", "DNSSearchDomains", Optional));
  }
};

struct ProtocolIdentifier {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(ID, int64_t) = 0;  // left out when 0
  SCHEMA_DOC(Name, std::optional<std::string>);

  static constexpr auto JSONFields() {
    using R = ProtocolIdentifier;
    using json::Optional;
    return json::Describe(
        json::Own("Protocol identifier. Model correspondence:{ DMTF | CIM v2.50 | LogicalDevice }", "ProtocolIdentifier"),
        JSON_EMBED(R, Schema), JSON_DOC(R, ID, "Protocol identifier numeric value.", "ID", Optional),
        JSON_DOC(R, Name, "Protocol identifier name.", "Name", Optional));
  }
};

struct Controller : schema::OptionsDocumentation {
  // Embedded; its "Reboot" is the module's reboot request.
  std::shared_ptr<base::Base> Base;
  // "Controllers": the module's ID; "Ports": the ID of its management port.
  SCHEMA_DOC(Associations, std::optional<std::map<std::string, std::vector<std::string>>>);
  std::shared_ptr<DNSSettings> DNSSettingsData;
  SCHEMA_DOC(HostName, std::optional<std::string>);
  SCHEMA_DOC(PartNumber, std::optional<std::string>);
  SCHEMA_DOC(SerialNumber, std::optional<std::string>);
  SCHEMA_DOC(Model, std::optional<std::string>);
  SCHEMA_DOC(Manufacturer, std::optional<std::string>);
  SCHEMA_DOC(Version, std::optional<std::string>);
  SCHEMA_DOC(DurableName, std::optional<std::string>);
  std::shared_ptr<controller::ProtocolIdentifier> ProtocolIdentifier;
  std::shared_ptr<cim::RemovalConditions> RemovalConditions;
  SCHEMA_DOC(DeviceHandle, std::optional<std::string>);
  SCHEMA_DOC(Adapters, std::optional<std::string>);
  SCHEMA_DOC(Ports, std::optional<std::string>);
  SCHEMA_DOC(Sensors, std::optional<std::string>);
  // Read from a request only; never reported.
  SCHEMA_DOC(E6Log, std::optional<bool>);
  base::ElementLink link;

  std::string Info() override { return link.Usage(); }
  std::string InfoFor(const http::Request& r) override { return link.Usage(&r); }
  // The reboot input's documentation (a field of the embedded head).
  void Documented();

  static constexpr json::RecordDoc kCollectionDoc =
      json::Own("Controllers collection.", "Controllers", "[]object");
  static constexpr auto JSONFields() {
    using R = Controller;
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("Controller instance.", "Controller"), JSON_EMBED(R, Base),
        JSON_DOC_TYPED(R, Associations, "map[string][]string", "Associated resources of the Controller.",
                       "Associations", Optional),
        JSON_FIELD(R, DNSSettingsData, Optional),
        JSON_DOC(R, HostName, "Host name of the Controller's management controller.", "HostName", Optional),
        JSON_DOC(R, PartNumber, "Controller part number.", "PartNumber", Optional),
        JSON_DOC(R, SerialNumber, "Controller serial number.", "SerialNumber", Optional),
        JSON_DOC(R, Model, "Controller model.", "Model", Optional),
        JSON_DOC(R, Manufacturer, "Controller manufacturer.", "Manufacturer", Optional),
        JSON_DOC(R, Version, "Controller firmware version.", "Version", Optional),
        JSON_DOC_TYPED(R, DurableName, "[]string",
                       "Controller Durable Name. Model correspondence:{ DMTF | CIM v2.50 | "
                       "LogicalDevice.LogicalPort.NetworkPort.SASPort.PermanentAddress }",
                       "DurableName", Optional),
        JSON_FIELD(R, ProtocolIdentifier, Optional), JSON_FIELD(R, RemovalConditions, Optional),
        JSON_DOC(R, DeviceHandle, "Device handle of the enclosure.", "DeviceHandle", Optional),
        JSON_DOC(R, Adapters, "Link to the Controller's Adapters.", "Adapters", Optional),
        JSON_DOC(R, Ports, "Link to the Controller's Ports.", "Ports", Optional),
        JSON_DOC(R, Sensors, "Link to the Controller's Sensors.", "Sensors", Optional),
        JSON_DOC(R, E6Log, "Retrieve the Controller's E6 Log file.", "Retrieve E6 Log.", Optional | Writable),
        JSON_INTERNAL(R, link));
  }
  JSON_RECORD(Controller);
};

using Controllers = base::ElementCollection<Controller>;

extern const base::ElementKind kControllers;

// The collection of the enclosure's controller modules for request `r`;
// null when the enclosure lacks its status page or controller elements. A
// request whose URI holds "telemetry=true" also collects the log bundles.
std::shared_ptr<Controllers> NewSes(http::Request& r, const enclosure::SesEnclosure* enc);
// Fills each member from its descriptor, protocol and removal bits.
void Load(Controllers& c, http::Request& r);
// Answers one request on the collection (null: the device has none); `enc`
// is the enclosure the request names (null for a proxied enclosure), whose
// device a PUT changes through `execSource`.
void Handler(const std::shared_ptr<Controllers>& coll, component::base::Call& c,
             const enclosure::SesEnclosure* enc, const logx::ExecSource* execSource);

// Whether the text holds a dotted address (four groups of 1-3 digits) or a
// MAC address (six hex pairs joined by ":" or "-").
bool isIPAddress(std::string_view s);
bool isMACAddress(std::string_view s);

// Whether the enclosure of the request has host expansion modules, which
// moves the I/O module B's locate element.
bool HEModulesPresent(const http::Request& r);
// Whether the enclosure's second controller descriptor names a host
// expansion module.
bool HasHEModules(const enclosure::SesEnclosure* enc);
// The element index of a controller's locate indicator, or -1.
int LocateIndex(std::string_view controllerID, bool heModules);

// How long a controller reboot job stays open after the reboot was sent
// (90 s; tests shorten it).
std::chrono::milliseconds RebootDelay();
void SetRebootDelay(std::chrono::milliseconds d);

}  // namespace veltrane::element::controller

namespace veltrane::component::base {
extern template struct ElementCollection<element::controller::Controller>;
}
JSON_FIELD_TYPE(std::shared_ptr<veltrane::element::controller::Controllers>);
