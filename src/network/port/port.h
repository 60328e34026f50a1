// The Ports collection of a device: one member per address kind of each
// host network interface (or per management port of an enclosure module),
// with its address, gateway, speed, link and cable state and how the address
// was obtained. Built afresh for every request; nothing outlives it.
//
//   port::DoInit(runner);                                    // the device root, at start-up
//   auto ports = port::NewPorts(r, ".*", ".*", true);        // registers <device>/Ports/
//   port::Handler(ports, c, "");                             // answers a request below Ports/ on its call
//
// A PUT on one port changes its address configuration through the means of
// the device type, or (storage system and storage blade) the mode of the
// port's transceiver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/base/base.h"
#include "component/base/call.h"
#include "libs/cim/records.h"
#include "libs/logx/exec.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "network/port/portid.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::scsi::ses {
struct Pages;
}

namespace veltrane::network::port {

namespace base = component::base;

// ---------------------------------------------------------------------------
// Transceiver modes

using TransceiverModeN = int64_t;
inline constexpr TransceiverModeN TransceiverModeUnknownN = 0;
inline constexpr TransceiverModeN TransceiverModeCbnFecNoneN = 56;
inline constexpr TransceiverModeN TransceiverModeCbnFecBaseRN = 57;
inline constexpr TransceiverModeN TransceiverModeCbnFecRsN = 58;
inline constexpr TransceiverModeN TransceiverModeCbyFecNoneN = 59;
inline constexpr TransceiverModeN TransceiverModeCbyFecBaseRN = 60;
inline constexpr TransceiverModeN TransceiverModeCbyFecRsN = 61;
// The settable modes lie strictly between these two.
inline constexpr TransceiverModeN TransceiverModeInvalidLower = 55;
inline constexpr TransceiverModeN TransceiverModeInvalidUpper = 62;

// Mode number -> name; every name has "FEC:" at its 27th character.
extern const std::map<int64_t, std::string> TransceiverModeMap;

struct TransceiverMode {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(ID, std::optional<TransceiverModeN>);
  SCHEMA_DOC(Name, std::optional<std::string>);

  void Documented();
  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(json::Own("Transceiver mode.", "TransceiverMode", "object", false),
                          JSON_EMBED(TransceiverMode, Schema),
                          JSON_DOC(TransceiverMode, ID, "Transceiver mode numeric value.", "ID",
                                   Optional | json::Writable),
                          JSON_DOC(TransceiverMode, Name, "Transceiver mode description.", "Name", Optional));
  }
};

// ---------------------------------------------------------------------------
// Records

// The management-port settings a PUT hands to the device's own means: the
// words of the address origins and the addresses, empty when not given. The
// host listing records the current configuration into it.
struct ConfigNetworkInputs {
  std::string ipv4AO{};
  std::string ipv4Address{};
  std::string ipv4Netmask{};
  std::string ipv4Gateway{};
  std::string ipv6AO{};
  std::string ipv6Address{};
  std::string ipv6CIDR{};
  std::string ipv6Gateway{};
};

struct Port : component::base::TreeUsage {
  // Working state: the host interface, its networkd file, and the status a
  // listing prepared for a port without address.
  std::string adapterName;
  std::string fileName;
  std::vector<std::string> vlans;
  std::shared_ptr<cim::Status> status;
  // Whether the settable fields are documented as writable.
  bool allowPut = true;

  std::shared_ptr<base::Base> Base;  // embedded
  SCHEMA_DOC(Associations, std::optional<std::map<std::string, std::vector<std::string>>>);
  std::shared_ptr<cim::AddressOrigin> AddressOrigin;
  SCHEMA_DOC(CablePresent, std::optional<bool>);
  SCHEMA_DOC(DNS, std::optional<std::string>);
  SCHEMA_DOC(IPv4Address, std::optional<std::string>);
  SCHEMA_DOC(IPv4Gateway, std::optional<std::string>);
  SCHEMA_DOC(IPv6Address, std::optional<std::string>);
  SCHEMA_DOC(IPv6Gateway, std::optional<std::string>);
  SCHEMA_DOC(LinkStatus, std::optional<bool>);
  SCHEMA_DOC(MACAddress, std::optional<std::string>);
  std::shared_ptr<cim::NetworkType> NetworkType;
  SCHEMA_DOC(MTUBytes, std::optional<uint64_t>);
  SCHEMA_DOC(Speed, std::optional<int64_t>);
  std::shared_ptr<port::TransceiverMode> TransceiverMode;
  std::optional<double> ReceiveLoadPercentage;
  std::optional<double> TransmitLoadPercentage;
  SCHEMA_DOC(Adapters, std::optional<std::string>);
  SCHEMA_DOC(Controllers, std::optional<std::string>);

