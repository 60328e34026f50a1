// The /Storage/Devices/ tree of a compute node with recorded enclosures
// (tests/fixtures/storage), served through the route registry and the gate.
#include <openssl/sha.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../global/files_fixture.h"
#include "../libs/enclosure/inventory_host.h"
#include "component/base/resource.h"
#include "file/files.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/paths.h"
#include "libs/auth/encoding.h"
#include "libs/auth/gate.h"
#include "libs/auth/passwordfile.h"
#include "libs/netx/httpx/route.h"
#include "storage/storage.h"
#include "support/paths.h"
#include "support/servicecontext.h"

namespace veltrane::storage {
namespace tree_test {
namespace {

using Json = nlohmann::json;

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/storage/";
constexpr const char* kPassword = "Adm1n!pw";
// The logical identifiers of the fixtures' enclosures.
constexpr const char* k102 = "5000c500abcdef00";
constexpr const char* kTenant = "5000c500abcd7700";

std::string Sha1Base64(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return auth::Base64Encode(std::string(reinterpret_cast<char*>(d), sizeof d), false);
}

class StorageTree : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    Write(global::Ctx().paths.htpasswd, "admin:{SHA}" + Sha1Base64(kPassword) + "\n");
    auth::ResetForTest();
    auth::DoInit(std::make_shared<auth::BasicAuth>(auth::DigestRealm, global::Ctx().paths.htpasswd),
                 std::make_shared<auth::DigestAuth>(auth::DigestRealm, global::Ctx().paths.htdigest),
                 auth::AuthenticationTypeBasic, "", std::nullopt, nullptr);
    component::base::SetAdminCheck([](const std::string& user) { return user == "admin"; });
    savedType_ = global::DeviceType;
  }
  void TearDown() override {
    host_.reset();
    global::DeviceType = savedType_;
    component::base::SetAdminCheck(nullptr);
    SetDeviceIDTool("/usr/bin/get_device_id");
    SetLogBundleTool("/usr/bin/prepare_logs");
    file::DoInit(nullptr, {}, std::nullopt, "");
    auth::ResetForTest();
    ServiceFilesTest::TearDown();
  }
  // A compute node with the enclosures of fixture host `name`.
  void Host(const std::string& name, global::DeviceTypeN type = global::DeviceComputeN) {
    host_.reset();  // its stand-ins and settings go first
    host_ = std::make_unique<testing::InventoryHost>(kFixtures + name);
    host_->tools.Add("lsblk", "echo '{\"blockdevices\": []}'");
    global::DeviceType = type;
    DoInit(testing::ServiceContext(host_->runner));
    RegisterRoutes();
  }
  struct Answer {
    int status = 0;
    std::string body;
    http::Header header;
    Json json() const { return Json::parse(body); }
    std::string message() const { return json()["Response"]["Message"]; }
  };
  Answer Do(const std::string& method, const std::string& target, const std::string& body = {},
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r = http::Request::Make(method, target, body);
    r.host = "127.0.0.1:8080";
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:5555";
    r.header.Set("Authorization", "Basic " + auth::Base64Encode(std::string("admin:") + kPassword, false));
    for (auto& [k, v] : headers) r.header.Add(k, v);
    http::ResponseWriter w;
    netx::httpx::ServeRoutes(w, r);
    return {w.Status(), w.Body(), w.Header()};
  }
  static std::vector<int64_t> CapabilityIDs(const Json& dv) {
    std::vector<int64_t> ids;
    for (const auto& c : dv["Capabilities"]["Members"]) ids.push_back(c["ID"]);
    return ids;
  }

