// The Redfish enclosure query: the conversion of one address's answers as a
// table of JSON fixtures, and the query against two module addresses of a
// fake enclosure inside network namespaces of the test's own.
#include "global/context.h"
#include "system/redfishquery.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "global/deployment.h"
#include "global/devicetype.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "global/servers.h"
#include "global/settings.h"
#include "informationStructure/informationstructure.h"
#include "libs/es/es.h"
#include "libs/osx/hostfacts.h"
#include "platform/httpclient/httpclient.h"
#include "support/bridgepeers.h"
#include "support/hostilepeer.h"
#include "support/namespaces.h"
#include "support/peer.h"
#include "support/tempdir.h"

namespace veltrane {
namespace redfishquery_test {

namespace fs = std::filesystem;
using netx::httpx::URLCollectionData;
using nlohmann::json;

const std::string kEnclosureURL = "https://10.1.1.10:443/redfish/v1/Chassis/Enclosure/";

// An identified chassis answer with `change` laid over it (a null member
// removes it).
json Chassis(const json& change = json::object()) {
  // The last segment of the storage link becomes the device ID in lower case, so EnclosureABC
  // gives "enclosureabc". The rows rely on this value, and on the health "OK" and state "Enabled",
  // wherever they don't override them.
  json c = {{"@odata.type", "#Chassis.v1_14_0.Chassis"},
            {"Links", {{"Storage", {{{"@odata.id", "/redfish/v1/Storage/EnclosureABC"}}}}}},
            {"SerialNumber", "SN123"},
            {"Model", "E1"},
            {"Manufacturer", "Maker"},
            {"Status", {{"Health", "OK"}, {"State", "Enabled"}}}};
  // The overlay works on top-level members only and doesn't merge deeper. A changed Status or
  // Links replaces the whole object, so a row that gives only a State really has no Health.
  for (const auto& [k, v] : change.items()) {
    if (v.is_null()) c.erase(k);
    else c[k] = v;
  }
  return c;
}

// Builds an interface answer with one IPv4 address. The MAC address is in capitals on purpose: the
// "refused credential" row expects it back in lower case as the device name.
json Interface(const std::string& address, const std::string& hostName) {
  return {{"IPv4Addresses", {{{"Address", address}}}}, {"HostName", hostName}, {"PermanentMACAddress", "AA:BB:CC:00:11:22"}};
}

// One row of the conversion table. It is filled as an aggregate, so the order of the fields is
// part of every row, and a row that needs only the default URL and status simply stops after
// `expect`.
struct ConversionCase {
  std::string name;
  std::string chassis;             // the chassis body
  // The keys must be among the six list names the loop walks through; another key would be ignored
  // without a failure. A row that writes {} here gets a null value, not an empty object, which
  // still works because contains() is false on null.
  json modules = json::object();   // list name -> body of this address's answer
  // Only the members named here are compared, so the rest of the document may change without
  // breaking a row. "<absent>" is a marker of the test itself, whereas "<nil>" in the "no serial"
  // row is text the document really holds.
  json expect = json::object();    // JSON pointer into the document -> value ("<absent>": no such member)
  std::string url = kEnclosureURL;
  int status = 200;  // the chassis answer's
};

// Each row sends its bodies through the same three steps: pick out the module answers of one
// address, reduce the chassis answer, convert it to an entry. The entry is then parsed again and
// compared by JSON pointer, so the serialized text is what is tested.
TEST(RedfishConversion, Table) {
  const std::string oldDomain = global::Ctx().host.OSDomain;
  // Host names in the rows are completed with this domain: "IOM-B" becomes "iom-b.lab.example",
  // and "IOM-A:01" becomes "iom-a-01.lab.example", with the colon turned into a hyphen.
  global::Ctx().host.OSDomain = "lab.example";
  const std::string dev = "/Devices/Members/0";
  // Taken from the program's own constant, so the expected version texts follow a change of the
  // API version without an edit here.
  const std::string api = informationStructure::APIVersionText;
  // Rules worth knowing before changing a row: the end of the serial number decides the ID suffix,
  // so "SN-B-A" gives "-A". The slot number doesn't follow from the serial; it is 0 until an
  // interface answer names the address. Firmware falls back to module B when A answered with an
  // error, but with no answer of A for this address the version is "Unknown" even though B has
  // one. In the accented row the model has 1,023 + 2 = 1,025 bytes, and both bytes of the last
  // letter have to go.
  const std::vector<ConversionCase> cases = {
      {"serial -A", Chassis({{"SerialNumber", "SN123-A"}}).dump(), {},
       {{dev + "/ID", "enclosureabc-A"}, {dev + "/Name", "enclosureabc-A"}, {dev + "/SerialNumber", "SN123-A"},
        {dev + "/SlotNumber", 0},
        {dev + "/Self", "http://access.example:80/Storage/Devices/enclosureabc-A/?IPAddress=10.1.1.10"},
        {"/Self", "http://access.example:80/Storage/Devices/enclosureabc-A/?IPAddress=10.1.1.10"},
        {dev + "/SystemType/ID", 2},
        {"/InformationStructure/Version", "Redfish\xC2\xAE API: v1.14.0, DRALT: " + api},
        {"/InformationStructure/HTTPPort", 0},
        {"/InformationStructure/Self", "<absent>"}}},
      {"serial -B-A", Chassis({{"SerialNumber", "SN-B-A"}}).dump(), {}, {{dev + "/ID", "enclosureabc-A"}}},
      {"serial -B", Chassis({{"SerialNumber", "SN123-B"}}).dump(), {}, {{dev + "/ID", "enclosureabc-B"}}},
      {"serial plain", Chassis().dump(), {}, {{dev + "/ID", "enclosureabc"}}},
      {"no serial", Chassis({{"SerialNumber", nullptr}}).dump(), {},
       {{dev + "/ID", "enclosureabc"}, {dev + "/SerialNumber", "<nil>"}}},
      {"warning enabled", Chassis({{"Status", {{"Health", "Warning"}, {"State", "Enabled"}}}}).dump(), {},
       {{dev + "/Status/State/ID", 16}, {dev + "/Status/Health/0/ID", 10},
        {dev + "/Status/Details", {"Warning: One or more components have Warning status."}}}},
      {"ok standby", Chassis({{"Status", {{"Health", "OK"}, {"State", "StandbyOffline"}}}}).dump(), {},
       {{dev + "/Status/State/ID", 0}, {dev + "/Status/Health/0/ID", 5}, {dev + "/Status/Details", {"None"}}}},
      {"no health standby", Chassis({{"Status", {{"State", "StandbyOffline"}}}}).dump(), {},
       {{dev + "/Status/State/ID", 1}, {dev + "/Status/Health/0/ID", 0},
        {dev + "/Status/Details", {"Not available: Device reporting limited functionality."}}}},
      {"ok absent", Chassis({{"Status", {{"Health", "OK"}, {"State", "Absent"}}}}).dump(), {},
       {{dev + "/Status/State/ID", 65543}}},
      {"status of another shape", Chassis({{"Status", "OK"}}).dump(), {},
       {{dev + "/Status/State/ID", 0}, {dev + "/Status/Health/0/ID", 0}}},
      {"module B critical, an error answer of A passed over", Chassis().dump(),
       {{"healthA", {{"error", {{"message", "x"}}}}}, {"healthB", {{"Status", {{"Health", "Critical"}}}}}},
       {{dev + "/Status/Health/0/ID", 5}, {dev + "/Status/Details", {"IOModuleBFRU:Critical"}}}},
      {"module A interface names the address", Chassis().dump(),
       {{"interfaceA", Interface("10.1.1.10", "IOM-A:01")}, {"interfaceB", Interface("10.1.1.11", "IOM-B")}},
       {{dev + "/SlotNumber", 1}, {dev + "/Hostname", "iom-a-01.lab.example"}, {dev + "/ID", "enclosureabc"}}},
      {"module B interface names the address", Chassis().dump(), {{"interfaceB", Interface("10.1.1.10", "IOM-B")}},
       {{dev + "/SlotNumber", 2}, {dev + "/Hostname", "iom-b.lab.example"}}},
      {"interface of another address", Chassis().dump(), {{"interfaceA", Interface("10.1.1.99", "IOM-A")}},
       {{dev + "/SlotNumber", 0}, {dev + "/Hostname", "<absent>"}}},
      {"firmware A", Chassis().dump(), {{"firmwareA", {{"Version", "3.2.1"}}}, {"firmwareB", {{"Version", "3.2.0"}}}},
       {{dev + "/OperatingSystem/Name", "Vendor Firmware"}, {dev + "/OperatingSystem/Version", "3.2.1"},
        {dev + "/OperatingSystem/OSType/Name", "Dedicated"},
        {dev + "/OperatingSystem/Self",
         "http://access.example:80/Storage/Devices/enclosureabc/OperatingSystem/?IPAddress=10.1.1.10"}}},
      {"firmware A refused, B", Chassis().dump(),
       {{"firmwareA", {{"error", {{"message", "x"}}}}}, {"firmwareB", {{"Version", "3.2.0"}}}},
       {{dev + "/OperatingSystem/Version", "3.2.0"}}},
      {"firmware both refused", Chassis().dump(),
       {{"firmwareA", {{"error", {{"message", "x"}}}}}, {"firmwareB", {{"error", {{"message", "y"}}}}}},
       {{dev + "/OperatingSystem/Name", ""}, {dev + "/OperatingSystem/Version", "Unknown"},
        {dev + "/OperatingSystem/OSType/Name", "Unknown"}}},
      {"no firmware A answer", Chassis().dump(), {{"firmwareB", {{"Version", "3.2.0"}}}},
       {{dev + "/OperatingSystem/Name", "Vendor Firmware"}, {dev + "/OperatingSystem/Version", "Unknown"},
        {dev + "/OperatingSystem/OSType/Name", "Dedicated"}}},
      {"type without a dot", Chassis({{"@odata.type", "Chassis"}}).dump(), {},
       {{"/InformationStructure/Version", "Redfish\xC2\xAE API: , DRALT: " + api}}},
      {"refused credential", R"({"error":{"message":"Unauthorized"}})",
       {{"interfaceA", Interface("10.1.1.20", "IOM-A")}},
       {{dev + "/ID", "10_1_1_20"}, {dev + "/Status/State/ID", 65545}, {dev + "/Status/Health/0/ID", 0},
        {dev + "/Status/Details", {"Unauthorized", "Unauthorized"}},
        {dev + "/Self", "https://10.1.1.20:443/redfish/v1/Chassis/Enclosure/"},
        {"/Self", "https://10.1.1.20:443/redfish/v1/Chassis/Enclosure/"}, {dev + "/Name", "aa:bb:cc:00:11:22"},
        {dev + "/Hostname", "iom-a.lab.example"}, {dev + "/SlotNumber", "<absent>"}, {dev + "/SystemType/ID", 0},
        {"/InformationStructure", "<absent>"}},
       "https://10.1.1.20:443/redfish/v1/Chassis/Enclosure/"},
      {"neither links nor error", R"({"Id":"Enclosure"})", {},
       {{dev + "/ID", "10_1_1_10"}, {dev + "/Name", "Unknown"}, {dev + "/Status/State/ID", 0},
        {dev + "/Status/Health/0/ID", 0}, {dev + "/Status/Details", "<absent>"}}},
      {"an error of another shape", R"({"error":"Unauthorized"})", {},
       {{dev + "/Status/State/ID", 0}, {dev + "/Status/Details", "<absent>"}}},
      {"links of another shape", Chassis({{"Links", {{"Storage", json::array()}}}}).dump(), {},
       {{dev + "/ID", "10_1_1_10"}, {"/InformationStructure", "<absent>"}}},
      {"no route", R"({"error":{"message":"dial tcp: no route to host"}})", {},
       {{dev + "/Status/State/ID", 18}, {dev + "/Status/Details", {"dial tcp: no route to host", "Lost Communication"}}}},
      // A long text is cut on a character boundary, never inside one.
      {"a model of 1,023 bytes and an accented letter", Chassis({{"Model", std::string(1023, 'm') + "\xC3\xA9"}}).dump(),
       {}, {{dev + "/Model", std::string(1023, 'm')}}},
      // A status outside 2xx is a failure whatever the body says.
      {"a chassis document answered 500", Chassis().dump(), {},
       {{dev + "/Status/Details", {"500 Internal Server Error"}}, {"/InformationStructure", "<absent>"}}, kEnclosureURL, 500},
      {"an error answered 401", R"({"error":{"message":"Unauthorized"}})", {},
       {{dev + "/Status/State/ID", 65545}}, kEnclosureURL, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = http::Request::Make("GET", "/System/Query/");
    // The links the conversion makes point back at the host of this request, hence the
    // "access.example" in the expected Self values.
    r.host = "access.example";
    const std::string host = c.url.substr(8, c.url.find(':', 8) - 8);
    std::map<std::string, std::vector<URLCollectionData>> lists;
    // All six lists get an entry, also those the row doesn't mention. The foreign answer carries a
    // version and an address of its own, so a conversion that took the first answer of a list
    // would show "9" as firmware version and fail.
    for (const char* name : {"healthA", "healthB", "interfaceA", "interfaceB", "firmwareA", "firmwareB"}) {
      // Another host's answer first: only this address's answers count.
      lists[name].push_back({.URL = "https://10.9.9.9:443/x", .Byte = R"({"Version":"9","IPv4Addresses":[{"Address":"10.9.9.9"}]})"});
      if (c.modules.contains(name)) lists[name].push_back({.URL = "https://" + host + ":443/x", .Byte = c.modules[name].dump()});
    }
    // The six arguments have the same type, so a swapped pair would compile; the order is health,
    // interface, firmware, with A before B in each.
    auto modules = system::RedfishModuleAnswers::Of(lists["healthA"], lists["healthB"], lists["interfaceA"],
                                                    lists["interfaceB"], lists["firmwareA"], lists["firmwareB"]);
    // The chassis answer as the scan keeps it: reduced as it comes.
    URLCollectionData chassis{.URL = c.url, .Byte = c.chassis};
    auto response = std::make_shared<httpclient::Response>();
    response->statusCode = c.status;
    // The status text matters, not only the code: the row answered 500 expects exactly "500
    // Internal Server Error" as its status detail. A row with a new failure code needs its reason
    // phrase added here, or it would read " OK".
    response->status = std::to_string(c.status) + (c.status == 500 ? " Internal Server Error" : c.status == 401 ? " Unauthorized" : " OK");
    chassis.Response = response;
    veltrane::json::Hold hold;
    // The same chassis object goes through the reduction and then into the conversion, so a row
    // fails if the reduction drops a member the conversion still needs.
    system::ReduceRedfishChassis(chassis, hold);
    auto entry = system::convertRedfishEnclosure(r, chassis, modules);
    // A missing entry has to end the test here, because the lines below dereference it.
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->URL, c.url);
    const json doc = json::parse(entry->Byte);
    for (const auto& [pointer, want] : c.expect.items()) {
      const json::json_pointer p(pointer);
      // The marker is handled before the presence check, since for these pointers a missing member
      // is the wanted result.
      if (want == "<absent>") {
        EXPECT_FALSE(doc.contains(p)) << pointer << ": " << doc.value(p, json()).dump();
        continue;
      }
      // The document is const, and reading a missing member of a const value with [] isn't
      // allowed, so presence is asserted before the comparison. The message prints the whole
      // document to show what was there instead.
      ASSERT_TRUE(doc.contains(p)) << pointer << " in " << doc.dump();
      EXPECT_EQ(doc[p], want) << pointer;
    }
  }
  // No JSON object: no entry.
  http::Request r = http::Request::Make("GET", "/System/Query/");
  auto none = system::RedfishModuleAnswers::Of({}, {}, {}, {}, {}, {});
  // Three ways of not being a JSON object: text that doesn't parse, an empty body, and an array,
  // which is valid JSON of the wrong kind. An object without the expected members is different and
  // still gives an entry, as the row "neither links nor error" shows.
  for (std::string body : {"<html>x</html>", "", "[1]"}) {
    URLCollectionData chassis{.URL = kEnclosureURL, .Byte = body};
    veltrane::json::Hold hold;
    system::ReduceRedfishChassis(chassis, hold);
    EXPECT_FALSE(system::convertRedfishEnclosure(r, chassis, none)) << body;
  }
  // The context is global to the process, so the old domain goes back for the tests that run after
  // this one.
  global::Ctx().host.OSDomain = oldDomain;
}


// The fake enclosure's documents as module `module` ("A" or "B") serves them.
json ModuleDocuments(const std::string& module) {
  // The serial number is the only difference between the documents of the two modules. It makes
  // the IDs enclosureabc-A and enclosureabc-B, while the slot follows from which of the two
  // interface documents names the address that was asked.
  json chassis = Chassis({{"SerialNumber", "SN123-" + module}});
  return {{"/redfish/v1/Chassis/Enclosure/", chassis},
          {"/redfish/v1/Chassis/IOModuleAFRU/", {{"Status", {{"Health", "OK"}}}}},
          {"/redfish/v1/Chassis/IOModuleBFRU/", {{"Status", {{"Health", "OK"}}}}},
          {"/redfish/v1/Systems/Self/EthernetInterfaces/IOModuleAFRU/", Interface("10.231.0.21", "enc-a")},
          {"/redfish/v1/Systems/Self/EthernetInterfaces/IOModuleBFRU/", Interface("10.231.0.22", "enc-b")},
          {"/redfish/v1/UpdateService/FirmwareInventory/IOModuleA_OOBM/", {{"Version", "1.0"}}},
          {"/redfish/v1/UpdateService/FirmwareInventory/IOModuleB_OOBM/", {{"Version", "1.1"}}}};
}

// Every request the fake at `address` recorded: "METHOD path authorization".
std::vector<std::string> Recorded(const std::string& address) {
  // Reads the fake's log over the same HTTPS port the query uses. These reads don't show up in the
  // log themselves; the exact comparisons and counts in the test depend on that.
  httpclient::Result res = httpclient::Do({.url = "https://" + address + ":443/_fake/requests"},
                                          {.timeout = std::chrono::seconds(5)});
  std::vector<std::string> out;
  // A missing field becomes empty text, so a request without a credential ends in a space after
  // its path. Expected() and the ends_with check are written for this form.
  for (const auto& r : json::parse(res.body, nullptr, false))
    out.push_back(r.value("method", "") + " " + r.value("path", "") + " " + r.value("authorization", ""));
  return out;
}

// The start is clamped to the size of the list, so a log shorter than expected gives an empty
// result instead of an iterator past the end. With 8 lines seen before and 16 now, the last 8 are
// returned.
std::vector<std::string> Since(const std::vector<std::string>& all, size_t from) {
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

// The full exchange with one address, in order: a probe without a credential, then seven reads
// that each carry it, 8 lines in all. It is compared as a whole, so a change in the order of the
// query's reads has to be made here too.
std::vector<std::string> Expected(const std::string& authorization) {
  std::vector<std::string> out{"HEAD /redfish/v1/Chassis/Enclosure/ "};
  for (const char* path : {"/redfish/v1/Chassis/Enclosure/", "/redfish/v1/Chassis/IOModuleAFRU/",
                           "/redfish/v1/Chassis/IOModuleBFRU/", "/redfish/v1/Systems/Self/EthernetInterfaces/IOModuleAFRU/",
                           "/redfish/v1/Systems/Self/EthernetInterfaces/IOModuleBFRU/",
                           "/redfish/v1/UpdateService/FirmwareInventory/IOModuleA_OOBM/",
                           "/redfish/v1/UpdateService/FirmwareInventory/IOModuleB_OOBM/"})
    out.push_back(std::string("GET ") + path + " " + authorization);
  return out;
}

// Module A has an account in the assets index and module B has none, so one scan shows both the
// stored and the default credential in use. The three scoped blocks share the running fakes and
// build on each other: the second counts from the log the first left behind, and the fault set in
// the third would disturb a block placed after it.
TEST(RedfishQuery, TwoModuleAddressesCredentialsAndStalls) {
  testing::SavedDiscoverySettings saved;
  testing::TempDir dir;
  // The document ID is the address with underscores for dots, the form under which the query finds
  // the account for 10.231.0.21. The stream is a temporary, so the file is complete and closed at
  // the end of this statement, before the search engine reads it.
  std::ofstream(dir.path() / "seed.json") << R"({
    "indices": {"tirn-assets": {"10_231_0_21": {"Name": "enclosure", "Accounts": [
      {"UserID": "stored", "BasicAuthentication": {"UserPassword": "storedpw"}}]}}},
    "aliases": {"tirn-assets-alias": ["tirn-assets"]}})";
  // The variable must be set before the settings are loaded, and it is removed right after so that
  // neither the peers started below nor later tests inherit it.
  setenv("VELTRANE_DEFAULT_DEVICE_CREDENTIAL", "ZGVmOmRlZnB3", 1);  // def:defpw
  ASSERT_FALSE(global::LoadDeploymentSettings(dir.path().string()));
  unsetenv("VELTRANE_DEFAULT_DEVICE_CREDENTIAL");
  const std::string stored = "Basic c3RvcmVkOnN0b3JlZHB3", byDefault = "Basic ZGVmOmRlZnB3";