  // Fills the member's own method table and whether the settable fields
  // are documented as writable.
  void initializeSchemas(bool allowPut);
  void Documented();
  std::string Usage(const std::string& tree) override;
  std::string String() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    using json::Writable;
    using P = Port;
    return json::Describe(
        json::Own("Port instance", "Port"), JSON_INTERNAL(P, adapterName), JSON_INTERNAL(P, fileName),
        JSON_INTERNAL(P, vlans), JSON_INTERNAL(P, status), JSON_INTERNAL(P, allowPut), JSON_EMBED(P, Base),
        JSON_DOC_TYPED(P, Associations, "map[string][]string", "Associations for this object.", "Associations",
                       Optional),
        JSON_FIELD(P, AddressOrigin, Optional),
        JSON_DOC(P, CablePresent, "Cable present", "Cable present", Optional),
        JSON_DOC(P, DNS,
                 "DNS Addresses. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedElement.SettingData.IPAssignmentSettingData.DNSSettingData.DomainServerAddresses}",
                 "DNS", Optional | Writable),
        JSON_DOC(P, IPv4Address,
                 "IPv4 address. Model correspondence:{ DMTF | CIM v2.50 | "
                 "EnabledLogicalElement.ServiceAccessPoint.ProtocolEndpoint.IPProtocolEndpoint.IPv4Address }",
                 "IPv4Address", Optional | Writable),
        JSON_DOC(P, IPv4Gateway,
                 "IP gateway. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedElement.SettingData.IPAssignmentSettingData.StaticIPAssignmentSettingData.GatewayIPv4Address}",
                 "IPv4Gateway", Optional | Writable),
        JSON_DOC(P, IPv6Address,
                 "IPv6 address. Model correspondence:{ DMTF | CIM v2.50 | "
                 "EnabledLogicalElement.ServiceAccessPoint.ProtocolEndpoint.IPProtocolEndpoint.IPv6Address }",
                 "IPv6Address", Optional | Writable),
        JSON_DOC(P, IPv6Gateway,
                 "IP gateway. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedElement.SettingData.IPAssignmentSettingData.StaticIPAssignmentSettingData.GatewayIPv6Address}",
                 "IPv6Gateway", Optional | Writable),
        JSON_DOC(P, LinkStatus, "Linkstatus", "Link status", Optional),
        JSON_DOC(P, MACAddress,
                 "MAC address for this Port. Model correspondence:{ DMTF | CIM v2.50 | "
                 "LogicalDevice.LogicalPort.NetworkPort.EthernetPort.NetworkAddresses }",
                 "MACAddress", Optional),
        JSON_FIELD(P, NetworkType, Optional),
        JSON_DOC_TYPED(P, MTUBytes, "int",
                       "MTU bytes. Model correspondence:{ DMTF | CIM v2.50 | "
                       "LogicalDevice.LogicalPort.NetworkPort.ActiveMaximumTransmissionUnit }",
                       "MTU", Optional | Writable),
        JSON_DOC_TYPED(P, Speed, "int",
                       "Port speed in bytes/second. Model correspondence:{ DMTF | CIM v2.50 | "
                       "LogicalDevice.LogicalPort.NetworkPort.Speed}",
                       "Speed", Optional | Writable),
        JSON_FIELD(P, TransceiverMode, Optional), JSON_FIELD(P, ReceiveLoadPercentage, Optional),
        JSON_FIELD(P, TransmitLoadPercentage, Optional),
        JSON_DOC(P, Adapters,
                 "Link to associated Adapters. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                 "Linking }",
                 "Adapters", Optional),
        JSON_DOC(P, Controllers,
                 "Link to associated Controllers. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                 "Linking }",
                 "Controllers", Optional));
  }
  JSON_RECORD(Port);
};
using PortPtr = std::shared_ptr<Port>;

struct Ports : component::base::TreeUsage {
  std::shared_ptr<base::Bases> Bases;  // embedded
  std::vector<PortPtr> Members;
  // Working state of the request: built from an enclosure's modules over
  // SES, and the current address configuration the host listing found.
  bool proxied = false;
  ConfigNetworkInputs config;

  // Each member's Adapters link: the device's Adapters collection filtered
  // to the port.
  void Load(http::Request& r);
  std::string Usage(const std::string& tree) override;
  std::string String() const;

