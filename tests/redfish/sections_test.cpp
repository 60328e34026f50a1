// The sections of a proxied enclosure's device document: its status and
// links, operating system, location, information document and jobs, ports
// and adapters, and controllers, read from the HTTPS enclosure fake and
// served over the storage tree's routes.
#include <sched.h>

#include "redfish/enclosure_fixture.h"

#include <gtest/gtest.h>

#include "informationStructure/informationstructure.h"
#include "job/jobs.h"
#include "libs/cim/location.h"
#include "libs/osx/hostname.h"
#include "support/namespaces.h"

namespace veltrane::redfish {
namespace {

using namespace testfix;

class Sections : public EnclosureRead {
 protected:
  // The one device the read gives, as JSON with its data.
  Json Device(const std::string& path) {
    std::vector<device::DevicePtr> dvs = Read(path);
    if (dvs.size() != 1) {
      ADD_FAILURE() << path << ": " << dvs.size() << " devices";
      return Json::object();
    }
    return Json::parse(dvs[0]->String());
  }
  void Change(const std::string& path, const Json& patch) {
    Json doc = Healthy("4.1.0", enc_.address())[path];
    doc.merge_patch(patch);
    enc_.Documents({{path, doc}});
  }
  std::string DeviceURL() const { return "http://127.0.0.1:8080/Storage/Devices/abc-A/"; }
};

TEST_F(Sections, EnclosureStatusSelfLinkAndOperatingSystem) {
  struct Case {
    Json status;
    int64_t state, health;
  } cases[] = {
      {{{"Health", "OK"}, {"State", "Enabled"}}, 16, 5},
      {{{"Health", "Warning"}, {"State", "StandbyOffline"}}, 0, 10},
      {{{"State", "StandbyOffline"}}, 1, 0},
      {{{"Health", "Critical"}, {"State", "Absent"}}, 65543, 25},
      {{{"Health", 5}, {"State", "Starting"}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.dump());
    Json chassis = Healthy()[kChassis];
    chassis["Status"] = c.status;
    enc_.Documents({{kChassis, chassis}});
    Answer a = Get("abc-A/");
    ASSERT_EQ(a.status, 200) << a.body;
    Json d = a.json();
    EXPECT_EQ(d["Status"]["State"]["ID"], c.state);
    EXPECT_EQ(d["Status"]["Health"][0]["ID"], c.health);
  }
  Answer a = Get("abc-A/");
  Json d = a.json();
  EXPECT_EQ(d["Self"], DeviceURL() + "?IPAddress=" + enc_.address());
  EXPECT_EQ(d["IPAddresses"]["Members"][0]["IPAddress"], enc_.address());

  // The management firmware as the operating system.
  enc_.Documents({{kOobmA, {{"Version", "4.0.31\n"}}}});
  Answer os = Get("abc-A/OperatingSystem/");
  ASSERT_EQ(os.status, 200) << os.body;
  EXPECT_EQ(os.json()["Name"], "Vendor Firmware");
  EXPECT_EQ(os.json()["Version"], "4.0.31");
  EXPECT_EQ(os.json()["Self"], DeviceURL() + "OperatingSystem/?IPAddress=" + enc_.address());
  enc_.Faults({{kOobmA, {{"status", 404}, {"text", ""}}}, {kOobmB, {{"status", 500}, {"text", "<html/>"}}}});
  EXPECT_EQ(Get("abc-A/OperatingSystem/").json()["Version"], "Unknown");
  enc_.Faults({{kOobmA, {{"status", 200}, {"json", {{"Version", 4}}}}}, {kOobmB, {{"status", 200}, {"json", Json::object()}}}});
  EXPECT_EQ(Get("abc-A/OperatingSystem/").json()["Version"], "Unknown") << "a version that is no text";
  enc_.Reset();
  enc_.Documents(Healthy());

  // A chassis that names no storage: status 0, links without a device ID.
  Json anonymous = Healthy()[kChassis];
  anonymous.erase("Links");
  enc_.Documents({{kChassis, anonymous}});
  std::vector<device::DevicePtr> dvs = Read("abc-A/");
  ASSERT_EQ(dvs.size(), 1u);
  EXPECT_EQ(dvs[0]->Self.value_or(""), "http://127.0.0.1:8080/Storage/Devices/?IPAddress=" + enc_.address());
  EXPECT_FALSE(dvs[0]->Hostname);
  EXPECT_FALSE(dvs[0]->IPAddresses);
}

TEST_F(Sections, StoredLocationIsServedWithItsOwnLink) {
  cim::Location entry;
  entry.Building = "B7";
  entry.Rack = "R12";
  ASSERT_FALSE(cim::StoreLocation("abc-A", entry).second);
  Answer a = Get("abc-A/Location/");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["Building"], "B7");
  EXPECT_EQ(a.json()["Rack"], "R12");
  EXPECT_EQ(a.json()["Self"], DeviceURL() + "Location/?IPAddress=" + enc_.address());
  // The stored record keeps no request's link.
  EXPECT_FALSE(cim::LocationFor("abc-A", "")->Self.value_or("").find("IPAddress") != std::string::npos);
  // Another sub-route's read builds no location.
  std::vector<device::DevicePtr> dvs = Read("abc-A/Fans/");
  ASSERT_EQ(dvs.size(), 1u);
  EXPECT_FALSE(dvs[0]->Has("Location"));
  EXPECT_FALSE(cim::DeleteLocation("abc-A"));
}

TEST_F(Sections, InformationDocumentAndJobs) {
  Answer a = Get("abc-A/InformationStructure/");
  ASSERT_EQ(a.status, 200) << a.body;
  Json info = a.json();
  EXPECT_EQ(info["Name"], "Redfish\u00ae API converted to Veltrane API (DRALT)");
  EXPECT_EQ(info["HTTPPort"], 0);
  EXPECT_EQ(info["HTTPSPort"], 443);
  EXPECT_EQ(info["Version"], "v1.14.0, DRALT: " + informationStructure::APIVersionText);
  EXPECT_EQ(info["Self"],
            "http://127.0.0.1:8080/Storage/Devices/abc-A/InformationStructure/?IPAddress=" + enc_.address());
  for (const char* gone : {"LogLevel", "MaximumThreads", "TimeoutMultiplier", "Discovery", "Orchestration",
                           "LDAPSettings"})
    EXPECT_FALSE(info.contains(gone)) << gone;
  EXPECT_NE(info["OwningOrganization"].get<std::string>().find("DMTF"), std::string::npos);
  EXPECT_FALSE(info.contains("Schema")) << "data only";

  for (const auto& [type, version] : std::vector<std::pair<Json, std::string>>{
           {"#Chassis.Chassis", "Unknown"}, {"#Chassis_v1", "Unknown"}, {Json(), "Unknown"}, {12, "Unknown"}}) {
    Json chassis = Healthy()[kChassis];
    chassis["@odata.type"] = type;
    enc_.Documents({{kChassis, chassis}});
    EXPECT_EQ(Get("abc-A/InformationStructure/").json()["Version"], version) << type.dump();
  }

  // Without the sub-route the document keeps the service's own words.
  std::vector<device::DevicePtr> dvs = Read("abc-A/");
  ASSERT_EQ(dvs.size(), 1u);
  auto own = dvs[0]->Find<informationStructure::InformationStructure>("InformationStructure");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Name.value_or(""), "Veltrane API");
  auto ownJobs = dvs[0]->Find<job::Jobs>("Jobs");
  ASSERT_TRUE(ownJobs && ownJobs->Bases);
  EXPECT_EQ(ownJobs->Bases->Self.value_or(""), DeviceURL() + "Jobs/?IPAddress=" + enc_.address());

