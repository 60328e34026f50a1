// The switch's state tables (Connections, Neighbors, Transceivers, VLANs)
// over HTTP on the real executable as a switch, the state database dump
// answered per key pattern from the test's texts.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/networktree.h"

namespace veltrane {
namespace {

using testing::BodyOf;
using testing::Header;
using testing::NetworkTreeTest;
using testing::Status;
using Json = nlohmann::json;

// Values come back as JSON text: strings keep their quotes, numbers have none, so "1" and 1 stay
// apart. A member without the key gives "-", which keeps positions in line with the list.
std::vector<std::string> Values(const Json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.contains(key) ? m[key].dump() : "-");
  return out;
}

class SwitchTables : public NetworkTreeTest {
 protected:
  // Gives an empty array when the document is broken or has no Members, as with an empty table.
  // ASSERT cannot be used in a function that returns a value, so callers check the size
  // themselves.
  Json Members(const std::string& table) {
    std::string a = Get(Device() + table + "/");
    EXPECT_EQ(Status(a), 200) << a;
    Json doc = Json::parse(BodyOf(a), nullptr, false);
    return doc.is_object() && doc.contains("Members") ? doc["Members"] : Json::array();
  }
};

// Five entries, of which three are usable: Ethernet6 has a string where its fields should be, and
// the last key names no port. Neither may show up as a member or spoil the others.
constexpr const char* kLLDP = R"({
  "LLDP_ENTRY_TABLE:Ethernet2": {"value": {"lldp_rem_index": "1", "lldp_rem_sys_name": "peer-a",
    "lldp_rem_sys_cap_enabled": "28 00", "lldp_rem_chassis_id_subtype": "9", "lldp_rem_port_id_subtype": "3",
    "lldp_rem_man_addr": ",10.0.0.1", "lldp_rem_port_id": "Ethernet7"}},
  "LLDP_ENTRY_TABLE:Ethernet10": {"value": {"lldp_rem_index": "2", "lldp_rem_sys_cap_enabled": "FF",
    "lldp_rem_chassis_id_subtype": "4", "lldp_rem_port_id_subtype": "5", "lldp_rem_man_addr": "10.0.0.2,fe80::1"}},
  "LLDP_ENTRY_TABLE:Ethernet4": {"value": {"lldp_rem_index": "3", "lldp_rem_sys_cap_enabled": "100"}},
  "LLDP_ENTRY_TABLE:Ethernet6": {"type": "string", "value": "broken"},
  "LLDP_ENTRY_TABLE": {"value": {}}
})";

TEST_F(SwitchTables, ConnectionsDecodeCodesAndSortByPort) {
  Dump("LLDP_ENTRY_TABLE:*", kLLDP);
  // An ASSERT inside Start leaves Start alone. This wrapper ends the test as well, so no request
  // goes to a server that is not running.
  ASSERT_NO_FATAL_FAILURE(Start());
  Json ms = Members("Connections");
  ASSERT_EQ(ms.size(), 3u) << ms.dump();
  // The order is by text, not by number: Ethernet10 comes before Ethernet2 because 1 sorts before
  // 2.
  EXPECT_EQ(Values(ms, "AdapterName"), (std::vector<std::string>{R"("Ethernet10")", R"("Ethernet2")", R"("Ethernet4")"}));
  // Hex FF is 255, so all eight bits are set and each becomes a member, lowest first. The IDs are
  // numbers and thus have no quotes.
  EXPECT_EQ(Values(ms[0]["Capabilities"]["Members"], "ID"),
            (std::vector<std::string>{"1", "2", "4", "8", "16", "32", "64", "128"}));
  // Hex 28 is 40, or 8 + 32: Router is 8 and Bridge is 32. The second byte, 00, adds nothing.
  EXPECT_EQ(Values(ms[1]["Capabilities"]["Members"], "Name"), (std::vector<std::string>{R"("Router")", R"("Bridge")"}));
  EXPECT_EQ(Values(ms[2]["Capabilities"]["Members"], "Name"), (std::vector<std::string>{R"("End Station")"}));
  // A code without a known name keeps its number and gets an empty name.
  EXPECT_EQ(ms[1]["ChassisIDSubtype"], Json({{"ID", 9}, {"Name", ""}}));
  EXPECT_EQ(ms[1]["PortIDSubtype"]["Name"], "Port Component");
  EXPECT_EQ(ms[0]["PortIDSubtype"]["Name"], "Network Address");
  // The address list of this entry begins with a comma, and it yields no Members.
  EXPECT_FALSE(ms[1]["IPAddresses"].contains("Members")) << ms[1].dump();
  EXPECT_EQ(Values(ms[0]["IPAddresses"]["Members"], "IPAddress"),
            (std::vector<std::string>{R"("10.0.0.2")", R"("fe80::1")"}));
  // The member names its own adapter, taken from the key, and its own ID, taken from
  // lldp_rem_index.
  EXPECT_EQ(ms[1]["Associations"], Json({{"Adapters", {"Ethernet2"}}, {"Connections", {"1"}}}));
  // Holds for the first entry too, although it carries a system name.
  for (const auto& m : ms) EXPECT_FALSE(m.contains("Name")) << m.dump();
  // An association query keeps the members of that adapter.
  Json one = Json::parse(BodyOf(Get(Device() + "Connections/?Adapters=Ethernet4")));
  EXPECT_EQ(Values(one["Members"], "ID"), (std::vector<std::string>{R"("3")"})) << one.dump();
}