  // The links-only form: the members go, the link stays.
  void LinksOnly() { Members.clear(); }

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Ports instance", "Ports", "[]object"), JSON_EMBED(Ports, Bases),
                          JSON_FIELD(Ports, Members, json::Optional), JSON_INTERNAL(Ports, proxied),
                          JSON_INTERNAL(Ports, config));
  }
  JSON_RECORD(Ports);
};
using PortsPtr = std::shared_ptr<Ports>;

// The answer body of GET, PUT's entity tag and OPTIONS: the one port the
// request names, else the collection (greatest ID first); OPTIONS
// documents at most one member. Reorders or cuts the member list.
std::string toJSON(const PortsPtr& ps, http::Request& r, const std::string& compID);

// ---------------------------------------------------------------------------
// Building

// The runner of the package's commands (the device root, at start-up).
void DoInit(const logx::ExecSource& exs);

// The method tables: the collection's, and a member's for the request
// (read only for a compute node's own ports under "/Compute/Devices/").
std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema(const http::Request& r);

// One listed port with its ID, in listing order, for the collection
// assembly.
struct Listed {
  std::string id;
  PortPtr port;
};

// Assembles the collection of a listing: the head (selection, unique IDs,
// route), the schemas and the associations of each selected member.
PortsPtr assemble(http::Request& r, std::vector<Listed> listed, base::Associations associations,
                  bool registerRoutes);

// The ports of the host's interfaces whose names the interface filter
// matches (a non-empty match; empty: all) with the addresses the address
// filter matches; registers the collection's route when asked. None when
// the host's interfaces cannot be listed.
PortsPtr NewPorts(http::Request& r, const std::string& ifaceFilter, const std::string& addrFilter,
                  bool registerRoutes);
PortsPtr newPortsFromNet(http::Request& r, const std::string& ifaceFilter, const std::string& addrFilter,
                         bool registerRoutes, bool withAssociations);

// The management ports of an SES enclosure's I/O modules, one per module
// that reports a MAC address, from the enclosure's pages (`pages`: those
// read for this request already; null: read here) and its vendor mode page.
// The collection is marked proxied; `deviceLink` is the device's URL.
PortsPtr GetSesPortsInformation(http::Request& r, const logx::ExecSource& exs, const std::string& deviceLink,
                                const std::string& deviceHandle, bool registerRoutes,
                                const scsi::ses::Pages* pages = nullptr);
PortsPtr NewSesPorts(std::vector<Listed> ports, http::Request& r, bool registerRoutes);

// The port load of a switch port from "portstat": (receive %, transmit %).
std::pair<double, double> getPortLoadPercentage(const std::string& iface);

// The address filters of the storage blade (dotted IPv4 quads) and of the
// enclosure management blade (IPv4, or any IPv6 form).
extern const std::string kIPv4AddressFilter;
extern const std::string kIPv4OrIPv6AddressFilter;
// The interface filters of the switch, the storage devices and the
// enclosure management blade.
inline constexpr std::string_view kSwitchInterfaceFilter = "(?m:^eth|^Ethernet|^Vlan|=eth|=Ethernet|=Vlan)";
inline constexpr std::string_view kStorageInterfaceFilter = "(?m:^eth|^en|=eth|=en)";
inline constexpr std::string_view kBMCInterfaceFilter = "(?m:^eth1|^en1|=eth|=en)";

// ---------------------------------------------------------------------------
// Requests

// Answers a request below a device's Ports/ on its call (the collection may
// be absent). `deviceHandle` is the SCSI handle of the enclosure whose ports
// these are ("" for the host's own).
void Handler(const PortsPtr& ports, component::base::Call& c, const std::string& deviceHandle);

// The route of the collection, behind the gate: builds the collection with
// the filters of the device type and hands the request to Handler.
http::Handler RouteHandler();
// The same for a request that has passed the gate already (the device
// root's router, for the route in another letter case).
void ServeRoute(component::base::Call& c);

// The modes handed to the transceiver tool.
struct TransceiverSettings {
  std::optional<uint64_t> Port0Mode{};
  std::optional<uint64_t> Port1Mode{};
  std::optional<int64_t> Port0StatusID{};
  std::optional<std::string> Port0Status{};
  std::optional<int64_t> Port1StatusID{};
  std::optional<std::string> Port1Status{};
};
// Runs "tcvrcfg" with the modes set; the error text is the command's.
Error setTcvrCfg(const TransceiverSettings& settings);

// Test seam: what a change of address runs after its answer (the servers'
// restart) and how long it waits first (5 s).
void SetServerRestart(std::function<void()> restart, std::chrono::milliseconds wait);

}  // namespace veltrane::network::port

JSON_FIELD_TYPE(std::shared_ptr<veltrane::network::port::Ports>);
