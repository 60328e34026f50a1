/*
 * Sends HTTP requests through the Volumes and Pools handlers and checks status, headers and JSON
 * body. Each Volumes request gets fresh drives from Fixture(), a collection built by New and a
 * Handler call writing into a local ResponseWriter, so requests share no data except
 * global::DeviceType. That global decides whether NVMe volumes link to pools and which methods a
 * refusal names, so it has to be set before the request is made. The Pools test passes a null
 * collection throughout.
 */
#include "volume/volume.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "global/devicetype.h"
#include "pool/pool.h"

namespace veltrane::volume {
namespace {

using nlohmann::json;

// Two NVMe partitions sharing a UUID and one without, on one namespace; a
// SCSI disk without INQUIRY data with one partition.
Drives Fixture() {
  // Yields four volumes in a fixed order the tests index by: 0 to 2 are the NVMe partitions, 3 is
  // the SCSI one.
  Drives d;
  NVMeDrive n{.ID = "S1"};
  NamespaceSource ns{.ID = "ns1", .BlockSize = 4096};
  ns.Partitions.push_back({1000, 400, "/dev/nvme0n1p1", "ext4", "/data", "c0ffee-01"});
  // Repeats the UUID of the partition before it, so its volume ID has to be made unique: the tests
  // expect "c0ffee-01_002".
  ns.Partitions.push_back({2000, 0, "/dev/nvme0n1p2", "xfs", "", "c0ffee-01"});
  // With no UUID the volume gets the ID "_", while its name still comes from the device path.
  ns.Partitions.push_back({3000, 0, "/dev/nvme0n1p3", "", "", ""});
  n.Namespaces.push_back(ns);
  d.NVMe.push_back(n);
  scsi::Devices devs;
  auto disk = std::make_shared<scsi::Device>();
  disk->DeviceHandle = "/dev/sg2";
  // The 512 here is the block size expected of the SCSI volume; NVMe volumes take 4096 from their
  // namespace.
  disk->ReadCapacity = scsi::ReadCapacity{99, 512};
  disk->Partitions.push_back({.Capacity = 5000, .DeviceHandle = "/dev/sdb1", .FsType = "ext4", .MountPoint = "/mnt", .UUID = "beef-02", .RemainingCapacity = 100});
  devs.push_back(disk);
  d.SCSI = FromSCSI(devs);
  return d;
}

// Saves the process-wide device type and puts it back after each test, so a test may change it
// freely. Every test starts as a compute node.
class VolumesResource : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = global::DeviceType; global::DeviceType = global::DeviceComputeN; }
  void TearDown() override { global::DeviceType = saved_; }

  // The answer of the Volumes handler to one request on the fixture (or on
  // no drives at all).
  http::ResponseWriter Ask(std::string method, std::string target, bool drives = true,
                           std::string documentation = {}) {
    auto r = http::Request::Make(std::move(method), std::move(target));
    r.host = "192.0.2.1:8080";
    if (!documentation.empty()) r.header.Set("Documentation", documentation);
    Drives d = Fixture();
    // The collection is built from a pointer to the local d, which stays alive until Handler has
    // returned. A null pointer stands for a device without drives and gives a collection without
    // members.
    auto vols = New(r, nullptr, drives ? &d : nullptr);
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    Handler(vols, c);
    return w;
  }
  global::DeviceTypeN saved_;
};

