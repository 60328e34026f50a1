/*
 * Turns the neighbour entries of the state database into the Neighbors collection. New dumps the
 * entries, Parse makes a row from each, and table::Build makes the collection that Handler passes
 * to table::Serve.
 */
#include "network/neighbor/neighbor.h"

#include <nlohmann/json.hpp>

#include "component/base/element_impl.h"
#include "libs/cim/tables.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/statedb.h"

namespace veltrane::component::base {
template struct ElementCollection<network::neighbor::Neighbor>;
}
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::network::neighbor::Neighbors>)

namespace veltrane::network::neighbor {

namespace httpx = netx::httpx;

JSON_RECORD_DEFINE(Neighbor)

const table::Kind kNeighbors{
    .element = {.collection = "Neighbors", .instance = "Neighbor", .refuseWithCollectionMethods = true},
    .word = "neighbor",
    .member = "Neighbor"};

std::vector<table::Row<Neighbor>> Parse(std::string_view dump) {
  std::vector<table::Row<Neighbor>> rows;
  // Three parts at least: the table name, the interface and the start of the address.
  osx::ForEachStateEntry(dump, ':', 3, [&](const std::vector<std::string_view>& parts, const nlohmann::json& f) {
    auto n = std::make_shared<Neighbor>();
    n->AdapterName = std::string(parts[1]);
    // The address is the whole rest of the key: an IPv6 address keeps its colons.
    std::string address(parts[2]);
    // "NEIGH_TABLE:Vlan10:fe80:0:0:0:0:0:0:1" has "fe80" in parts[2]; the seven parts after it are
    // joined on again with their colons.
    for (std::size_t i = 3; i < parts.size(); ++i) address.append(":").append(parts[i]);
    const std::string mac = osx::StateField(f, "neigh");
    n->PortID = mac;
    // Only the exact text "IPv4" counts as IPv4; anything else, empty text included, becomes IPv6.
    n->NetworkType = cim::NewNetworkType(osx::StateField(f, "family") == "IPv4" ? cim::NetworkTypeIPv4NetworkN
                                                                                  : cim::NetworkTypeIPv6NetworkN);
    // Has to copy, since the next statement moves address into the row.
    n->IPAddress = address;
    // The MAC is the raw ID, so two addresses of one machine give rows with the same raw ID.
    rows.push_back({std::move(n), mac, std::move(address), {"Adapters", {httpx::MakeID(std::string(parts[1]))}}});
  });
  return rows;
}

std::shared_ptr<Neighbors> New(http::Request& r) {
  std::vector<table::Row<Neighbor>> rows;
  if (auto out = table::Dump(kNeighbors, {"-d", "0", "-k", "NEIGH_TABLE:*"})) rows = Parse(*out);
  return table::Build(r, kNeighbors, std::move(rows));
}

void Handler(const std::shared_ptr<Neighbors>& c, base::Call& call) {
  table::Serve(c, kNeighbors, call);
}

}  // namespace veltrane::network::neighbor
