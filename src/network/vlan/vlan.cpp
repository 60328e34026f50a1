/*
 * Builds the VLAN table from three kinds of state database keys. New lists the VLANs first, then
 * reads the interface and member keys of each in turn, and passes the finished rows to
 * table::Build; Handler serves the result through table::Serve. The helpers fill the VLAN they are
 * given, whose Name must already be set because it forms their key pattern, and their false return
 * ends the reading.
 */
#include "network/vlan/vlan.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "component/base/element_impl.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/statedb.h"

namespace veltrane::component::base {
template struct ElementCollection<network::vlan::VLAN>;
}
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::network::vlan::VLANs>)

namespace veltrane::network::vlan {

namespace httpx = netx::httpx;

JSON_RECORD_DEFINE(Port)
JSON_RECORD_DEFINE(VLAN)

namespace {

// The collection documents the POST and DELETE it checks; a member its DELETE.
std::shared_ptr<schema::HTTPInformationSchema> CollectionMethods() {
  // Built on the first call and shared by all later ones, so a change made through the pointer
  // would show in every collection.
  static const auto m = schema::NewHTTPInformationSchema(
      {204, 400, 401, 403, 412, 428, 429, 500}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},
      {200, 403, 404, 429}, {}, {201, 400, 401, 403, 409, 429, 500}, {}, {403, 405, 429}, {});
  return m;
}
std::shared_ptr<schema::HTTPInformationSchema> MemberMethods() {
  static const auto m = schema::NewHTTPInformationSchema(
      {204, 401, 403, 404, 412, 428, 429, 500}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},
      {200, 403, 404, 429}, {}, {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}

// Goes by punctuation, so a prefix length after the address does no harm, and an IPv6 address with
// a dotted tail counts as IPv6 because of its colons.
bool IPv4(std::string_view address) {
  return address.find('.') != std::string_view::npos && address.find(':') == std::string_view::npos;
}

// The address of the VLAN's interface keys (those of this VLAN alone; of
// several, the IPv4 one); false when the dump failed.
bool ReadInterface(VLAN& v) {
  auto out = table::Dump(kVLANs, {"-d", "4", "-k", "VLAN_INTERFACE|" + *v.Name + "*"}, "VLAN INTERFACE");
  if (!out) return false;
  osx::ForEachStateEntry(*out, '|', 3, [&](const std::vector<std::string_view>& parts, const nlohmann::json&) {
    // The pattern for Vlan10 also matches Vlan100, hence the exact comparison. A key with no third
    // part holds no address and is skipped.
    if (parts.size() != 3 || parts[1] != *v.Name) return;
    // The first address is kept unless it is not IPv4 and a later one is: IPv6 then IPv4 ends with
    // the IPv4 one, while of two IPv4 addresses the first stays.
    if (!v.IPv4Address || (!IPv4(*v.IPv4Address) && IPv4(parts[2]))) v.IPv4Address = std::string(parts[2]);
  });
  return true;
}

// The VLAN's member ports (of this VLAN alone), by name; false when the
// dump failed.
bool ReadMembers(VLAN& v) {
  auto out = table::Dump(kVLANs, {"-d", "4", "-k", "VLAN_MEMBER|" + *v.Name + "*"}, "VLAN MEMBER");
  if (!out) return false;
  osx::ForEachStateEntry(*out, '|', 3, [&](const std::vector<std::string_view>& parts, const nlohmann::json& f) {
    if (parts[1] != *v.Name) return;
    auto p = std::make_shared<Port>();
    p->Name = std::string(parts[2]);
    // Any mode other than exactly "tagged" is served as false, not left out.
    p->Tagged = osx::StateField(f, "tagging_mode") == "tagged";
    v.Ports.push_back(std::move(p));
  });
  // Names compare as text, so Ethernet10 comes before Ethernet2.
  std::stable_sort(v.Ports.begin(), v.Ports.end(), [](const auto& a, const auto& b) { return *a->Name < *b->Name; });
  return true;
}

}  // namespace

// The readers above can already use this object because the header declares it.
const table::Kind kVLANs{.element = {.collection = "VLANs", .instance = "VLAN", .refuseWithCollectionMethods = true},
                         .word = "vlan",
                         .member = "VLAN",
                         .storedCollection = CollectionMethods,
                         .storedMember = MemberMethods};

std::shared_ptr<VLANs> New(http::Request& r) {
  std::vector<table::Row<VLAN>> rows;
  if (auto out = table::Dump(kVLANs, {"-d", "4", "-k", "VLAN|*"}, "VLAN", true)) {
    // The list is parsed in full before the further dumps run; name and number are copied out of
    // the dump text.
    std::vector<std::pair<std::shared_ptr<VLAN>, std::string>> listed;
    osx::ForEachStateEntry(*out, '|', 2, [&](const std::vector<std::string_view>& parts, const nlohmann::json& f) {
      auto v = std::make_shared<VLAN>();
      v->Name = std::string(parts[1]);
      listed.emplace_back(std::move(v), osx::StateField(f, "vlanid"));
    });
    for (auto& [v, id] : listed) {
      // A failed interface read skips the member read. If the second of three VLANs fails, only
      // the first is served: the second is not added half-filled and the third is not tried.
      if (!ReadInterface(*v) || !ReadMembers(*v)) break;
      std::vector<std::string> ports;
      for (const auto& p : v->Ports) ports.push_back(httpx::MakeID(*p->Name));
      std::pair<std::string, std::vector<std::string>> second;
      // With no ports the name stays empty, and Build then adds no "Ports" association.
      if (!ports.empty()) second = {"Ports", std::move(ports)};
      std::string name = *v->Name;
      // The vlanid text becomes the raw ID, while the name is the sort key, compared as text:
      // Vlan10 comes before Vlan2.
      rows.push_back({v, id, std::move(name), std::move(second)});
    }
  }
  return table::Build(r, kVLANs, std::move(rows));
}

void Handler(const std::shared_ptr<VLANs>& c, base::Call& call) {
  table::Serve(c, kVLANs, call);
}

}  // namespace veltrane::network::vlan
