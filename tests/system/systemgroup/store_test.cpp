// The groups file and the collection a request builds from it: order,
// hidden groups, what is written back, and a damaged file that is never
// written over.
#include <filesystem>
#include <sys/stat.h>

#include "platform/file/file.h"
#include "system/systemgroup/fixture.h"

namespace veltrane::system::systemgroup {
namespace store_test {

using testfixture::Json;

class GroupsStore : public testfixture::GroupsTest {
 protected:
  GroupsPtr Collection(const std::string& path) {
    request_ = http::Request::Make("GET", path);
    request_.host = "127.0.0.1:8080";
    return NewGroups(request_);
  }
  Json Answer(const std::string& path, const std::string& id = "") {
    GroupsPtr g = Collection(path);
    auto [body, err] = g->toJSON(request_, true, id);
    EXPECT_FALSE(err) << err.Message();
    return Json::parse(body);
  }
  static Json GroupDoc(const std::string& id, const std::string& name) {
    return {{"ID", id}, {"Name", name}, {"Resources", {{{"Self", "http://127.0.0.1:9/Storage/Devices/" + name + "/"}}}}};
  }
  http::Request request_;
};

TEST_F(GroupsStore, NoFileListsNoGroup) {
  EXPECT_EQ(Answer("/System/Groups/"), (Json{{"Self", "http://127.0.0.1:8080/System/Groups/"}}));
}

TEST_F(GroupsStore, ListedInIDOrderHiddenNeverShownAndKeptThroughASave) {
  std::ofstream(dir_ / "groups.json") << Json{
      {"GroupMap",
       {{"a0", GroupDoc("a0-x", "A")}, {"1b", GroupDoc("1b-x", "B")}, {"0a", GroupDoc("0a-x", "C")}, {"h", GroupDoc("h-x", "H")}}},
      {"HiddenMap", {{"h", GroupDoc("h-x", "H")}}},
      {"Members", {GroupDoc("m-x", "M")}},
      {"Self", "http://old/System/Groups/"}}
                                            .dump();
  Json all = Answer("/System/Groups/");
  ASSERT_EQ(all["Members"].size(), 3u) << all;
  EXPECT_EQ(all["Members"][0]["ID"], "0a-x");
  EXPECT_EQ(all["Members"][1]["ID"], "1b-x");
  EXPECT_EQ(all["Members"][2]["ID"], "a0-x");
  EXPECT_EQ(all["Members"][0]["Self"], "http://127.0.0.1:8080/System/Groups/0a-x/");
  EXPECT_FALSE(all.contains("GroupMap"));
  EXPECT_EQ(Answer("/System/Groups/1b-x/", "1b-x")["Name"], "B");
  EXPECT_FALSE(Answer("/System/Groups/h-x/", "h-x").contains("Members"));
  EXPECT_EQ(Collection("/System/Groups/h-x/")->Members.size(), 0u);

  // A change: one group removed, the hidden one carried through.
  GroupsPtr work = Collection("/System/Groups/");
  ASSERT_TRUE(work->Find("h-x"));  // hidden groups are found by ID
  EXPECT_FALSE(work->Find(std::nullopt));
  work->Named.erase("0a");
  ASSERT_FALSE(save(*work));
  Json file = Json::parse(testing::ReadFile(dir_ / "groups.json"));
  EXPECT_FALSE(file.contains("Members"));
  EXPECT_FALSE(file.contains("Self"));
  EXPECT_EQ(file["HiddenMap"]["h"]["ID"], "h-x");
  EXPECT_EQ(file["GroupMap"]["h"]["ID"], "h-x");
  EXPECT_FALSE(file["GroupMap"].contains("0a"));
  EXPECT_FALSE(file["GroupMap"]["1b"].contains("Self"));  // links belong to a request
  struct stat st;
  ASSERT_EQ(stat((dir_ / "groups.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it names the members
  EXPECT_EQ(Answer("/System/Groups/")["Members"].size(), 2u);
}

TEST_F(GroupsStore, ADamagedFileListsNothingAndIsNeverWrittenOver) {
  const std::string broken = R"({"GroupMap": {"0a": {"ID": "0a-x", "Name": "C", "Reso)";
  for (const std::string& text : {broken, std::string("not json")}) {
    std::ofstream(dir_ / "groups.json", std::ios::trunc) << text;
    GroupsPtr work = Collection("/System/Groups/");
    EXPECT_TRUE(work->Members.empty());
    EXPECT_TRUE(work->unreadable);
    Error err = save(*work);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(",Error persisting group data:")) << err.Message();
    EXPECT_EQ(testing::ReadFile(dir_ / "groups.json"), text);
  }
  // An empty file holds nothing to lose.
  std::ofstream(dir_ / "groups.json", std::ios::trunc).close();
  GroupsPtr work = Collection("/System/Groups/");
  EXPECT_FALSE(work->unreadable);
  EXPECT_FALSE(save(*work));
}

// A file refused as a file is unreadable as a damaged one is; a save that
// would pass the bound the reader keeps (16 MiB) writes nothing and names
// the file and the bound.
TEST_F(GroupsStore, ARefusedFileAndTheBoundKeepWhatIsStored) {
  namespace fs = std::filesystem;
  const fs::path file = dir_ / "groups.json";
  const std::string good = Json{{"GroupMap", {{"0a", GroupDoc("0a-x", "C")}}}}.dump();
  std::ofstream(dir_ / "elsewhere.json") << good;
  for (const char* what : {"link", "large"}) {
    SCOPED_TRACE(what);
    fs::remove(file);
    if (std::string(what) == "link") fs::create_symlink(dir_ / "elsewhere.json", file);
    else std::ofstream(file) << good << std::string(16 << 20, ' ');
    GroupsPtr work = Collection("/System/Groups/");
    EXPECT_TRUE(work->unreadable);
    EXPECT_TRUE(save(*work));
  }
  EXPECT_EQ(testing::ReadFile(dir_ / "elsewhere.json"), good);
  fs::remove(file);
  std::ofstream(file) << good;
  const std::string before = testing::ReadFile(file);
  GroupsPtr work = Collection("/System/Groups/");
  ASSERT_FALSE(work->unreadable);
  ASSERT_EQ(work->Named.size(), 1u);
  work->Named.begin()->second->Description = std::string(16 << 20, 'd');
  Error err = save(*work);
  EXPECT_EQ(err.Message(), "groups.json would be larger than 16777216 bytes; nothing was changed");
  EXPECT_TRUE(file::OverBound(err));
  EXPECT_EQ(testing::ReadFile(file), before);
}

TEST_F(GroupsStore, ValuesOfTheWrongTypeAreLeftOutTheRestIsKept) {
  std::ofstream(dir_ / "groups.json") << R"({"GroupMap": {"0a": {"ID": "0a-x", "Name": 7, "Description": "d"}}})";
  Json all = Answer("/System/Groups/");
  ASSERT_EQ(all["Members"].size(), 1u) << all;
  EXPECT_EQ(all["Members"][0]["Description"], "d");
  EXPECT_FALSE(all["Members"][0].contains("Name"));
}

TEST_F(GroupsStore, RedfishMembersAreThoseWithAnIPAddressQueryValue) {
  const struct {
    std::string self;
    bool redfish;
  } cases[] = {
      {"https://127.0.0.1:8443/Storage/Devices/E1/?IPAddress=10.0.0.5", true},
      {"https://127.0.0.1:8443/Storage/Devices/E1/?x=1&IPAddress=10.0.0.5", true},
      {"https://127.0.0.1:8443/Storage/Devices/E1/?IPAddress=", false},
      {"https://127.0.0.1:8443/Storage/Devices/E1/", false},
      {"https://127.0.0.1:84x3/Storage/Devices/E1/?IPAddress=10.0.0.5", false},  // does not parse
      {"https://127.0.0.1/%zz/?IPAddress=10.0.0.5", false},                      // does not parse
  };
  for (const auto& c : cases) EXPECT_EQ(Member(c.self).IsRedfishResource(), c.redfish) << c.self;
  EXPECT_FALSE(Resource{}.IsRedfishResource());
}

TEST_F(GroupsStore, OptionsDocumentsTheGroupOrTheCollection) {
  std::ofstream(dir_ / "groups.json") << Json{{"GroupMap", {{"0a", GroupDoc("0a-x", "C")}}}}.dump();
  request_ = http::Request::Make("OPTIONS", "/System/Groups/0a-x/");
  request_.host = "127.0.0.1:8080";
  request_.header.Set("Documentation", "Info");
  auto [info, err] = NewGroups(request_)->toJSON(request_, false, "0a-x");
  ASSERT_FALSE(err);
  EXPECT_NE(info.find("Resource:    Group Instance\n"), std::string::npos) << info;
  EXPECT_NE(info.find("on the Group Instance resource.\n"), std::string::npos) << info;
  request_ = http::Request::Make("OPTIONS", "/System/Groups/");
  request_.host = "127.0.0.1:8080";
  request_.header.Set("Documentation", "Info");
  std::tie(info, err) = NewGroups(request_)->toJSON(request_, false, "");
  EXPECT_NE(info.find("Resource:    Groups Collection\n"), std::string::npos) << info;
  EXPECT_NE(Group::InfoIndicatorLED().find("Where '2' is Lit, and '4' is Off"), std::string::npos);
}

}  // namespace store_test
}  // namespace veltrane::system::systemgroup