  // An ASSERT that fails inside the lambda leaves only the lambda; the test function goes on after
  // it. The returned flag tells whether the namespaces could be made, and without them the test is
  // skipped, not failed.
  const bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    // The bridge comes first because the module namespaces are attached to it. Its address lies in
    // the same /24 as both modules, so they can be reached without a route.
    ASSERT_TRUE(testing::MakeBridge({"10.231.0.1/24"}));
    ASSERT_TRUE(testing::MakeCertificate(dir.path()));
    testing::PeerProcess engine({testing::PeerScript("fake_search_engine.py"), "--data", dir.path() / "seed.json"});
    ASSERT_NE(engine.port(), 0);
    std::shared_ptr<const es::ElasticSearch> conn;
    ASSERT_FALSE(es::New({engine.url()}, "u", "p", conn));
    // The query looks up stored accounts through this global connection. It is reset at the end of
    // the lambda, where the engine process it points to goes away.
    global::Elastic = conn;

    std::vector<std::unique_ptr<testing::NsChild>> fakes;
    // Each fake accepts just one credential, A the stored one and B the default one, so a mix-up
    // would also show as a refused read and not only in the log.
    for (auto [module, address, credential] :
         {std::tuple{"A", "10.231.0.21", "stored:storedpw"}, std::tuple{"B", "10.231.0.22", "def:defpw"}}) {
      const std::string tag = std::string("mod") + module;
      std::ofstream(dir.path() / (tag + ".json")) << ModuleDocuments(module).dump();
      auto argv = testing::InPeerNamespace(dir.path() / (tag + ".pid"), {std::string(address) + "/24"});
      const std::vector<std::string> program = {
          "/usr/bin/python3", testing::PeerScript("fake_redfish_enclosure.py"), "--host", address, "--port", "443",
          "--cert", (dir.path() / "cert.pem").string(), "--key", (dir.path() / "key.pem").string(), "--documents",
          (dir.path() / (tag + ".json")).string(), "--credential", credential};
      // The command line of the fake follows the prefix that places it in a namespace of its own;
      // the prefix has to stay in front.
      argv.insert(argv.end(), program.begin(), program.end());
      fakes.push_back(std::make_unique<testing::NsChild>(argv, dir.path() / (tag + ".out")));
      ASSERT_TRUE(testing::Attach(dir.path() / (tag + ".pid"), "v" + tag));
      // Waits until the fake reports its port. A query started earlier could find the address
      // closed and return too few entries.
      ASSERT_TRUE(testing::WaitForText(dir.path() / (tag + ".out"), "PORT 443")) << tag;
    }