TEST_F(SwitchTables, NeighborsKeepAddressesAndNumberRepeatedMACs) {
  Dump("NEIGH_TABLE:*", R"({
    "NEIGH_TABLE:Vlan1000:fc00::72": {"value": {"neigh": "52:54:00:aa:bb:cc", "family": "IPv6"}},
    "NEIGH_TABLE:Ethernet0:10.0.0.9": {"value": {"neigh": "52:54:00:aa:bb:cc", "family": "IPv4"}},
    "NEIGH_TABLE:Ethernet4:10.0.0.10": {"value": {"neigh": "52:54:00:11:22:33"}}})");
  Dump("TRANSCEIVER_INFO*", R"({
    "TRANSCEIVER_INFO|Ethernet4": {"value": {"serial": "", "is_replaceable": "true"}},
    "TRANSCEIVER_INFO|Ethernet0": {"value": {"serial": " AB1 ", "is_replaceable": "True ", "manufacturer": " Acme "}}})");
  ASSERT_NO_FATAL_FAILURE(Start());
  Json ns = Members("Neighbors");
  ASSERT_EQ(ns.size(), 3u) << ns.dump();
  EXPECT_EQ(Values(ns, "IPAddress"), (std::vector<std::string>{R"("10.0.0.10")", R"("10.0.0.9")", R"("fc00::72")"}));
  // Two neighbors share a MAC address. The first in the sorted order keeps the plain ID and the
  // second gets _002, so the numbering depends on the sort.
  EXPECT_EQ(Values(ns, "ID"), (std::vector<std::string>{R"("52_54_00_11_22_33")", R"("52_54_00_aa_bb_cc")",
                                                        R"("52_54_00_aa_bb_cc_002")"}));
  // Unlike the ID, the PortID keeps the colons and gets no number.
  EXPECT_EQ(ns[2]["PortID"], "52:54:00:aa:bb:cc");
  EXPECT_EQ(ns[2]["AdapterName"], "Vlan1000");
  EXPECT_EQ(ns[2]["Associations"]["Adapters"], Json({"Vlan1000"}));
  EXPECT_EQ(ns[2]["NetworkType"]["ID"], 9);
  EXPECT_EQ(ns[0]["NetworkType"]["ID"], 9);  // no family
  EXPECT_EQ(ns[1]["NetworkType"]["ID"], 8);

  Json ts = Members("Transceivers");
  ASSERT_EQ(ts.size(), 2u) << ts.dump();
  // The serial number " AB1 " is trimmed before it becomes an ID, and an empty one becomes "_", so
  // the member still has a path of its own.
  EXPECT_EQ(Values(ts, "ID"), (std::vector<std::string>{R"("AB1")", R"("_")"}));
  EXPECT_EQ(ts[0]["SerialNumber"], "AB1");
  EXPECT_EQ(ts[0]["Manufacturer"], "Acme");
  // The flag is "True " in this entry and "true" in the next, and the two come out as different
  // conditions.
  EXPECT_EQ(ts[0]["RemovalConditions"]["ID"], 4);
  EXPECT_EQ(ts[1]["RemovalConditions"]["ID"], 2);
  EXPECT_EQ(Status(Get(Device() + "Transceivers/AB1/")), 200);
}

