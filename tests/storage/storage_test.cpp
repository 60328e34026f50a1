/*
 * Checks how the storage component names its device and reads its requests, partly through direct
 * calls to its functions and partly through registered routes. The device ID comes from an
 * external tool, the machine ID or the host name, and the tests replace these sources one after
 * another with a script in a temporary directory and a fixed machine ID. Device type, machine ID
 * and tool path are process-wide, so the fixtures put back what they change. The route test needs
 * a fixed order: tool and device type first, then DoInit, then RegisterRoutes.
 */
#include "global/context.h"
#include "storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../global/files_fixture.h"
#include "global/devicetype.h"
#include "libs/auth/gate.h"
#include "libs/auth/passwordfile.h"
#include "libs/netx/httpx/route.h"
#include "libs/osx/hostfacts.h"
#include "support/faketools.h"
#include "support/servicecontext.h"
#include "support/tempdir.h"

namespace veltrane::storage {
namespace {

class StorageDeviceID : public ::testing::Test {
 protected:
  void SetUp() override {
    savedType_ = global::DeviceType;
    savedMachineID_ = global::Ctx().host.OSMachineID;
    global::Ctx().host.OSMachineID = "4f1c0a77b2e94d1e9c3a0e5d6b7a8c9d";
    // Only the path is set here. The file does not exist until a test calls Tool(), which gives
    // the missing-tool case for free.
    SetDeviceIDTool(dir_ / "get_device_id");
  }
  void TearDown() override {
    global::DeviceType = savedType_;
    global::Ctx().host.OSMachineID = savedMachineID_;
    SetDeviceIDTool("/usr/bin/get_device_id");
  }
  // Installs a script as the identity tool, replacing an earlier one. It logs to "calls" before
  // running the body, so a run leaves a trace even when the body exits at once.
  void Tool(const std::string& body) {
    const std::string path = dir_ / "get_device_id";
    // The stream is a temporary, closed at the end of the statement, so the script is complete
    // before it can be run.
    std::ofstream(path) << "#!/bin/bash\necho called >> '" << (dir_ / "calls") << "'\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  testing::TempDir dir_;
  global::DeviceTypeN savedType_{};
  std::string savedMachineID_;
};

TEST_F(StorageDeviceID, ToolThenMachineIDThenHostName) {
  logx::ExecSource runner;
  global::DeviceType = global::DeviceSaranthStorageBladeN;
  // A missing tool: the machine ID.
  EXPECT_EQ(getTMQDeviceID(runner).first, "4f1c0a77b2e94d1e9c3a0e5d6b7a8c9d");
  // What the tool prints, also when it fails, as a resource ID.
  Tool("echo 'blade 7:abc'; exit 1");
  // The space and the colon each become an underscore, the trailing newline is gone, and exit code
  // 1 does not discard the output.
  EXPECT_EQ(getTMQDeviceID(runner).first, "blade_7_abc");
  // Success with no output counts as no answer, so the machine ID is used.
  Tool("exit 0");
  EXPECT_EQ(getTMQDeviceID(runner).first, "4f1c0a77b2e94d1e9c3a0e5d6b7a8c9d");
  // Not tried on the enclosure and storage-system types.
  Tool("echo abc");
  // Earlier steps have already logged calls; with the file removed, its absence afterwards proves
  // that the tool was not run.
  std::filesystem::remove(dir_ / "calls");
  global::DeviceType = global::DeviceZantheEMIN;
  EXPECT_EQ(getTMQDeviceID(runner).first, "4f1c0a77b2e94d1e9c3a0e5d6b7a8c9d");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "calls"));
  // No machine ID: the host name.
  global::Ctx().host.OSMachineID.clear();
  // The name depends on the machine running the test, so only its presence can be checked.
  EXPECT_FALSE(getTMQDeviceID(runner).first.empty());
}

TEST(StorageRequest, SlotNumberPathAndSummary) {
  struct Case {
    std::string query, want;
  } cases[] = {
      {"SlotNumber=1", "E1-A"}, {"SlotNumber=2", "E1-B"}, {"SlotNumber=3", "E1"},
      {"SlotNumber=01", "E1"},  {"slotnumber=1", "E1"},   {"SlotNumber=", "E1"},
      {"", "E1"},               {"SlotNumber=1&slotNUMBER=2", "E1-A-B"},
  };
  for (const auto& c : cases) {
    auto r = http::Request::Make("GET", "/Storage/Devices/E1/" + (c.query.empty() ? "" : "?" + c.query));
    EXPECT_EQ(slotNumberCheck(r, "E1"), c.want) << c.query;
  }
  auto q = http::Request::Make("GET", "/Storage/Devices/x/?SlotNumber=2");
  EXPECT_EQ(cntxtDevicePath(q), "/Storage/Devices/x/?SlotNumber=2");
  auto p = http::Request::Make("GET", "/Storage/Devices/x/");
  EXPECT_EQ(cntxtDevicePath(p), "/Storage/Devices/x/");

  struct Summary {
    std::string target;
    // Only the bare collection is answered in summary form; "Full/" and a single device are not.
    bool want;
  } summaries[] = {{"/Storage/Devices/", true}, {"/Storage/Devices/Full/", false}, {"/Storage/Devices/x/", false}};
  for (const auto& s : summaries) {
    auto r = http::Request::Make("GET", s.target);
    EXPECT_EQ(returnSummary(r), s.want) << s.target;
  }
  EXPECT_EQ(instanceHTTPInformationSchema()->AllowedMethods(), (std::vector<std::string>{"GET", "PUT", "HEAD", "OPTIONS"}));
  EXPECT_EQ(collectionHTTPInformationSchema()->AllowedMethods(), (std::vector<std::string>{"GET", "HEAD", "OPTIONS"}));
}

TEST(StorageRequest, SASAddressFromTheLastTargetPortDesignator) {
  // Page 0x83 of an enclosure: a logical-unit NAA designator, then two
  // target-port NAA-5 designators.
  auto naa = [](uint8_t assocType, std::string bytes) {
    // Designator header: binary code set, then a byte holding association and type, a reserved
    // byte and the length. 0x03 gives 0x83, a logical-unit NAA, and 0x13 gives 0x93, a target-port
    // one. The bytes arrive as a C string, so none of them may be zero.
    return std::string{'\x01', static_cast<char>(0x80 | assocType), '\x00', static_cast<char>(bytes.size())} + bytes;
  };
  std::string body = naa(0x03, "\x50\x0a\x0b\x0c\x0d\x0e\x0f\x01") + naa(0x13, "\x50\x0a\x0b\x0c\x0d\x0e\x0f\x02") +
                     naa(0x13, "\x5f\xab\xcd\xef\x01\x23\x45\x67");
  // Three designators of 4 + 8 bytes make a body of 36. The length field's high byte is fixed at
  // zero, so the body must stay below 256 bytes.
  std::string page = std::string{'\x0d', '\x83', '\x00', static_cast<char>(body.size())} + body;
  scsi::spc::StandardInquiry inq;
  inq.VPDPages = std::make_unique<scsi::spc::VPDPages>();
  inq.VPDPages->StandardInquiryVPD83 = std::make_unique<scsi::spc::StandardInquiryVPD83>();
  inq.VPDPages->StandardInquiryVPD83->Parse(page);
  EXPECT_EQ(getSASAddress(&inq), "5FABCDEF01234567");
  EXPECT_EQ(getSASAddress(nullptr), "");
  scsi::spc::StandardInquiry none;
  // An inquiry without product data pages gives an empty address, like a null one.
  EXPECT_EQ(getSASAddress(&none), "");
}

// Start-up on the storage blade: the device ID from the identity tool
// names the API information route; "/Storage/" itself is refused.
class StorageRoutes : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    auth::ResetForTest();
    auth::DoInit(std::make_shared<auth::BasicAuth>(auth::DigestRealm, global::Ctx().paths.htpasswd),
                 std::make_shared<auth::DigestAuth>(auth::DigestRealm, global::Ctx().paths.htdigest),
                 auth::AuthenticationTypeBasic, "", std::nullopt, nullptr);
    savedType_ = global::DeviceType;
  }
  void TearDown() override {
    global::DeviceType = savedType_;
    SetDeviceIDTool("/usr/bin/get_device_id");
    auth::ResetForTest();
    ServiceFilesTest::TearDown();
  }
  // Sends no Authorization header, unlike a logged-in client.
  http::ResponseWriter Get(const std::string& target) {
    http::Request r = http::Request::Make("GET", target);
    r.host = "127.0.0.1:8080";
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:5555";
    http::ResponseWriter w;
    netx::httpx::ServeRoutes(w, r);
    return w;
  }
  global::DeviceTypeN savedType_{};
};

TEST_F(StorageRoutes, InformationRouteBelowTheDeviceID) {
  testing::TempDir dir;
  const std::string tool = dir / "get_device_id";
  std::ofstream(tool) << "#!/bin/bash\necho abc\n";
  chmod(tool.c_str(), 0755);
  SetDeviceIDTool(tool);
  global::DeviceType = global::DeviceSaranthStorageBladeN;
  // DoInit runs the tool to settle the device ID, and RegisterRoutes then builds the route from
  // it, so neither call can move ahead of the lines above it.
  DoInit(testing::ServiceContext(logx::ExecSource{}));
  EXPECT_EQ(TMQDeviceID(), "abc");
  RegisterRoutes();
  EXPECT_TRUE(netx::httpx::RouteRegistered("/Storage/Devices/abc/InformationStructure/"));
  EXPECT_EQ(Get("/Storage/").Status(), 403);
  EXPECT_EQ(Get("/storage/").Status(), 403);
}

}  // namespace
}  // namespace veltrane::storage
