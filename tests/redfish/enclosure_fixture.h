// Test fixture: the storage tree set up to serve a Redfish-proxied enclosure
// (the HTTPS enclosure fake of tests/peers, a healthy enclosure's documents)
// and requests to it over the tree's routes.
#pragma once

#include "global/context.h"
#include "redfish/enclosure.h"
#include "redfish/tree.h"

#include <openssl/sha.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../global/files_fixture.h"
#include "../libs/enclosure/inventory_host.h"
#include "component/base/resource.h"
#include "global/devicetype.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "libs/auth/encoding.h"
#include "libs/auth/gate.h"
#include "libs/auth/passwordfile.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "libs/redfishclient/redfishclient.h"
#include "storage/storage.h"
#include "support/peer.h"
#include "support/redfishpeer.h"
#include "support/servicecontext.h"

namespace veltrane::redfish::testfix {

using Json = nlohmann::json;

inline constexpr const char* kPassword = "Adm1n!pw";
inline constexpr const char* kTimedOut =
    "Request to Proxied Device was valid, could not service the request; Proxied Device TIMED OUT. May be OFFLINE, "
    "REBOOTING, or IP ADDRESS has changed.";

const std::string kRoot = "/redfish/v1/";
const std::string kOobmA = "/redfish/v1/UpdateService/FirmwareInventory/IOModuleA_OOBM";
const std::string kOobmB = "/redfish/v1/UpdateService/FirmwareInventory/IOModuleB_OOBM";
const std::string kChassis = "/redfish/v1/Chassis/Enclosure/";
const std::string kIomAFru = "/redfish/v1/Chassis/IOModuleAFRU";
const std::string kIomBFru = "/redfish/v1/Chassis/IOModuleBFRU";
const std::string kIomANet = "/redfish/v1/Systems/Self/EthernetInterfaces/IOModuleAFRU";
const std::string kIomBNet = "/redfish/v1/Systems/Self/EthernetInterfaces/IOModuleBFRU";
inline constexpr const char* kHemAFru = "/redfish/v1/Chassis/HEMModuleAFRU";
inline constexpr const char* kHemBFru = "/redfish/v1/Chassis/HEMModuleBFRU";
const std::string kStorage = "/redfish/v1/Systems/Self/Storage/abc";
const std::string kFwStatus = "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate/Status";

// What a request for the device itself fetches after the chassis.
const std::vector<std::string> kSetB = {
    "/redfish/v1/UpdateService/FirmwareInventory/IOModuleA_PrimarySXP",
    "/redfish/v1/UpdateService/FirmwareInventory/IOModuleB_PrimarySXP",
    kIomAFru, kIomANet, kIomBFru, kIomBNet, kHemAFru, kHemBFru, kFwStatus,
};

inline std::vector<std::string> Fans() {
  std::vector<std::string> p;
  for (const char* kind : {"External", "Internal"})
    for (int i = 1; i <= 4; ++i) p.push_back(std::string("/redfish/v1/Chassis/Fan") + kind + "FRU" + std::to_string(i));
  return p;
}

// A healthy enclosure: every document of the plan answers.
// `iomA` is the address of I/O module A, the module a request to that
// address reaches.
inline Json Healthy(const std::string& version = "4.1.0", const std::string& iomA = "127.0.0.1") {
  Json docs = {
      {kRoot, {{"Id", "RootService"}}},
      {kOobmA, {{"Version", version}}},
      {kOobmB, {{"Version", version}}},
      {kChassis,
       {{"Links", {{"Storage", {{{"@odata.id", "/redfish/v1/Storage/ABC"}}}}}},
        {"SerialNumber", "S-A"},
        {"Model", "EN-102-J"},
        {"Manufacturer", "Maker"},
        {"ChassisType", "Enclosure"},
        {"IndicatorLED", "Blinking"},
        {"Actions", {{"Oem", {{"TMQ", {{"#Chassis.PowerMode", {{"target", "x"}}}}}}}}},
        {"Oem", {{"TMQ", {{"CoverSensor", "OK"}, {"PowerMode", "Low"}}}}}}},
      {"/redfish/v1/Chassis/Enclosure/Power", Json::object()},
      {"/redfish/v1/Chassis/Enclosure/Thermal", Json::object()},
      {"/redfish/v1/Systems/Self", Json::object()},
      {kStorage, {{"Drives", Json::array()}}},
      {"/redfish/v1/AccountService/", Json::object()},
      {"/redfish/v1/AccountService/Accounts/", {{"Members", Json::array()}}},
  };
  for (const auto& p : kSetB) docs[p] = {{"Version", "2.0"}};
  for (const auto& p : Fans()) docs[p] = Json::object();
  docs[kChassis]["Status"] = {{"Health", "OK"}, {"State", "Enabled"}};
  docs[kChassis]["@odata.type"] = "#Chassis.v1_14_0.Chassis";
  // Two I/O modules and no host expansion modules.
  docs[kIomAFru] = {{"Id", "IOModuleAFRU"},        {"PartNumber", "P-1"}, {"SerialNumber", "SN-A"},
                    {"Model", "IOM"},              {"Manufacturer", "Maker"}, {"IndicatorLED", "Blinking"},
                    {"Status", {{"Health", "OK"}, {"State", "Enabled"}}}};
  docs[kIomBFru] = {{"Id", "IOModuleBFRU"},        {"PartNumber", "P-1"}, {"SerialNumber", "SN-B"},
                    {"Model", "IOM"},              {"Manufacturer", "Maker"}, {"IndicatorLED", "Off"},
                    {"Status", {{"Health", "OK"}, {"State", "Enabled"}}}};
  for (const char* hem : {kHemAFru, kHemBFru})
    docs[hem] = {{"Response", {{"HTTPStatusCode", 404}, {"Message", "Not Found"}}}};
  auto net = [](const char* address, const char* mask, const char* origin, const char* host, const char* mac) {
    return Json{{"SpeedMbps", 1000},
                {"LinkStatus", "LinkUp"},
                {"IPv4Addresses",
                 {{{"Address", address}, {"SubnetMask", mask}, {"AddressOrigin", origin}, {"Gateway", "10.0.0.254"}}}},
                {"HostName", host},
                {"PermanentMACAddress", mac}};
  };
  docs[kIomANet] = net(iomA.c_str(), "255.255.255.0", "DHCP", "IOM-A:Encl1", "00:C0:FF:00:00:0A");
  docs[kIomBNet] = net("10.0.0.2", "255.255.0.0", "Static", "IOM-B:Encl1", "00:C0:FF:00:00:0B");
  return docs;
}

inline std::string Sha1Base64(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return auth::Base64Encode(std::string(reinterpret_cast<char*>(d), sizeof d), false);
}

class EnclosureRead : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    std::ofstream(global::Ctx().paths.htpasswd) << "admin:{SHA}" + Sha1Base64(kPassword) + "\n";
    auth::ResetForTest();
    auth::DoInit(std::make_shared<auth::BasicAuth>(auth::DigestRealm, global::Ctx().paths.htpasswd),
                 std::make_shared<auth::DigestAuth>(auth::DigestRealm, global::Ctx().paths.htdigest),
                 auth::AuthenticationTypeBasic, "", std::nullopt, nullptr);
    component::base::SetAdminCheck([](const std::string& user) { return user == "admin"; });
    savedType_ = global::DeviceType;
    host_ = std::make_unique<testing::InventoryHost>(std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/storage/enc102");
    host_->tools.Add("lsblk", "echo '{\"blockdevices\": []}'");
    global::DeviceType = global::DeviceComputeN;
    storage::DoInit(testing::ServiceContext(host_->runner));
    storage::RegisterRoutes();
    redfish::RegisterRoutes();
    // The tree's start-up build runs beside the test and reads the
    // inventory stand-ins: a request under the tree waits for it, so that
    // it has ended before the stand-ins go.
    {
      http::Request r = http::Request::Make("GET", "/Storage/Devices/");
      r.host = "127.0.0.1:8080";
      r.remoteIP = "127.0.0.1";
      r.remoteAddr = "127.0.0.1:5555";
      r.header.Set("Authorization", "Basic " + auth::Base64Encode(std::string("admin:") + kPassword, false));
      http::ResponseWriter w;
      netx::httpx::ServeRoutes(w, r);
    }
    testing::RedfishEnclosure::SetNetmask(enc_.address() + "/32");
    enc_.Documents(Healthy("4.1.0", enc_.address()));
  }
  void TearDown() override {
    global::Elastic.reset();
    host_.reset();
    global::DeviceType = savedType_;
    component::base::SetAdminCheck(nullptr);
    auth::ResetForTest();
    ServiceFilesTest::TearDown();
  }
  struct Answer {
    int status = 0;
    std::string body;
    std::string contentType, disposition, location;
    Json json() const { return Json::parse(body); }
  };
  // A request to the service for device path `path` of the fake enclosure.
  Answer Send(const std::string& method, const std::string& path, const std::string& address = {},
              const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {}) {
    http::Request r = http::Request::Make(
        method, "/Storage/Devices/" + path + "?IPAddress=" + (address.empty() ? enc_.address() : address) + "/", body);
    r.host = "127.0.0.1:8080";
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:5555";
    r.header.Set("Authorization", "Basic " + auth::Base64Encode(std::string("admin:") + kPassword, false));
    for (const auto& [name, value] : headers) r.header.Set(name, value);
    http::ResponseWriter w;
    netx::httpx::ServeRoutes(w, r);
    return {w.Status(), w.Body(), std::string(w.Header().Get("Content-Type")),
            std::string(w.Header().Get("Content-Disposition")), std::string(w.Header().Get("Location"))};
  }
  Answer Get(const std::string& path, const std::string& address = {}) { return Send("GET", path, address); }
  // The read itself, without a response writer.
  std::vector<device::DevicePtr> Read(const std::string& path) {
    http::Request r = http::Request::Make("GET", "/Storage/Devices/" + path + "?IPAddress=" + enc_.address(), "");
    r.host = "127.0.0.1:8080";
    return GetRedfishEnclosure(nullptr, r, false);
  }
  static std::vector<std::string> Plan(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  testing::RedfishEnclosure enc_;
  std::unique_ptr<testing::InventoryHost> host_;
  global::DeviceTypeN savedType_{};
};

}  // namespace veltrane::redfish::testfix