    global::DeviceType = global::DeviceTIRNN;
    {
      // The settings are changed under their lock, and the scope ends before the first query runs.
      std::unique_lock lock(global::Ctx().settings.lock);
      global::Ctx().servers.httpPort = 80;
      global::Ctx().servers.httpsPort = 443;
      global::Ctx().settings.hostIPs = {};
      global::Ctx().paths.informationStructure = (dir.path() / "none.json").string();
    }
    httpclient::SetCAFile("");
    // Keys pinned for the throwaway certificate stay in the temporary directory and go away with
    // it.
    httpclient::SetPinDirectory((dir.path() / "pins").string());
    auto query = [](const std::string& params) {
      http::Request r = http::Request::Make("GET", "/System/Query/" + params);
      r.host = "access.example";
      return system::getSystemQueryRedfish(r);
    };

    {
      SCOPED_TRACE("both modules inside an enabled netmask");
      testing::SetNetmasks({{"10.231.0.0/24", true}});
      auto entries = query("?Netmask=10.231.0.20/30");
      ASSERT_EQ(entries.size(), 2u);
      // Keyed by device ID because the order in which the two addresses finish isn't part of the
      // contract.
      std::map<std::string, json> byID;
      for (const auto& e : entries) {
        json d = json::parse(e.Byte)["Devices"]["Members"][0];
        byID[d["ID"]] = d;
      }
      ASSERT_TRUE(byID.contains("enclosureabc-A") && byID.contains("enclosureabc-B"));
      EXPECT_EQ(byID["enclosureabc-A"]["SlotNumber"], 1);
      EXPECT_EQ(byID["enclosureabc-B"]["SlotNumber"], 2);
      EXPECT_EQ(byID["enclosureabc-A"]["Self"],
                "http://access.example:80/Storage/Devices/enclosureabc-A/?IPAddress=10.231.0.21");
      EXPECT_EQ(byID["enclosureabc-B"]["Self"],
                "http://access.example:80/Storage/Devices/enclosureabc-B/?IPAddress=10.231.0.22");
      EXPECT_EQ(Recorded("10.231.0.21"), Expected(stored));
      EXPECT_EQ(Recorded("10.231.0.22"), Expected(byDefault));
    }
    {
      SCOPED_TRACE("an address known from the parameter alone");
      testing::SetNetmasks({{"10.231.0.0/28", true}});
      const size_t before = Recorded("10.231.0.22").size();
      auto entries = query("?Netmask=10.231.0.22/32");
      const auto seen = Since(Recorded("10.231.0.22"), before);
      ASSERT_EQ(seen.size(), 8u);
      // The paths end in a slash, so "/ " at the end of a line means that the authorization after
      // the space is empty.
      for (const auto& line : seen) EXPECT_TRUE(line.ends_with("/ ")) << line;  // no Authorization
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(json::parse(entries[0].Byte)["Devices"]["Members"][0]["Status"]["State"]["ID"], 65545);
    }
    {
      SCOPED_TRACE("a chassis read that stalls past the query time-out");
      // The address is inside an enabled netmask again, so a missing credential can't be the
      // reason for the empty result. The faulty answer is a valid chassis document with status
      // 200; only its delay of 3 against a time-out of 1 keeps it out.
      testing::SetNetmasks({{"10.231.0.0/24", true}});
      httpclient::Request fault{.method = "POST", .url = "https://10.231.0.22:443/_fake/faults",
                                .body = json{{"/redfish/v1/Chassis/Enclosure/",
                                              {{"status", 200}, {"json", Chassis()}, {"delay", 3}}}}
                                            .dump()};
      ASSERT_FALSE(httpclient::Do(fault, {.timeout = std::chrono::seconds(5)}).err);
      EXPECT_TRUE(query("?Netmask=10.231.0.22/32&QueryTimeout=1").empty());
    }
    global::Elastic.reset();
  });
  if (!made) GTEST_SKIP() << "cannot make network namespaces";
}