  // The firmware update status check reports the enclosure's error.
  enc_.Faults({{kFwStatus, {{"status", 200}, {"json", {{"error", {{"message", "update busy"}}}}}}}});
  Answer jobs = Get("abc-A/Jobs/");
  EXPECT_EQ(jobs.status, 200) << jobs.body;
  Json d = Get("abc-A/").json();
  EXPECT_EQ(d["Status"]["Details"],
            Json::array({"Operating System: FW Status Check: update busy", "Jobs: FW Status Check: update busy"}));
}

TEST_F(Sections, PortsAdaptersAndTheModuleTheRequestReached) {
  Change(kIomANet, {{"SpeedMbps", 2.5}});
  Change(kIomBNet, {{"LinkStatus", "LinkDown"}, {"IPv4Addresses", Json::array({Json::object(), Json::object()})}});
  Json d = Device("abc-A/Ports/");
  ASSERT_EQ(d["Ports"]["Members"].size(), 2u);
  const Json a = d["Ports"]["Members"][0], b = d["Ports"]["Members"][1];
  EXPECT_EQ(a["ID"], "00_c0_ff_00_00_0a_inet") << "IOM-A first";
  EXPECT_EQ(a["Speed"], 2000000);
  EXPECT_EQ(a["IPv4Address"], enc_.address() + "/24");
  EXPECT_EQ(a["AddressOrigin"]["ID"], 65536);
  EXPECT_EQ(a["LinkStatus"], true);
  EXPECT_EQ(a["CablePresent"], true);
  EXPECT_EQ(a["MACAddress"], "00:c0:ff:00:00:0a");
  EXPECT_EQ(a["Self"], DeviceURL() + "Ports/00_c0_ff_00_00_0a_inet/?IPAddress=" + enc_.address());
  EXPECT_EQ(a["Controllers"],
            DeviceURL() + "Controllers/?Ports=00_c0_ff_00_00_0a_inet/&IPAddress=" + enc_.address() + "/");
  EXPECT_EQ(a["Associations"]["Controllers"], Json::array({"IOModuleAFRU"}));
  // Two addresses: the network type alone, no ID.
  EXPECT_EQ(b["LinkStatus"], false);
  EXPECT_FALSE(b.contains("CablePresent"));
  EXPECT_FALSE(b.contains("IPv4Address"));
  EXPECT_EQ(b["NetworkType"]["ID"], 8);
  EXPECT_EQ(d["SlotNumber"], 1);

  enc_.Documents(Healthy("4.1.0", enc_.address()));
  Answer all = Get("abc-A/Ports/");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json()["Members"].size(), 2u);
  Answer one = Get("abc-A/Ports/00_c0_ff_00_00_0b_inet/");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["IPv4Address"], "10.0.0.2/16");
  EXPECT_EQ(one.json()["AddressOrigin"]["ID"], 3);
  EXPECT_EQ(Get("abc-A/Ports/nope/").status, 404);

  Answer adapters = Get("abc-A/Adapters/");
  ASSERT_EQ(adapters.status, 200) << adapters.body;
  EXPECT_EQ(adapters.json(), Json({{"Self", DeviceURL() + "Adapters/?IPAddress=" + enc_.address()}}));

  // The device's host name: the resolver's name for the address, else the
  // name of the I/O module the request reached.
  testing::TempDir etc;
  for (const std::string& hosts : {std::string(), enc_.address() + "\tencl-host\n"}) {
    SCOPED_TRACE(hosts);
    std::ofstream(etc / "hosts") << hosts;
    std::ofstream(etc / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    std::string oracle = "?", hostname = "?";
    bool made = testing::InOwnNamespaces(CLONE_NEWNS, [&] {
      if (testing::Sh("mount --bind '" + etc / "hosts" + "' /etc/hosts && mount --bind '" + etc / "resolv.conf" +
                      "' /etc/resolv.conf") != 0)
        return;
      oracle = osx::LookupHostNameFromIPAddress(enc_.address());
      std::vector<device::DevicePtr> dvs = Read("abc-A/");
      if (dvs.size() == 1) hostname = dvs[0]->Hostname.value_or("<none>");
    });
    if (!made || oracle == "?") GTEST_SKIP() << "cannot make a mount namespace";
    EXPECT_EQ(hostname, oracle.empty() ? "iom-a-encl1" : oracle);
  }
}

