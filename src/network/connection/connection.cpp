/*
 * Turns the LLDP entries of the state database into the Connections collection. New dumps the
 * entries, Parse makes one row from each, and table::Build makes the collection for the request
 * from those rows, which Handler then passes to table::Serve. The dump, the build and the serving
 * are all given the same kConnections. Two tables of codes supply both the names in the members
 * and the enumerations in their schemas, so a code added to a table shows up in both.
 */
#include "network/connection/connection.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "component/base/element_impl.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/statedb.h"

namespace veltrane::component::base {
template struct ElementCollection<network::connection::Connection>;
}
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::network::connection::Connections>)

namespace veltrane::network::connection {

namespace httpx = netx::httpx;

JSON_RECORD_DEFINE(Capability)
JSON_RECORD_DEFINE(Capabilities)
JSON_RECORD_DEFINE(ChassisIDSubtype)
JSON_RECORD_DEFINE(Connection)

const table::Kind kConnections{
    .element = {.collection = "Connections", .instance = "Connection", .refuseWithCollectionMethods = true},
    .word = "connection",
    .member = "Connection"};

namespace {

struct Code {
  int64_t id;
  std::string_view name;
  std::string_view description{};
};

// The capability bits an LLDP system announces.
constexpr Code kCapabilities[] = {
    {1, "End Station", "End Station type of Device on the Network"},
    {2, "DOCSIS Cable Device", "Network DOCSIS Cable Device"},
    {4, "Telephone", "Network Telephone Device"},
    {8, "Router", "Network Router Device"},
    {16, "WLAN Access Point", "WLAN Access Point Device"},
    {32, "Bridge", "Network Bridge Device"},
    {64, "Repeater", "Network Repeater Device"},
    {128, "Other", "Other type of Network Device"},
};

// The chassis-ID subtypes (the port-ID subtypes use the same table).
constexpr Code kSubtypes[] = {
    {0, "Unknown"},        {1, "Chassis Component"}, {2, "Interface Alias"}, {3, "Port Component"},
    {4, "MAC Address"},    {5, "Network Address"},   {6, "Interface Name"},  {7, "Locally Assigned"},
};

template <std::size_t N>
void Enums(const Code (&codes)[N], const schema::SchemaPtr& ids, const schema::SchemaPtr& names) {
  // Either schema missing leaves both untouched, so the two lists stay paired: entry i of names
  // belongs to entry i of ids.
  if (!ids || !names) return;
  for (const Code& c : codes) {
    ids->SchemaEnum.emplace_back(c.id);
    names->SchemaEnum.emplace_back(std::string(c.name));
  }
}

// The first blank-separated part read as hexadecimal (at most 32 bits, past
// that the largest signed value; unreadable: 0).
int64_t Hex(std::string_view text) {
  // Without a blank, find gives npos and substr keeps the whole text. "28 00" becomes "28", which
  // reads as 40.
  text = text.substr(0, text.find(' '));
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  // from_chars stops at the first character that is no hex digit, so "2g" and "0x28" both give 0.
  // On overflow it still moves past all the digits, which lets such text reach the clamp below.
  if (text.empty() || end != text.data() + text.size()) return 0;
  if (ec == std::errc::result_out_of_range || v > 0xffffffffULL) return 0x7fffffff;
  return static_cast<int64_t>(v);
}

int64_t Decimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be a number: "5" gives 5, while "5 " and empty text give 0, the code
  // named Unknown.
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

}  // namespace

void Capability::Documented() { Enums(kCapabilities, IDSchema, NameSchema); }
void ChassisIDSubtype::Documented() { Enums(kSubtypes, IDSchema, NameSchema); }

std::shared_ptr<Capabilities> NewCapabilities(uint8_t mask) {
  auto out = std::make_shared<Capabilities>();
  // Keeps the list from being empty: a remote system without capabilities is shown as an End
  // Station.
  if (mask == 0) mask = 1;
  for (const Code& c : kCapabilities) {
    // Mask 0x28 (40) has bits 8 and 32 set, so the members are Router and then Bridge.
    if (!(mask & c.id)) continue;
    auto m = std::make_shared<Capability>();
    m->ID = c.id;
    m->Name = std::string(c.name);
    m->CapabilityDescription = std::string(c.description);
    out->Members.push_back(std::move(m));
  }
  return out;
}

std::shared_ptr<ChassisIDSubtype> NewChassisIDSubtype(int64_t n) {
  auto out = std::make_shared<ChassisIDSubtype>();
  out->ID = n;
  // Set before the search so that a code outside the table keeps its number with an empty name: 9
  // gives ID 9 and Name "".
  out->Name = std::string();
  for (const Code& c : kSubtypes)
    if (c.id == n) out->Name = std::string(c.name);
  return out;
}

std::vector<table::Row<Connection>> Parse(std::string_view dump) {
  std::vector<table::Row<Connection>> rows;
  // At least two parts are asked for because parts[1], the interface name after the table name, is
  // read without a further check.
  osx::ForEachStateEntry(dump, ':', 2, [&](const std::vector<std::string_view>& parts, const nlohmann::json& f) {
    auto c = std::make_shared<Connection>();
    c->AdapterName = std::string(parts[1]);
    c->SystemName = osx::StateField(f, "lldp_rem_sys_name");
    c->SystemDescription = osx::StateField(f, "lldp_rem_sys_desc");
    c->Capabilities = NewCapabilities(static_cast<uint8_t>(Hex(osx::StateField(f, "lldp_rem_sys_cap_enabled")) & 0xff));
    c->ChassisID = osx::StateField(f, "lldp_rem_chassis_id");
    c->ChassisIDSubtype = NewChassisIDSubtype(Decimal(osx::StateField(f, "lldp_rem_chassis_id_subtype")));
    c->PortID = osx::StateField(f, "lldp_rem_port_id");
    c->PortIDSubtype = NewChassisIDSubtype(Decimal(osx::StateField(f, "lldp_rem_port_id_subtype")));
    c->PortDescription = osx::StateField(f, "lldp_rem_port_desc");
    // Management addresses: none when the first is empty.
    const std::string addresses = osx::StateField(f, "lldp_rem_man_addr");
    std::vector<std::string> list;
    if (!addresses.empty() && addresses.front() != ',') {
      std::size_t from = 0;
      for (std::size_t at; (at = addresses.find(',', from)) != std::string::npos; from = at + 1)
        list.push_back(addresses.substr(from, at - from));
      list.push_back(addresses.substr(from));
    }
    c->IPAddresses = std::make_shared<IPAddresses>();
    for (auto& a : list) {
      auto m = std::make_shared<IPAddress>();
      m->IPAddress = std::move(a);
      c->IPAddresses->Members.push_back(std::move(m));
    }
    // Copied out first, because c is moved into the row before the row's later values are
    // evaluated.
    std::string adapter = *c->AdapterName;
    rows.push_back({std::move(c), osx::StateField(f, "lldp_rem_index"), adapter,
                    {"Adapters", {httpx::MakeID(adapter)}}});
  });
  return rows;
}

std::shared_ptr<Connections> New(http::Request& r) {
  std::vector<table::Row<Connection>> rows;
  if (auto out = table::Dump(kConnections, {"-d", "0", "-k", "LLDP_ENTRY_TABLE:*"})) rows = Parse(*out);
  return table::Build(r, kConnections, std::move(rows));
}

void Handler(const std::shared_ptr<Connections>& c, base::Call& call) {
  table::Serve(c, kConnections, call);
}

}  // namespace veltrane::network::connection