  std::unique_ptr<testing::InventoryHost> host_;
  global::DeviceTypeN savedType_{};
};

TEST_F(StorageTree, FullDocumentOfTheEnclosure) {
  Host("enc102");
  const std::string dev = std::string("/Storage/Devices/") + k102 + "/";
  Answer a = Do("GET", dev + "Full/");
  ASSERT_EQ(a.status, 200) << a.body;
  Json d = a.json();
  EXPECT_EQ(d["ID"], k102);
  EXPECT_EQ(d["SerialNumber"], "SN102X0042");  // the third field of the enclosure's descriptor
  EXPECT_EQ(d["Model"], "JBOD102");
  EXPECT_EQ(d["Manufacturer"], "VELTR");
  EXPECT_EQ(CapabilityIDs(d), (std::vector<int64_t>{3, 15, 31, 47202}));
  // The modules' descriptors carry no part number: each reads as a module
  // not installed, which is not OK, and names itself in the details.
  EXPECT_EQ(d["Status"]["Details"],
            Json::array({"http://127.0.0.1:8080" + dev + "Controllers/IOMA_5000C500ABCDEF3F/",
                         "http://127.0.0.1:8080" + dev + "Controllers/IOMB_5000C500ABCDEF7F/"}));
  EXPECT_EQ(d["Self"], "http://127.0.0.1:8080" + dev);
  for (const char* sub : {"Fans", "Slots", "Sensors", "PowerSupplies", "Controllers", "Expanders", "Connectors"})
    EXPECT_EQ(d[sub]["Self"], "http://127.0.0.1:8080" + dev + sub + "/") << sub;
  EXPECT_EQ(d["EnclosureCover"], "OK");
  EXPECT_EQ(d["IndicatorLED"]["ID"], 4);
  EXPECT_EQ(d["OperatingSystem"]["Version"], "0300");
  EXPECT_FALSE(d.contains("PowerState"));
  EXPECT_FALSE(d.contains("SlotNumber"));
  EXPECT_FALSE(d.contains("Format"));
  // Sensors are read from the pages of the request.
  Answer sensors = Do("GET", dev + "Sensors/");
  ASSERT_EQ(sensors.status, 200) << sensors.body;
  EXPECT_FALSE(sensors.json()["Members"].empty()) << sensors.body;
  Answer media = Do("GET", dev + "Media/");
  ASSERT_EQ(media.status, 200) << media.body;
  EXPECT_EQ(media.json()["Self"], "http://127.0.0.1:8080" + dev + "Media/");

  // The collection: summary members, sorted; the device without "Full"
  // keeps its links without members.
  Answer all = Do("GET", "/Storage/Devices/");
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(all.json()["Members"].size(), 1u);
  EXPECT_FALSE(all.json()["Members"][0].contains("Fans"));
  EXPECT_EQ(all.json()["Members"][0]["Status"]["Details"], Json::array({"None"}));

  // ?SlotNumber=1 names I/O module A, the one the host is connected through.
  Answer a1 = Do("GET", dev + "?SlotNumber=1");
  ASSERT_EQ(a1.status, 200) << a1.body;
  EXPECT_EQ(a1.json()["SlotNumber"], 1);
  // Module B is not in band: the ID with "-B" names nothing.
  EXPECT_EQ(Do("GET", dev + "?SlotNumber=2").status, 404);
}

TEST_F(StorageTree, EnclosureVariants) {
  // A "-J" model reports its power state in its String In page.
  Host("j60");
  Answer j = Do("GET", "/Storage/Devices/5000c500abcd6000/");
  ASSERT_EQ(j.status, 200) << j.body;
  EXPECT_EQ(j.json()["PowerState"]["ID"], 2);
  EXPECT_EQ(j.json()["IndicatorLED"]["ID"], 2);  // the locate bit is set

  // The two halves of a multi-tenant enclosure: one ID each, and each ID
  // selects its own half.
  Host("tenant");
  Answer all = Do("GET", "/Storage/Devices/");
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(all.json()["Members"].size(), 2u);
  EXPECT_EQ(all.json()["Members"][0]["ID"], std::string(kTenant) + "-A");
  EXPECT_EQ(all.json()["Members"][1]["ID"], std::string(kTenant) + "-B");
  for (const char* half : {"-A", "-B"}) {
    Answer h = Do("GET", "/Storage/Devices/" + std::string(kTenant) + half + "/");
    ASSERT_EQ(h.status, 200) << half << h.body;
    EXPECT_EQ(h.json()["SerialNumber"], std::string("SN77") + half);
  }

  // Without an enclosure descriptor: a member without identity or health.
  Host("nodesc");
  Answer n = Do("GET", "/Storage/Devices/");
  ASSERT_EQ(n.status, 200) << n.body;
  const Json nodesc = n.json();
  ASSERT_EQ(nodesc["Members"].size(), 1u);
  const Json& m = nodesc["Members"][0];
  EXPECT_FALSE(m.contains("ID"));
  EXPECT_EQ(m["Model"], "");
  EXPECT_EQ(m["Status"]["Health"][0]["ID"], 0);
  EXPECT_EQ(CapabilityIDs(m), (std::vector<int64_t>{3, 15, 31, 47202}));
}

TEST_F(StorageTree, InBandModule) {
  // Enclosures whose identification page opens with the SAS address of
  // the module the host is connected through (fixture host inband, one
  // enclosure per case, in this order): the document names the module's
  // slot and shows its firmware version instead of the enclosure's 0213.
  Host("inband");
  struct Case {
    const char* what;
    std::string id;
    std::optional<int> slot;
    std::string version;
  } cases[] = {
      {"through I/O module A", "5000c500abcd9000", 1, "0299"},
      {"through I/O module B", "5000c500abcd9001", 2, "0298"},
      {"expansion modules, through the one behind A", "5000c500abcd9002", 1, "0297"},
      {"expansion modules, through the one behind B", "5000c500abcd9003", 2, "0296"},
      {"module A's address only second in the page", "5000c500abcd9004", std::nullopt, "0213"},
      {"module A reports no version", "5000c500abcd9005", 1, "0213"},
  };
  auto check = [](const Json& dv, const Case& c, const std::string& form) {
    if (c.slot) {
      EXPECT_EQ(dv.value("SlotNumber", Json()), *c.slot) << c.what << ", " << form;
    } else {
      EXPECT_FALSE(dv.contains("SlotNumber")) << c.what << ", " << form;
    }
    EXPECT_EQ(dv["OperatingSystem"]["Version"], c.version) << c.what << ", " << form;
  };
  // The collection's summaries, built in one scan: the enclosures with
  // expansion modules do not change how the others' modules are read.
  Answer all = Do("GET", "/Storage/Devices/");
  ASSERT_EQ(all.status, 200) << all.body;
  const Json collection = all.json();
  std::map<std::string, Json> members;
  for (const Json& m : collection["Members"]) members[m["ID"].get<std::string>()] = m;
  for (const Case& c : cases) {
    ASSERT_TRUE(members.count(c.id)) << c.what << all.body;
    check(members[c.id], c, "summary");
    Answer one = Do("GET", "/Storage/Devices/" + c.id + "/");
    ASSERT_EQ(one.status, 200) << c.what << one.body;
    check(one.json(), c, "full");
  }

  // Each vital product data page is read once per request, also when the
  // SlotNumber query has read it to choose the module: here those of every
  // enclosure up to the last one, the one addressed.
  host_->tools.ClearCalls();
  Answer a1 = Do("GET", "/Storage/Devices/" + cases[5].id + "/?SlotNumber=1");
  ASSERT_EQ(a1.status, 200) << a1.body;
  EXPECT_EQ(a1.json()["SlotNumber"], 1);
  std::map<std::string, int> reads;
  for (const std::string& call : host_->Calls())
    if (call.starts_with("sg_inq --vpd")) ++reads[call];
  EXPECT_EQ(reads.size(), 3u * std::size(cases));  // pages 00, 80 and 83
  for (const auto& [call, n] : reads) EXPECT_EQ(n, 1) << call;
}

TEST_F(StorageTree, RouterAnswers) {
  Host("enc102");
  file::DoInit(nullptr, file::TableFor(global::DeviceComputeN, "", ""), std::nullopt, "Veltrane API");
  const std::string dev = std::string("/Storage/Devices/") + k102 + "/";
  struct Case {
    std::string method, target;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "/Storage/Devices/bogus/", 404, "Invalid or missing device ID, tmqDeviceID:"},
      {"GET", dev + "Bogus/", 404, "Storage default route, no valid ID or component found in URI."},
      {"GET", dev + "Logs/", 400, "Request not valid for selected device type: 1"},
      {"GET", dev + "Support/", 404, "No Support found."},
      {"GET", dev + "Volumes/", 404, "Volumes Members is nil."},
      {"GET", dev + "VLANTags/", 404, "VLANTags Members is nil."},
      {"GET", dev + "InformationStructure/", 404, "InformationStructure not found"},
      {"GET", dev + "Unknown/", 404, "Invalid or missing device ID, tmqDeviceID:"},
      {"DELETE", "/Storage/Devices/", 404, "Delete called with invalid ID."},
      {"DELETE", dev, 405, "Method not allowed. Allowed methods: GET,PUT,HEAD,OPTIONS"},
      {"POST", dev, 405, "Method not allowed. Allowed methods: GET,PUT,HEAD,OPTIONS"},
      {"PUT", dev, 428, ""},
  };
  for (const auto& c : cases) {
    Answer a = Do(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << a.body;
    if (!c.message.empty() && a.status == c.status) {
      EXPECT_EQ(a.message(), c.message) << c.target;
    }
  }
  // HEAD anywhere below the tree: 200 without a body, before any device is
  // looked for; but Files answers its own, in any letter case (its member's
  // type, its 404 for a file not listed here).
  for (const std::string& t :
       {std::string("/Storage/Devices/bogus/Fans/"), dev, dev + "Files/telemetry/", dev + "files/telemetry/"}) {
    Answer h = Do("HEAD", t);
    EXPECT_EQ(h.status, 200) << t;
    EXPECT_TRUE(h.body.empty()) << t;
  }
  EXPECT_EQ(Do("HEAD", dev + "files/telemetry/").header.Get("Content-Type"), "application/x-gzip");
  EXPECT_EQ(Do("HEAD", dev + "Bogus/").header.Get("Content-Type"), "application/json");
  EXPECT_EQ(Do("HEAD", dev + "Files/auditlog/").status, 404);
  // Sub-route names in any letter case.
  EXPECT_EQ(Do("GET", dev + "VOLUMES/").message(), "Volumes Members is nil.");
  // A collection answers 200 also when the host has no enclosure.
  Host("none");
  Answer empty = Do("GET", "/Storage/Devices/");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_TRUE(!empty.json().contains("Members") || empty.json()["Members"].empty()) << empty.body;
}

TEST_F(StorageTree, PutChecksTheTagAndPhysicalPutWithoutPagesWritesNothing) {
  Host("enc102");
  const std::string dev = std::string("/Storage/Devices/") + k102 + "/";
  Answer get = Do("GET", dev);
  ASSERT_EQ(get.status, 200) << get.body;
  const std::string tag(get.header.Get("Etag"));
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(Do("PUT", dev, "{}", {{"If-Match", "\"other\""}}).status, 412);
  // With the GET's tag the body is read: an empty one is refused by name.
  Answer bad = Do("PUT", dev, "", {{"If-Match", tag}});
  EXPECT_EQ(bad.status, 400) << bad.body;
  // Passed on to the device's actions.
  Answer put = Do("PUT", dev, "{}", {{"If-Match", tag}});
  EXPECT_NE(put.status, 412);
  EXPECT_NE(put.status, 428);

  const size_t before = host_->Calls().size();
  Answer phys = Do("PUT", dev + "Physical/", "{}");
  EXPECT_EQ(phys.status, 200) << phys.body;
  for (size_t i = before; i < host_->Calls().size(); ++i)
    EXPECT_EQ(host_->Calls()[i].find("--control"), std::string::npos) << host_->Calls()[i];
  EXPECT_EQ(Do("GET", "/Storage/Devices/bogus/Physical/").status, 404);
}

TEST_F(StorageTree, BladeInformationRouteBelowTheToolsID) {
  testing::TempDir tools;
  const std::string tool = tools / "get_device_id";
  Write(tool, "#!/bin/sh\necho abc\n");
  chmod(tool.c_str(), 0755);
  SetDeviceIDTool(tool);
  Host("none", global::DeviceSaranthStorageBladeN);
  Answer a = Do("GET", "/Storage/Devices/abc/InformationStructure/");
  EXPECT_EQ(a.status, 200) << a.body;
  // The blade lists no devices: its log bundle needs a proxied address.
  EXPECT_EQ(Do("GET", "/Storage/Devices/abc/Logs/").status, 404);
}

}  // namespace
}  // namespace tree_test
}  // namespace veltrane::storage
