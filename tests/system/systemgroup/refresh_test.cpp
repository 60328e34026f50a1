// The member refresh against fake members on loopback: the connection
// states, the credentials a modify gives (stored only when accepted and
// not empty), where stored and default credentials may go, and the mixed
// flag.
#include "support/service.h"
#include "system/systemgroup/fixture.h"

namespace veltrane::system::systemgroup {
namespace refresh_test {

using testfixture::FakeMember;
using testfixture::Json;

class MemberRefresh : public testfixture::GroupsTest {};

TEST_F(MemberRefresh, ProbeOutcomesGiveTheConnectionStatus) {
  FakeMember ok(dir_, {});
  FakeMember refusing(dir_, {"--head-status", "401"});
  FakeMember failing(dir_, {"--head-status", "500"});
  const int closed = testing::FreePort();
  std::vector<Resource> list = {
      Member(ok.URL("/Storage/Devices/E1/"), "enc1.rack2"),
      Member(refusing.URL("/Storage/Devices/E2/")),
      Member(failing.URL("/Storage/Devices/E3/"), "enc3"),
      Member("http://127.0.0.1:" + std::to_string(closed) + "/Storage/Devices/E4/", "enc4"),
      Resource{},  // no Self: passed over
  };
  list[0].UserID = "u";  // credentials of a create are dropped unused
  list[0].Password = "p";
  EXPECT_FALSE(updateResourcesListAttributes(list, false, nullptr));
  const char* states[] = {"OK", "Unauthorized", "Unknown", "Unknown"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i].ConnectionStatus, states[i]) << i;
    EXPECT_EQ(list[i].IPAddress, "127.0.0.1") << i;
    EXPECT_FALSE(list[i].UserID || list[i].Password) << i;
  }
  EXPECT_EQ(list[0].Hostname, "enc1.rack2");
  ASSERT_TRUE(list[1].Hostname);  // looked up: a name without its last dot, or the address
  EXPECT_FALSE(list[1].Hostname->empty());
  EXPECT_FALSE(list[1].Hostname->ends_with("."));
  EXPECT_FALSE(list[4].ConnectionStatus || list[4].IPAddress);
  // A plain HTTP member gets no credential, inside the netmask or not.
  ASSERT_EQ(ok.Requests().size(), 1u);
  EXPECT_EQ(ok.Requests()[0]["method"], "HEAD");
  EXPECT_EQ(ok.Requests()[0]["path"], "/Storage/Devices/E1/");
  EXPECT_EQ(ok.Requests()[0]["authorization"], "");
}

// Members are probed side by side, one probe per URL unless a member gives
// credentials of its own, and each member gets its own probe's outcome.
TEST_F(MemberRefresh, SlowMembersAreProbedAtOnce) {
  Engine();  // keeps the credentials accepted
  constexpr int kSlow = 4;
  std::vector<std::unique_ptr<FakeMember>> slow;
  for (int i = 0; i < kSlow; ++i)
    slow.push_back(std::make_unique<FakeMember>(dir_, std::vector<std::string>{"--head-delay", "2", "--user", "u",
                                                                              "--password", "pw"}));
  std::vector<Resource> list;
  for (int i = 0; i < kSlow; ++i) list.push_back(Member(slow[i]->URL("/Storage/Devices/E1/"), "h"));
  // The first peer again: once more without credentials (the same probe),
  // once with wrong ones and once with right ones (a probe each).
  const std::string first = slow[0]->URL("/Storage/Devices/E1/");
  list.push_back(Member(first, "h"));
  list.push_back(Member(first, "h"));
  list.back().UserID = "u";
  list.back().Password = "wrong";
  list.push_back(Member(first, "h"));
  list.back().UserID = "u";
  list.back().Password = "pw";
  const auto start = std::chrono::steady_clock::now();
  updateResourcesListAttributes(list, true, nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  // One after another the probes would take 2 s each, 12 s in all.
  EXPECT_LT(took, std::chrono::seconds(6));
  const char* states[] = {"Unauthorized", "Unauthorized", "Unauthorized", "Unauthorized",
                          "Unauthorized", "Unauthorized", "OK"};
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].ConnectionStatus, states[i]) << i;
  EXPECT_EQ(slow[0]->Requests().size(), 3u);
  for (int i = 1; i < kSlow; ++i) EXPECT_EQ(slow[i]->Requests().size(), 1u) << i;
}

TEST_F(MemberRefresh, StoredAndDefaultCredentialsGoOnlyToKnownDevices) {
  FakeMember member(dir_, {"--user", "su", "--password", "spw"});
  const std::string self = member.URL("/Storage/Devices/E1/");
  // Outside every enabled netmask and unknown to the store: nothing sent.
  SetNetmask("10.0.0.0/8");
  Engine();
  std::vector<Resource> list = {Member(self, "enc1")};
  updateResourcesListAttributes(list, false, nullptr);
  EXPECT_EQ(list[0].ConnectionStatus, "Unauthorized");
  EXPECT_EQ(member.Requests().back()["authorization"], "");
  // Held by the assets index, but reached over plain HTTP: still nothing
  // (the HTTPS rows are in the credential routes test).
  Engine({{"127_0_0_1", Account("su", "spw")}});
  updateResourcesListAttributes(list, false, nullptr);
  EXPECT_EQ(list[0].ConnectionStatus, "Unauthorized");
  EXPECT_EQ(member.Requests().back()["authorization"], "");
}