TEST_F(VolumesResource, OneReadOnlyVolumePerPartition) {
  auto w = Ask("GET", "/Compute/Devices/D1/Volumes/");
  ASSERT_EQ(w.Status(), 200);
  json doc = json::parse(w.Body());
  EXPECT_EQ(doc["Self"], "http://192.0.2.1:8080/Compute/Devices/D1/Volumes/");
  ASSERT_EQ(doc["Members"].size(), 4u);
  const json& first = doc["Members"][0];
  EXPECT_EQ(first["ID"], "c0ffee-01");
  EXPECT_EQ(first["Name"], "/dev/nvme0n1p1");
  EXPECT_EQ(first["Name"], first["DeviceHandle"]);
  EXPECT_EQ(first["BlockSize"], 4096);
  EXPECT_EQ(first["Capacity"], 1000);
  // The link selects by the volume's own ID, so it depends on the UUID and not on the partition's
  // position.
  EXPECT_EQ(first["Media"], "http://192.0.2.1:8080/Compute/Devices/D1/Media/?Volumes=c0ffee-01");
  EXPECT_FALSE(first.contains("Pools"));  // not on the compute node
  EXPECT_EQ(first["Associations"], json::parse(R"({"Media":["S1"],"Volumes":["c0ffee-01"]})"));
  EXPECT_EQ(first["Status"]["State"]["ID"], 16);
  EXPECT_FALSE(first.contains("Hosts"));
  EXPECT_FALSE(first.contains("SchemaDescription"));

  EXPECT_EQ(doc["Members"][1]["ID"], "c0ffee-01_002");
  // The volume whose ID was made unique carries no associations, which is also why the Media
  // filter in the next test leaves it in.
  EXPECT_FALSE(doc["Members"][1].contains("Associations"));
  EXPECT_EQ(doc["Members"][2]["ID"], "_");
  EXPECT_EQ(doc["Members"][2]["Name"], "/dev/nvme0n1p3");
  const json& scsi = doc["Members"][3];
  EXPECT_EQ(scsi["ID"], "beef-02");
  EXPECT_EQ(scsi["BlockSize"], 512);
  // Without INQUIRY data the disk has no serial to name, so the association falls back to
  // "Unknown".
  EXPECT_EQ(scsi["Associations"]["Media"], json::parse(R"(["Unknown"])"));
  EXPECT_FALSE(scsi.contains("Pools"));
  EXPECT_FALSE(w.Header().Get("ETag").empty());
}

TEST_F(VolumesResource, PoolsLinkOffTheComputeNodeAndSelectionByDrive) {
  // Set before Ask, because the collection is built and answered inside that call. Fixture() sets
  // no device type, so the change holds for the request.
  global::DeviceType = global::DeviceTIRNN;
  json doc = json::parse(Ask("GET", "/Compute/Devices/D1/Volumes/").Body());
  EXPECT_EQ(doc["Members"][0]["Pools"], "http://192.0.2.1:8080/Compute/Devices/D1/Pools/?Volumes=c0ffee-01");
  EXPECT_FALSE(doc["Members"][3].contains("Pools"));  // SCSI partitions come from no pool

  global::DeviceType = global::DeviceComputeN;
  // The drive's volumes stay; a volume whose ID was made unique carries no
  // associations and is not filtered away; the SCSI one goes.
  doc = json::parse(Ask("GET", "/Compute/Devices/D1/Volumes/?Media=S1").Body());
  std::vector<std::string> ids;
  for (auto& m : doc["Members"]) ids.push_back(m["ID"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"c0ffee-01", "c0ffee-01_002", "_"}));

  doc = json::parse(Ask("GET", "/Compute/Devices/D1/Volumes/beef-02/").Body());
  // A request for one volume is answered with the volume itself, not with a collection holding one
  // member.
  EXPECT_EQ(doc["ID"], "beef-02");
  EXPECT_FALSE(doc.contains("Members"));
}