// An enclosure listed many times over whose every answer is some 8 MB of
// small values: each answer is read into its record within the budget of
// the discovery reads and dropped, so the scan's memory stays bounded
// whatever the number of addresses.
TEST(RedfishQuery, CrowdedAnswersOfManyAddressesStayWithinTheBudget) {
  constexpr int kCopies = 8;
  testing::SavedDiscoverySettings saved;
  testing::HostilePeer peer(testing::HostilePeer::kServicePort);
  // Each body has 7,900 * 1,024 = 8,089,600 bytes. With 8 copies and 7 reads each that makes 56
  // answers, some 453 MB if they were all kept, which the bound on the memory peak would catch.
  peer.Modes({{"/redfish/v1/*", {{"mode", "crowded"}, {"bytes", 7900 * 1024}}}});
  const std::string address = peer.address();
  global::DeviceType = global::DeviceTIRNN;
  {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().servers.httpPort = 8080;
    // The same URL stands in the list 8 times, so one peer plays many addresses; the test
    // therefore relies on the scan not merging equal entries. The request below has no Netmask
    // parameter, and the addresses come from this list.
    global::Ctx().settings.urlList.URLRedFishList = std::make_shared<std::vector<std::string>>(
        kCopies, "https://" + address + ":443/redfish/v1/Chassis/Enclosure/");
  }
  testing::SetNetmasks({{address + "/32", true}});
  http::Request r = http::Request::Make("GET", "/System/Query/");
  r.host = "access.example";
  // The peak is reset and the baseline taken after the peer is set up, so that only the growth
  // caused by the scan counts.
  testing::ResetPeakRSS();
  const long before = testing::PeakRSS();
  const auto entries = system::getSystemQueryRedfish(r);
  EXPECT_LT(testing::PeakRSS() - before, testing::kPeakRSSBound);
  EXPECT_TRUE(entries.empty()) << "no chassis answer fits the budget";
  // Whatever the reads took from the shared budget must be given back, also for answers that were
  // refused; a remainder would leave less room for later scans in the same process.
  EXPECT_EQ(netx::httpx::DiscoveryBudget().Used(), 0u);
  // A lower bound, 7 * 8 = 56, because a read that starts again adds a request and their number
  // depends on timing.
  EXPECT_GE(peer.Count()["requests"], 7 * kCopies);  // reads refused for room wait and start again
  EXPECT_EQ(peer.WaitIdle(), 0);
}