TEST_F(SwitchTables, VLANsTakeOnlyTheirOwnKeys) {
  Dump("VLAN|*", R"({"VLAN|Vlan20": {"value": {"vlanid": "20"}}, "VLAN|Vlan100": {"value": {"vlanid": "100"}},
                     "VLAN|Vlan10": {"value": {"vlanid": "10"}}})");
  // The pattern for Vlan10 also matches the keys of Vlan100, so the dump deliberately holds an
  // entry that the reader has to leave out.
  Dump("VLAN_INTERFACE|Vlan10*", R"({"VLAN_INTERFACE|Vlan10": {"value": {}},
    "VLAN_INTERFACE|Vlan10|fc00::1/64": {"value": {}}, "VLAN_INTERFACE|Vlan10|10.1.0.1/24": {"value": {}},
    "VLAN_INTERFACE|Vlan100|10.100.0.1/24": {"value": {}}})");
  Dump("VLAN_MEMBER|Vlan10*", R"({"VLAN_MEMBER|Vlan10|Ethernet8": {"value": {"tagging_mode": "untagged"}},
    "VLAN_MEMBER|Vlan10|Ethernet12": {"value": {"tagging_mode": "tagged"}},
    "VLAN_MEMBER|Vlan100|Ethernet16": {"value": {"tagging_mode": "tagged"}}})");
  Dump("VLAN_MEMBER|Vlan100*", R"({"VLAN_MEMBER|Vlan100|Ethernet16": {"value": {"tagging_mode": "Tagged"}}})");
  ASSERT_NO_FATAL_FAILURE(Start());
  // Drops the calls made during the start, so that the count below is that of one request.
  tools_.ClearCalls();
  Json vs = Members("VLANs");
  ASSERT_EQ(vs.size(), 3u) << vs.dump();
  EXPECT_EQ(Values(vs, "Name"), (std::vector<std::string>{R"("Vlan10")", R"("Vlan100")", R"("Vlan20")"}));
  EXPECT_EQ(vs[0]["IPv4Address"], "10.1.0.1/24");
  // Ethernet12 sorts before Ethernet8 as text. Ethernet16 came in the same dump but belongs to
  // Vlan100.
  EXPECT_EQ(vs[0]["Ports"], Json::parse(R"([{"Name":"Ethernet12","Tagged":true},{"Name":"Ethernet8","Tagged":false}])"));
  EXPECT_EQ(vs[0]["Associations"]["Ports"], Json({"Ethernet12", "Ethernet8"}));
  // No dump is set for Vlan100's own interfaces. Its address did appear in the dump for Vlan10 and
  // must not be picked up from there.
  EXPECT_FALSE(vs[1].contains("IPv4Address")) << vs[1].dump();
  // The mode is compared with its case: "Tagged" does not count as "tagged".
  EXPECT_EQ(vs[1]["Ports"], Json::parse(R"([{"Name":"Ethernet16","Tagged":false}])"));
  EXPECT_EQ(vs[2]["Ports"], Json::array());
  // Without ports the Ports list is an empty array, but the association is left out altogether.
  EXPECT_EQ(vs[2]["Associations"], Json({{"VLANs", {"20"}}}));
  // 1 + 2N runs, each an argument list.
  std::vector<std::string> calls;
  // rfind with position 0 tests for a prefix, so calls to other tools are skipped.
  for (const auto& c : tools_.Calls())
    if (c.rfind("redis-dump", 0) == 0) calls.push_back(c);
  // One run lists the three VLANs, and each then takes one run for interfaces and one for members:
  // 1 + 2 * 3 = 7.
  EXPECT_EQ(calls.size(), 7u);
  for (const char* line : {"redis-dump -d 4 -k VLAN|* -y", "redis-dump -d 4 -k VLAN_INTERFACE|Vlan100* -y",
                           "redis-dump -d 4 -k VLAN_MEMBER|Vlan20* -y"})
    EXPECT_NE(std::find(calls.begin(), calls.end(), line), calls.end()) << line;

  std::string put = Req("PUT", Device() + "VLANs/", {}, "{}");
  EXPECT_EQ(Status(put), 405);
  EXPECT_EQ(Message(put), "Method not allowed. Allowed methods: GET,POST,DELETE,HEAD,OPTIONS");
  // A failing read ends the table with the VLANs read before it.
  Dump("VLAN_INTERFACE|Vlan20*", "", true);
  // Vlan20 is last in the order, so the two before it are already complete when its read fails.
  // The request itself still ends with 200, which Members checks.
  EXPECT_EQ(Values(Members("VLANs"), "Name"), (std::vector<std::string>{R"("Vlan10")", R"("Vlan100")"}));
}