TEST_F(VolumesResource, AnswersOfTheReadOnlyHandler) {
  // One request and its expected answer. The defaults at the end let a row leave out the device
  // type and the method list unless it differs from a compute node's.
  struct Case {
    const char* name;
    std::string method, target;
    bool drives;
    int status;
    std::string message;  // "Message" of the error body
    global::DeviceTypeN type = global::DeviceComputeN;
    std::string refused = "GET,HEAD,OPTIONS";  // what a 405 names
  };
  const Case cases[] = {
      {"no slash", "GET", "/Compute/Devices/D1/Volumes", true, 301, ""},
      {"member of nothing", "GET", "/Compute/Devices/D1/Volumes/x/", false, 404,
       "Volumes is nil or Volumes has no instances."},
      {"unknown member", "DELETE", "/Compute/Devices/D1/Volumes/x/", true, 404,
       "Volumes is nil or Volumes has no instances."},
      {"put", "PUT", "/Compute/Devices/D1/Volumes/c0ffee-01/", true, 405, ""},
      {"post", "POST", "/Compute/Devices/D1/Volumes/", true, 405, ""},
      {"other method", "PATCH", "/Compute/Devices/D1/Volumes/", true, 405, ""},
      // Off the compute node the collection documents the stack's POST.
      {"post on the enclosure proxy", "POST", "/Compute/Devices/D1/Volumes/", false, 405, "",
       global::DeviceZantheProxyN, "GET,POST,HEAD,OPTIONS"},
      {"no partitions", "GET", "/Compute/Devices/D1/Volumes/", false, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each row, since the enclosure proxy row would otherwise leave its type to the row
    // after it.
    global::DeviceType = c.type;
    auto w = Ask(c.method, c.target, c.drives);
    EXPECT_EQ(w.Status(), c.status);
    if (!c.message.empty()) { EXPECT_EQ(json::parse(w.Body())["Response"]["Message"], c.message); }
    if (c.status == 405) {
      // The Allow header and the error message must name the same methods in the same order, so
      // both are checked against one string.
      EXPECT_EQ(w.Header().Get("Allow"), c.refused);
      EXPECT_EQ(json::parse(w.Body())["Response"]["Message"], "Method not allowed. Allowed methods: " + c.refused);
    }
  }
  global::DeviceType = global::DeviceComputeN;
  EXPECT_EQ(Ask("GET", "/Compute/Devices/D1/Volumes").Header().Get("Location"), "/Compute/Devices/D1/Volumes/");
  // With no partitions the answer is still 200, but the "Members" key is left out instead of being
  // an empty array.
  EXPECT_EQ(json::parse(Ask("GET", "/Compute/Devices/D1/Volumes/", false).Body()),
            json::parse(R"({"Self":"http://192.0.2.1:8080/Compute/Devices/D1/Volumes/"})"));

  auto head = Ask("HEAD", "/Compute/Devices/D1/Volumes/");
  EXPECT_EQ(head.Status(), 200);
  EXPECT_EQ(head.Body(), "");

  http::ResponseWriter w;
  auto r = http::Request::Make("GET", "/Compute/Devices/D1/Volumes/");
  component::base::Call c(w, r, "admin");
  // A null collection is an internal error with 500, unlike a collection without members, which
  // answers a plain GET with 200.
  Handler(nullptr, c);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(json::parse(w.Body())["Response"]["Message"], "Volumes was nil in handler.");
}

TEST_F(VolumesResource, DocumentationShowsTheMemberAndTheDocumentedMethods) {
  // The Documentation header picks the form of an OPTIONS answer: "Info" is searched as text here,
  // "Schema" is parsed as JSON below.
  auto info = Ask("OPTIONS", "/Compute/Devices/D1/Volumes/c0ffee-01/", true, "Info");
  EXPECT_EQ(info.Status(), 200);
  EXPECT_NE(info.Body().find("Volume Instance"), std::string::npos);
  EXPECT_NE(info.Body().find("/Compute/Devices/"), std::string::npos);
  EXPECT_NE(info.Body().find("PUT"), std::string::npos);  // documented, though the read-only handler refuses it
  EXPECT_NE(info.Body().find("DELETE"), std::string::npos);

  json schema = json::parse(Ask("OPTIONS", "/Compute/Devices/D1/Volumes/", true, "Schema").Body());
  EXPECT_EQ(schema["Description"], "Volumes collection.");
  EXPECT_EQ(schema["Type"], "[]object");
  EXPECT_EQ(schema["Associations"], json::parse(R"(["ID","Media","Volumes"])"));
  ASSERT_EQ(schema["Properties"]["Members"].size(), 1u);  // the documentation shows one member
  const json& member = schema["Properties"]["Members"][0];
  EXPECT_EQ(member["Title"], "Volume");
  EXPECT_EQ(member["Description"], "Volume instance");
  EXPECT_EQ(member["Properties"]["RemainingCapacity"]["Title"], "Capacity");
  EXPECT_EQ(member["Properties"]["BlockSize"]["Type"], "string");
  EXPECT_FALSE(member["Properties"].contains("Hosts"));
}

// All six methods get 404 for a pool member when there is no collection, so the lookup comes
// before any check of the method.
TEST(PoolsResource, NoDeviceHasPools) {
  for (std::string method : {"GET", "HEAD", "OPTIONS", "PUT", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    auto r = http::Request::Make(method, "/Compute/Devices/D1/Pools/0/");
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    pool::Handler(nullptr, c);
    EXPECT_EQ(w.Status(), 404);
    // A HEAD answer has no body, so there is no message to parse.
    if (method != "HEAD") {
      EXPECT_EQ(json::parse(w.Body())["Response"]["Message"], "Pools is nil or Pools has no instances.");
    }
  }
  // Even without pools, a path lacking its final slash is redirected first, so 301 wins over 404.
  auto r = http::Request::Make("GET", "/Compute/Devices/D1/Pools");
  http::ResponseWriter w;
  component::base::Call c(w, r, "admin");
  pool::Handler(nullptr, c);
  EXPECT_EQ(w.Status(), 301);
}

}  // namespace
}  // namespace veltrane::volume