// A live scan of a few hundred addresses, every one a hostile listener whose
// chassis answer is a large text of which the conversion keeps nothing:
// each answer's storage goes as soon as it is reduced, so the scan's peak
// stays near the budget of the discovery reads whatever the number of
// addresses.
TEST(RedfishQuery, ScanOfHundredsOfHostileAddressesKeepsNoAnswer) {
  // Must match the /24 in the request below, which spans exactly 256 addresses.
  constexpr int kAddresses = 256;
  // 2 << 20 is 2,097,152 bytes, so 256 chassis answers kept whole would come to 512 MiB.
  constexpr int kBytes = 2 << 20;
  testing::SavedDiscoverySettings saved;
  testing::TempDir dir;
  const bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
    ASSERT_TRUE(testing::MakeCertificate(dir.path()));
    testing::PeerProcess peer({testing::PeerScript("hostile_peer.py"), "--host", "0.0.0.0", "--port", "443", "--cert",
                               (dir.path() / "cert.pem").string(), "--key", (dir.path() / "key.pem").string()});
    ASSERT_EQ(peer.port(), 443);
    httpclient::SetCAFile("");
    httpclient::SetPinDirectory((dir.path() / "pins").string());
    const json modes = {{"/redfish/v1/Chassis/Enclosure*",
                         {{"mode", "huge"}, {"text", true}, {"bytes", kBytes}, {"headers", {{"X-Powered-By", "Express"}}}}}};
    // The modes are set through one address but hold for all 256, as the same process is behind
    // each of them.
    ASSERT_FALSE(httpclient::Do({.method = "POST", .url = "https://127.77.0.1/_hostile/modes", .body = modes.dump()},
                                {.timeout = std::chrono::seconds(10)})
                     .err);
    global::DeviceType = global::DeviceTIRNN;
    {
      std::unique_lock lock(global::Ctx().settings.lock);
      global::Ctx().servers.httpPort = 8080;
    }
    http::Request r = http::Request::Make("GET", "/System/Query/?Netmask=127.77.0.0/24");
    r.host = "access.example";
    testing::ResetPeakRSS();
    const long before = testing::PeakRSS();
    const auto entries = system::getSystemQueryRedfish(r);
    // Taken right after the scan, before the request for the count can add to the peak.
    const long grew = testing::PeakRSS() - before;
    EXPECT_LT(grew, testing::kPeakRSSBound) << "a whole answer stays per address";
    EXPECT_TRUE(entries.empty()) << "no chassis answer is JSON";
    const json count = json::parse(
        httpclient::Do({.url = "https://127.77.0.1/_hostile/count"}, {.timeout = std::chrono::seconds(10)}).body,
        nullptr, false);
    // 8 * 256 = 2,048 requests at least. This shows that the small memory peak doesn't come from
    // addresses that were skipped.
    EXPECT_GE(count.value("requests", 0), 8 * kAddresses) << "a probe and seven reads per address";
    // Both checks are needed for a budget at rest: no bytes in use and no claim left open.
    EXPECT_EQ(netx::httpx::DiscoveryBudget().Used(), 0u);
    EXPECT_FALSE(netx::httpx::DiscoveryBudget().Claimed());
  });
  if (!made) GTEST_SKIP() << "cannot make network namespaces";
}

}  // namespace redfishquery_test
}  // namespace veltrane