TEST_F(Sections, ControllersFromTheModulesFRUs) {
  Change(kIomBFru, {{"Status", {{"Health", "OK"}, {"State", "Absent"}}}});
  Answer a = Get("abc-A/Controllers/");
  ASSERT_EQ(a.status, 200) << a.body;
  Json cs = a.json()["Members"];
  ASSERT_EQ(cs.size(), 2u) << "no host expansion modules";
  EXPECT_EQ(cs[0]["ID"], "IOModuleAFRU");
  EXPECT_EQ(cs[0]["IndicatorLED"]["ID"], 2) << "Blinking";
  EXPECT_EQ(cs[0]["Status"]["State"]["ID"], 16);
  EXPECT_TRUE(cs[0]["Status"]["Details"].empty()) << "Enabled adds no detail";
  EXPECT_EQ(cs[0]["HostName"], "iom-a-encl1");
  EXPECT_EQ(cs[0]["Version"], "4.1.0");
  EXPECT_EQ(cs[0]["Associations"]["Ports"], Json::array({"00_c0_ff_00_00_0a_inet"}));
  EXPECT_EQ(cs[0]["Sensors"],
            DeviceURL() + "Sensors/?Controllers=IOModuleAFRU/&IPAddress=" + enc_.address() + "/");
  EXPECT_EQ(cs[1]["IndicatorLED"]["ID"], 4);
  EXPECT_EQ(cs[1]["Status"]["State"]["ID"], 65543);
  EXPECT_EQ(cs[1]["Status"]["Health"][0]["ID"], 65536);
  EXPECT_EQ(cs[1]["Status"]["Details"], Json::array({"Absent"}));

  Answer b = Get("abc-A/Controllers/IOModuleBFRU/");
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.json()["ID"], "IOModuleBFRU");
  EXPECT_EQ(b.json()["SerialNumber"], "SN-B");

  // Host expansion modules follow, the second without links; a warning
  // names the module in the device's details.
  Json hem = Healthy()[kIomBFru];
  hem["Id"] = "HEMModuleAFRU";
  hem["Status"] = {{"Health", "Warning"}};
  Json hemB = hem;
  hemB["Id"] = "HEMModuleBFRU";
  hemB["Status"] = {{"Health", "OK"}, {"State", "Starting"}};
  enc_.Documents({{kHemAFru, hem}, {kHemBFru, hemB}});
  Json d = Device("abc-A/Full/");
  Json members = d["Controllers"]["Members"];
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[2]["Status"]["Health"][0]["ID"], 10);
  EXPECT_EQ(members[2]["Status"]["Details"], Json::array({"<nil>"}));
  EXPECT_TRUE(members[2].contains("Sensors"));
  EXPECT_FALSE(members[3].contains("Sensors"));
  EXPECT_EQ(members[3]["Status"]["State"]["ID"], 3);
  EXPECT_EQ(members[3]["Associations"]["Ports"], Json::array({"00_c0_ff_00_00_0b_inet"}));
  EXPECT_EQ(d["Status"]["Details"], Json::array({"Controller HEMModuleAFRU: Warning Status"}));
  // A device GET without Full: the collection's link, no members.
  Json plain = Device("abc-A/");
  EXPECT_FALSE(plain["Controllers"].contains("Members"));
  EXPECT_EQ(plain["Controllers"]["Self"], DeviceURL() + "Controllers/?IPAddress=" + enc_.address());

  // A module without a status object is an invalid answer of the enclosure.
  Json broken = Healthy()[kIomAFru];
  broken.erase("Status");
  enc_.Documents({{kIomAFru, broken}});
  EXPECT_EQ(Get("abc-A/Controllers/").status, 502);
}

}  // namespace
}  // namespace veltrane::redfish
