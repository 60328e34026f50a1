// The Ansible inventory of a group: the exact empty form, the three kinds
// of member against fake members, credentials that only go where they may,
// and values that ansible-inventory reads back unchanged and marked unsafe.
#include <sys/stat.h>

#include "support/hostilepeer.h"
#include "support/namespaces.h"
#include "support/service.h"
#include "system/systemgroup/fixture.h"
#include "system/systemgroup/inventory.h"
#include "libs/orchestration/values.h"

namespace veltrane::system::systemgroup {
namespace inventory_test {

using testfixture::FakeMember;
using testfixture::Json;

constexpr const char* kGroupID = "0f8fad5b-d9cb-469f-a165-70867728950e";

class GroupInventory : public testfixture::GroupsTest {
 protected:
  std::string Path() const { return global::GetInventoryFilePathForGroupOperation(kGroupID); }
  static Resource Known(const std::string& self, const std::string& address, const std::string& hostname) {
    Resource r = Member(self, hostname);
    // Set by hand, because these tests pass the group straight to the inventory writer, without
    // the handler that fills in the address.
    r.IPAddress = address;
    return r;
  }
  std::string Build(std::vector<Resource> members) {
    Group g;
    g.ID = kGroupID;
    g.Resources = std::move(members);
    EXPECT_TRUE(buildAnsibleInventoryFile(g));
    // The path depends only on the group ID, so a second Build() in a test replaces the file of
    // the first.
    return testing::ReadFile(Path());
  }
  // The members of inventory group `group` as the service wrote them.
  static Json Hosts(const std::string& text, const std::string& group) {
    // The file looks like JSON but carries !unsafe tags, which a JSON parser does not accept.
    Json inv = orchestration::ReadUnsafeYAML(text);
    EXPECT_FALSE(inv.is_discarded()) << text;
    // An unreadable file gives an empty object, so the caller's comparison fails in the ordinary
    // way.
    return inv.is_discarded() ? Json::object() : inv["all"]["children"][group]["hosts"];
  }
  // Ansible lists an unsafe text as {"__ansible_unsafe": text}: every text
  // of the host variables must come so; the plain values are returned.
  static Json Unwrapped(const Json& v, const std::string& where) {
    // For example {"__ansible_unsafe": "def"} becomes "def". Objects and arrays are walked below,
    // and a text met outside such a wrapper is a failure.
    if (v.is_object() && v.size() == 1 && v.contains("__ansible_unsafe")) return v["__ansible_unsafe"];
    EXPECT_FALSE(v.is_string()) << where << " is not marked unsafe: " << v;
    Json out = v;
    if (v.is_structured())
      for (auto it = out.begin(); it != out.end(); ++it) *it = Unwrapped(*it, where);
    return out;
  }
  // `ansible-inventory --list` of the file, host variables unwrapped; null
  // when the tool is missing.
  Json ReadBack() {
    // Null is kept for the missing tool. Output that does not parse is a discarded value, which is
    // not null, so that case fails instead of being skipped.
    if (testing::Sh("command -v ansible-inventory >/dev/null 2>&1") != 0) return nullptr;
    const std::string out = dir_ / "list.json";
    // Ansible's own files go below the scratch directory, and its messages go to a separate file,
    // so that the list stays pure JSON.
    const std::string cmd = "ANSIBLE_LOCAL_TEMP='" + (dir_ / "ansible") + "' ANSIBLE_HOME='" + (dir_ / "ansible") +
                            "' ansible-inventory -i '" + Path() + "' --list > '" + out + "' 2>'" + (dir_ / "err") + "'";
    EXPECT_EQ(testing::Sh(cmd), 0) << testing::ReadFile(dir_ / "err");
    Json list = Json::parse(testing::ReadFile(out), nullptr, false);
    if (list.is_object())
      for (auto& [host, vars] : list["_meta"]["hostvars"].items()) vars = Unwrapped(vars, host);
    return list;
  }
};

TEST_F(GroupInventory, AnEmptyGroupGivesTheBareFileInTheScratchDirectory) {
  // Compared character by character: both groups are written even without hosts, and the texts
  // already carry the unsafe tag.
  EXPECT_EQ(Build({}),
            "{\"all\": {\"children\": {\"dralt\": {\"hosts\": {}, \"vars\": {\"ansible_connection\": !unsafe \"local\"}}, "
            "\"redfish\": {\"hosts\": {}, \"vars\": {\"ansible_connection\": !unsafe \"local\"}}}}}\n");
  EXPECT_EQ(Path(), dir_ / (std::string("GroupOperation") + kGroupID));
  struct stat st;
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  // The inventory holds passwords in plain text, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An ID that would leave the directory writes nothing.
  Group g;
  g.ID = "../x";
  EXPECT_FALSE(buildAnsibleInventoryFile(g));
  EXPECT_FALSE(testing::Sh("test -e '" + (dir_ / "x") + "'") == 0);
}

TEST_F(GroupInventory, EachKindOfMemberAndWhatAnsibleReadsBack) {
  Engine({{"127_0_0_3", Account("rfuser", "1e3")}, {"127_0_0_1", Account("iom user", "it's a b")}});
  FakeMember iom(dir_, {"--controllers", "enc7-ioma,enc7-iomb"});
  FakeMember proxy(dir_, {"--proxy"}, "127.0.0.2");
  // One of the two controller names is a template expression; that is enough to leave out the
  // whole member, the valid name included.
  FakeMember hostile(dir_, {"--controllers", "enc6-ioma,{{7*7}}"}, "127.0.0.6");
  const int closed = testing::FreePort();
  std::vector<Resource> members = {
      Known(iom.URL("/Storage/Devices/E7/"), "127.0.0.1", "enc7.rack2"),
      Known(proxy.URL("/Storage/Devices/P1/?a=b"), "127.0.0.2", "prox1"),
      Known("http://127.0.0.1:" + std::to_string(closed) + "/Storage/Devices/E9/", "127.0.0.1", "gone"),
      Known("https://127.0.0.1:8443/Storage/Devices/R1/?IPAddress=127.0.0.3", "127.0.0.3", "enc3.rack2"),
      Known(iom.URL("/Storage/Devices/E8/"), "127.0.0.1", "a[1:3]"),
      Known(hostile.URL("/Storage/Devices/E6/"), "127.0.0.6", "enc6.rack2"),
  };
  const std::string text = Build(members);
  // The member's own URL without scheme and query; the port stays.
  const std::string proxyAddress = "127.0.0.2:" + std::to_string(proxy.Port()) + "/Storage/Devices/P1/";
  const Json dralt = Hosts(text, "dralt");
  // Each controller name takes the domain of the member's hostname and the path of its URL:
  // enc7-ioma, ".rack2" and "/Storage/Devices/E7/".
  EXPECT_EQ(dralt["Resource:enc7.rack2"],
            (Json{{"ioms", {"enc7-ioma.rack2/Storage/Devices/E7/", "enc7-iomb.rack2/Storage/Devices/E7/"}},
                  {"username", "iom user"},
                  {"password", "it's a b"}}))
      << text;
  // A proxy has one address for both modules, so it is listed twice, and the slot number at the
  // same position tells the two apart.
  EXPECT_EQ(dralt["Resource:prox1"], (Json{{"ioms", {proxyAddress, proxyAddress}},
                                           {"slot_numbers", {"1", "2"}},
                                           {"username", "def"},
                                           {"password", "defpw"}}))
      << text;
  // The whole group is compared, so no other member may have ended up among the Redfish hosts.
  EXPECT_EQ(Hosts(text, "redfish"),
            (Json{{"Resource:enc3.rack2", {{"ioms", {"enc3.rack2"}}, {"username", "rfuser"}, {"password", "1e3"}}}}))
      << text;
  EXPECT_FALSE(dralt.contains("Resource:gone")) << text;  // its /Query/ could not be fetched
  EXPECT_FALSE(dralt.contains("Resource:enc6.rack2")) << text;  // an I/O module's name is no host name
  // Ansible would read the brackets as a range and expand the name to a1, a2 and a3, so such a
  // member is left out.
  EXPECT_EQ(text.find("a[1:3]"), std::string::npos) << text;

  // The slot probes keep the member's query; no credential goes to plain
  // HTTP members (the peer credential's own rows are in the credential
  // routes test).
  bool slots = false;
  for (const Json& q : proxy.Requests()) {
    // The slot number is added with "&" because the member's URL already has the query "a=b".
    if (q["path"] == "/Storage/Devices/P1/?a=b&slotnumber=2") slots = true;
    EXPECT_EQ(q["authorization"], "") << q;
  }
  EXPECT_TRUE(slots);
  bool controllers = false;
  for (const Json& q : iom.Requests()) {
    if (q["path"] == "/Storage/Devices/E7/Controllers/") controllers = true;
    EXPECT_EQ(q["authorization"], "") << q;
  }
  EXPECT_TRUE(controllers);

  Json list = ReadBack();
  // Only the part that needs the tool is skipped; everything above has been checked by then.
  if (list.is_null()) GTEST_SKIP() << "ansible-inventory is not installed";
  Json& vars = list["_meta"]["hostvars"];
  EXPECT_EQ(vars["Resource:enc3.rack2"]["password"], "1e3") << list;
  EXPECT_EQ(vars["Resource:enc3.rack2"]["ioms"], (Json{"enc3.rack2"}));
  EXPECT_EQ(vars["Resource:enc7.rack2"]["password"], "it's a b");
  EXPECT_EQ(vars["Resource:enc7.rack2"]["username"], "iom user");
  EXPECT_EQ(vars["Resource:prox1"]["slot_numbers"], (Json{"1", "2"}));
  // Written once as a variable of the group; Ansible merges it into each host's variables.
  EXPECT_EQ(vars["Resource:prox1"]["ansible_connection"], "local");
  EXPECT_EQ(list["dralt"]["hosts"], (Json{"Resource:enc7.rack2", "Resource:prox1"}));
}

TEST_F(GroupInventory, ValuesReadBackExactly) {
  // Most of these mean something else in plain YAML: 0x1F is the number 31, True a boolean and
  // #hash a comment. Others test quotes, backslashes and tabs.
  const std::string odd[] = {"1e3", "0x1F", "it's a b", "back\\slash \"q\"", "#hash", "tab\there", "True", ""};
  Json assets = Json::object();
  std::vector<Resource> members;
  for (int i = 0; i < static_cast<int>(std::size(odd)); ++i) {
    const std::string address = "127.0.1." + std::to_string(i + 1);
    assets["127_0_1_" + std::to_string(i + 1)] = Account("u" + std::to_string(i), odd[i].empty() ? "x" : odd[i]);
    members.push_back(Known("https://127.0.0.1/Storage/Devices/R/?IPAddress=" + address, address,
                            "h" + std::to_string(i)));
  }
  Engine(assets);
  Build(members);
  Json list = ReadBack();
  if (list.is_null()) GTEST_SKIP() << "ansible-inventory is not installed";
  for (int i = 0; i < static_cast<int>(std::size(odd)); ++i)
    EXPECT_EQ(list["_meta"]["hostvars"]["Resource:h" + std::to_string(i)]["password"], odd[i].empty() ? "x" : odd[i])
        << i;
}

TEST_F(GroupInventory, CredentialsOnlyForKnownDevicesAndControllersOnlyOnTheOwnOrigin) {
  FakeMember elsewhere(dir_, {"--controllers", "x"}, "127.0.0.5");
  // This member names a controllers address on another host, so its fake can only be started once
  // the other one has a port.
  FakeMember iom(dir_, {"--controllers-link", elsewhere.URL("/Storage/Devices/E7/Controllers/")});
  std::vector<Resource> members = {Known(iom.URL("/Storage/Devices/E7/"), "127.0.0.1", "enc7.rack2")};
  const std::string text = Build(members);
  // The foreign link costs the member its I/O modules but not its place in the inventory, unlike a
  // member whose /Query/ fails.
  EXPECT_EQ(Hosts(text, "dralt")["Resource:enc7.rack2"]["ioms"], Json::array()) << text;
  EXPECT_EQ(Hosts(text, "dralt")["Resource:enc7.rack2"]["username"], "def") << text;
  EXPECT_TRUE(elsewhere.Requests().empty());

  // Outside the enabled netmasks and unknown to the store: no credential
  // is written or sent.
  SetNetmask("10.0.0.0/8");
  const std::string outside = Build(members);
  // The member is still listed, with both credential fields present but empty.
  EXPECT_EQ(Hosts(outside, "dralt")["Resource:enc7.rack2"]["username"], "") << outside;
  EXPECT_EQ(Hosts(outside, "dralt")["Resource:enc7.rack2"]["password"], "") << outside;
  EXPECT_EQ(iom.Requests().back()["authorization"], "");

  // An I/O-module host name without a dot is the host itself.
  Resource plain = Known("http://h:1/Storage/Devices/E7/?x=1", "127.0.0.1", "enc7");
  // For enc7.rack2 the result would begin with "ioma.rack2"; without a dot there is no domain to
  // add. The port is dropped and the query kept.
  EXPECT_EQ(generateIOMInventoryEntryWithNewHostname(plain, "ioma").first, "ioma/Storage/Devices/E7/?x=1");
  // A resource without Self gives an error and no entry.
  EXPECT_EQ(generateIOMInventoryEntryWithNewHostname(Resource{}, "ioma").second.Message(), "r.Self is nil");
}

// A member's redirect is its answer: the service never follows it to
// another address (nor to another path of the member).
TEST_F(GroupInventory, AMembersRedirectIsNotFollowed) {
  testing::HostilePeer member, inner;
  // This answer is served at both redirect targets, so following either one would show in the
  // result or in the number of requests.
  const Json proxy = {{"Devices", {{"Members", {{{"Capabilities", {{"Members", {{{"ID", 47104}}}}}}}}}}}};
  inner.Modes({{"/internal/*", {{"mode", "json"}, {"json", proxy}}}});
  for (const std::string& location : {inner.url() + "/internal/Query/", std::string("/Query/again/")}) {
    SCOPED_TRACE(location);
    // Each round starts afresh, because the count below has to be exactly 1.
    member.Reset();
    member.Modes({{"/Query/", {{"mode", "redirect"}, {"location", location}}},
                  {"/Query/again/", {{"mode", "json"}, {"json", proxy}}}});
    auto [isProxy, err] = isDRALTProxyDevice(Member(member.url() + "/Storage/Devices/E1/"));
    // The redirect is no error: it is simply an answer that does not describe a proxy.
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(isProxy);
    EXPECT_EQ(member.Count()["requests"], 1);
  }
  // This peer is not reset between the rounds, so the count covers both of them.
  EXPECT_EQ(inner.Count()["requests"], 0);
}

}  // namespace inventory_test
}  // namespace veltrane::system::systemgroup