TEST_F(MemberRefresh, AcceptedCredentialsAreStoredAndMarkEveryMemberOfTheDevice) {
  Engine();
  FakeMember member(dir_, {"--user", "u", "--password", "pw"});
  const std::string self = member.URL("/Storage/Devices/E7/");
  // Another group holds the same device (another port, same ID) and a
  // different one.
  GroupTable data;
  auto other = std::make_shared<Group>();
  other->Resources = {Member("http://127.0.0.1:1/Storage/Devices/E7/"), Member("http://127.0.0.1:1/Storage/Devices/E8/")};
  other->Resources[0].ConnectionStatus = "Unauthorized";
  other->Resources[1].ConnectionStatus = "Unknown";
  data["g"] = other;

  // Refused credentials: not stored.
  std::vector<Resource> list = {Member(self, "enc7")};
  list[0].UserID = "u";
  list[0].Password = "wrong";
  updateResourcesListAttributes(list, true, &data);
  EXPECT_EQ(list[0].ConnectionStatus, "Unauthorized");
  EXPECT_TRUE(Assets().empty());
  // Empty ones count as not given: the default credential would be tried,
  // but never over plain HTTP; nothing stored.
  list[0].UserID = "";
  list[0].Password = "";
  updateResourcesListAttributes(list, true, &data);
  EXPECT_EQ(member.Requests().back()["authorization"], "");
  EXPECT_TRUE(Assets().empty());
  // Accepted: the asset of the address holds them.
  list[0].UserID = "u";
  list[0].Password = "pw";
  updateResourcesListAttributes(list, true, &data);
  EXPECT_EQ(list[0].ConnectionStatus, "OK");
  EXPECT_FALSE(list[0].UserID || list[0].Password);
  Json stored = Assets();
  ASSERT_TRUE(stored.contains("127_0_0_1")) << stored;
  const Json& a = stored["127_0_0_1"];
  EXPECT_EQ(a["Accounts"], (Json{{{"UserID", "u"}, {"BasicAuthentication", {{"UserPassword", "pw"}}}}}));
  EXPECT_EQ(a["Name"], "Unknown");
  EXPECT_EQ(a["Description"], "Full Device Asset Information");
  EXPECT_EQ(a["AssetInformation"]["ID"], "127.0.0.1");
  EXPECT_EQ(a["AssetInformation"]["Status"]["State"]["ID"], 65545);
  EXPECT_EQ(global::GetCredForIPFromES("127.0.0.1"), (std::pair<std::string, std::string>{"u", "pw"}));
  EXPECT_EQ(other->Resources[0].ConnectionStatus, "OK");
  EXPECT_EQ(other->Resources[1].ConnectionStatus, "Unknown");

  // Accepted, but no store to keep them: "Unauthorized".
  global::Elastic.reset();
  updateResourcesListAttributes(list, true, &data);
  EXPECT_EQ(list[0].ConnectionStatus, "Unauthorized");
}

TEST_F(MemberRefresh, MixedKindsAndDeviceIDs) {
  FakeMember member(dir_, {});
  const std::string dralt = member.URL("/Storage/Devices/E1/");
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  const std::string redfishA = closed + "/Storage/Devices/R1/?IPAddress=127.0.0.9";
  const std::string redfishB = closed + "/Storage/Devices/R2/?IPAddress=127.0.0.10";
  const std::string compute = member.URL("/Compute/Devices/C1/");
  const struct {
    std::vector<std::string> selfs;
    bool mixed;
  } cases[] = {
      {{redfishA, dralt}, true},
      {{dralt, compute}, true},
      {{redfishA, redfishB}, false},
      {{dralt, dralt}, false},
  };
  for (const auto& c : cases) {
    std::vector<Resource> list;
    for (const auto& s : c.selfs) list.push_back(Member(s, "h"));
    EXPECT_EQ(updateResourcesListAttributes(list, false, nullptr), c.mixed) << c.selfs[0] << " " << c.selfs[1];
  }
  std::vector<Resource> list = {Member(redfishA, "h")};
  updateResourcesListAttributes(list, false, nullptr);
  EXPECT_EQ(list[0].IPAddress, "127.0.0.9");
  EXPECT_EQ(list[0].ConnectionStatus, "Unknown");  // probed at https://127.0.0.9:443/...

  const struct {
    std::string self, id;
  } ids[] = {{"http://h:1/Storage/Devices/E7/", "E7"}, {"http://h:1/Storage/Devices/E7", "E7"},
             {"http://h:1/Storage/", ""}, {"a/b/c/d/e", ""}, {"a/b/c/d/e/f/g", "f"}};
  for (const auto& c : ids) EXPECT_EQ(extractDeviceIDFromSelf(c.self), c.id) << c.self;
}

TEST_F(MemberRefresh, NewGroupHasAnIDAndRefreshedMembers) {
  FakeMember member(dir_, {});
  auto [g, err] = NewGroup("g", "", {Member(member.URL("/Storage/Devices/E1/"), "enc1")});
  ASSERT_FALSE(err);
  ASSERT_TRUE(g->ID);
  EXPECT_EQ(g->ID->size(), 36u);
  EXPECT_EQ(g->MixedResourceTypes, false);
  EXPECT_EQ(g->Resources[0].ConnectionStatus, "OK");
  EXPECT_FALSE(g->CreateDate);
}

}  // namespace refresh_test
}  // namespace veltrane::system::systemgroup
