// The health of an enclosure's members through the running service: a
// member that is not OK names itself (its link) in the device's status
// details, and the sensors are listed as members of their own.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../libs/enclosure/inventory_host.h"
#include "support/paths.h"
#include "support/rawhttp.h"
#include "support/service.h"

namespace veltrane::storage {
namespace health_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kPassword = "health-test-secret-A1";
const std::string kDevice = "/Storage/Devices/5000c500abcdef00/";

// Byte 0 of an element's status in page 02 of the enc102 fixture (a header
// of 8 bytes, then 4 bytes an element, each type's overall element first):
// the first fan and the temperature sensor.
constexpr size_t kFan1 = 8 + 6 * 4, kTemp1 = 8 + 14 * 4;
constexpr uint8_t kNoncritical = 0x03, kUnrecoverable = 0x04;

class EnclosureHealth : public ::testing::Test {
 protected:
  void TearDown() override {
    run_.reset();
    unsetenv("VELTRANE_ADMIN_PASSWORD");
  }
  // Serves the enc102 host with the given status bytes changed.
  void Start(const std::vector<std::pair<size_t, uint8_t>>& changes) {
    fs::copy(std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/storage/enc102", fixtures_.path(),
             fs::copy_options::recursive);
    const std::string page = fixtures_ / "sg0/page02.bin";
    std::string bytes = testing::ReadFile(page);
    for (const auto& [at, code] : changes) bytes[at] = char(code);
    std::ofstream(page, std::ios::binary | std::ios::trunc) << bytes;
    host_ = std::make_unique<testing::InventoryHost>(fixtures_.path().string());
    host_->tools.Add("hostname", "echo node-7");
    host_->tools.Add("dmidecode", "echo Maker");
    for (const char* t : {"sg_scan", "sg_readcap", "lscpu", "mpstat"}) host_->tools.Add(t, "");
    host_->tools.Add("lsblk", "echo '{\"blockdevices\": []}'");
    setenv("VELTRANE_ADMIN_PASSWORD", kPassword, 1);
    port_ = testing::FreePort();
    run_ = std::make_unique<testing::ServiceRun>(
        install_, std::vector<std::string>{"-device", "compute", "-httpport", std::to_string(port_), "-httpsport",
                                           std::to_string(testing::FreePort()), "-varnex=false", "-redfish=false",
                                           "-obln=false"});
    ASSERT_TRUE(testing::WaitListening(port_, 60)) << run_->Output();
  }
  Json Get(const std::string& path) {
    const std::string answer = testing::Exchange(
        port_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                   std::string("YWRtaW46aGVhbHRoLXRlc3Qtc2VjcmV0LUEx") + "\r\n\r\n");
    EXPECT_EQ(testing::Status(answer), 200) << path << "\n" << answer;
    return Json::parse(testing::BodyOf(answer), nullptr, false);
  }

  testing::TempDir fixtures_;
  std::unique_ptr<testing::InventoryHost> host_;
  testing::ServiceInstall install_;
  int port_ = 0;
  std::unique_ptr<testing::ServiceRun> run_;
};

TEST_F(EnclosureHealth, MembersThatAreNotOKAreNamedInTheDetails) {
  struct Case {
    std::string name;
    std::vector<std::pair<size_t, uint8_t>> changes;
    std::vector<std::string> details;  // what each detail contains, in order
  };
  const std::vector<Case> cases = {
      // The recorded modules' descriptors carry no part number: both
      // modules read as not installed, which is not OK either.
      {"as recorded", {}, {"/Controllers/IOMA", "/Controllers/IOMB"}},
      {"fan in warning", {{kFan1, kNoncritical}}, {"/Controllers/IOMA", "/Controllers/IOMB", "/Fans/"}},
      {"sensor unrecoverable", {{kTemp1, kUnrecoverable}}, {"/Controllers/IOMA", "/Controllers/IOMB", "/Sensors/"}},
      {"both",
       {{kFan1, kNoncritical}, {kTemp1, kUnrecoverable}},
       {"/Controllers/IOMA", "/Controllers/IOMB", "/Fans/", "/Sensors/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.changes);
    for (const std::string form : {"", "Full/"}) {
      const Json doc = Get(kDevice + form);
      const Json details = doc["Status"].value("Details", Json::array());
      ASSERT_EQ(details.size(), c.details.size()) << form << " " << details.dump();
      for (size_t i = 0; i < details.size(); ++i)
        EXPECT_NE(details[i].get<std::string>().find(c.details[i]), std::string::npos) << form << " " << details.dump();
    }
    // The sensors are members of their collection, in the full form too.
    const Json full = Get(kDevice + "Full/");
    EXPECT_FALSE(full["Sensors"].value("Members", Json::array()).empty()) << full["Sensors"].dump();
    EXPECT_FALSE(Get(kDevice + "Sensors/").value("Members", Json::array()).empty());
    run_.reset();
    host_.reset();
    fs::remove_all(fixtures_ / "sg0");
  }
}

}  // namespace
}  // namespace health_test
}  // namespace veltrane::storage