TEST_F(SwitchTables, ChangesAreCheckedThenRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Empty: the collection alone.
  std::string empty = Get(Device() + "Connections/");
  ASSERT_EQ(Status(empty), 200) << empty;
  // An empty table has no Members key at all, not an empty list.
  EXPECT_EQ(Json::parse(BodyOf(empty)), Json({{"Self", URL(Device() + "Connections/")}}));
  std::string none = Get(Device() + "Connections/x/");
  EXPECT_EQ(Status(none), 404);
  EXPECT_EQ(Message(none), "Connections is nil or Connections has no instances.");

  // Set while the server is running: the dump is read for each request, so the entries appear
  // without a restart.
  Dump("LLDP_ENTRY_TABLE:*", kLLDP);
  const std::string member = Device() + "Connections/1/";
  std::string got = Get(member);
  ASSERT_EQ(Status(got), 200) << got;
  const std::string tag = Header(got, "Etag");
  struct Case {
    // The extra text goes into the request as raw header lines, so each one brings its own \r\n.
    std::string method, path, extra, body;
    int status;
    std::string message;
  };
  // The rows go from early refusals to late ones. A POST must go to the collection, parse, and
  // name a new ID; "9" passes all of that and ends in 501. A DELETE needs a tag, then the current
  // tag, and with it ends in 501 too. The 501 rows thus show that the checks passed, while the
  // table stays as it was.
  for (const Case& c : std::vector<Case>{
           {"POST", member, "", "{}", 400, "POST to instance not allowed."},
           {"POST", Device() + "Connections/", "", "{oops", 400, "Error calling Unmarshal on body for Connection:{oops"},
           {"POST", Device() + "Connections/", "", R"({"ID":"1"})", 409, "Connection already exists."},
           {"POST", Device() + "Connections/", "", R"({"ID":"9"})", 501, ""},
           {"DELETE", member, "", "", 428, ""},
           {"DELETE", member, "If-Match: \"stale\"\r\n", "", 412, ""},
           {"DELETE", member, "If-Match: " + tag + "\r\n", "", 501, ""},
           {"DELETE", Device() + "Connections/", "", "", 405, "Method not allowed. Allowed methods: GET,HEAD,OPTIONS"},
           {"PUT", member, "", "{}", 405, "Method not allowed. Allowed methods: GET,HEAD,OPTIONS"},
           {"GET", Device() + "Connections/9/", "", "", 404, "Connections is nil or Connections has no instances."},
       }) {
    std::string a = Req(c.method, c.path, c.extra, c.body);
    EXPECT_EQ(Status(a), c.status) << c.method << " " << c.path << " " << c.body << "\n" << a;
    // The braces keep the macro's own if and else from pairing with this if.
    if (!c.message.empty()) { EXPECT_EQ(Message(a), c.message) << c.method << " " << c.path << " " << c.body; }
  }
  // Nothing changed; the path without its "/" is redirected.
  EXPECT_EQ(Status(Get(member)), 200);
  std::string bare = Get(Device() + "Connections");
  EXPECT_EQ(Status(bare), 301) << bare;
  std::string head = Req("HEAD", member);
  EXPECT_EQ(Status(head), 200);
  // HEAD gives the status of the GET without its body.
  EXPECT_TRUE(BodyOf(head).empty());
}

}  // namespace
}  // namespace veltrane
