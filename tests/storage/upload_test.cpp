// A firmware image posted with curl to the OperatingSystem of an enclosure
// of a running service (compute node, recorded enclosure, stand-in tools):
// the server spools the large body and the route stores it whole.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../libs/enclosure/inventory_host.h"
#include "support/paths.h"
#include "support/service.h"

namespace veltrane::storage {
namespace upload_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "upload-test-secret-A1";
constexpr const char* kID = "5000c500abcdef00";

struct Curl {
  int status = 0;
  std::string location, body;
};

class EnclosureUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.Add("hostname", "echo node-7");
    tools_.Add("dmidecode", "echo Maker");
    for (const char* t : {"sg_scan", "sg_readcap", "lscpu", "mpstat"}) tools_.Add(t, "");
    tools_.Add("lsblk", "echo '{\"blockdevices\": []}'");
    tools_.Add("sg_ses_microcode", "");
    setenv("VELTRANE_ADMIN_PASSWORD", kPassword, 1);
    Run({});
  }
  void Run(const std::vector<std::string>& prefix) {
    run_.reset();
    port_ = testing::FreePort();
    run_ = std::make_unique<testing::ServiceRun>(
        install_, std::vector<std::string>{"-device", "compute", "-httpport", std::to_string(port_), "-httpsport",
                                           std::to_string(testing::FreePort()), "-varnex=false", "-redfish=false",
                                           "-obln=false"},
        prefix);
    ASSERT_TRUE(testing::WaitListening(port_, 60)) << run_->Output();
  }
  void TearDown() override {
    run_.reset();
    unsetenv("VELTRANE_ADMIN_PASSWORD");
  }

  Curl Post(const std::string& form) {
    const std::string headers = scratch_ / "headers", body = scratch_ / "body";
    const std::string cmd = "curl -s -m 120 -o '" + body + "' -D '" + headers + "' -u 'admin:" + kPassword +
                            "' -F '" + form + "' http://127.0.0.1:" + std::to_string(port_) + "/Storage/Devices/" +
                            kID + "/OperatingSystem/";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Curl c;
    std::ifstream h(headers);
    for (std::string line; std::getline(h, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("HTTP/", 0) == 0) c.status = std::stoi(line.substr(line.find(' ') + 1));
      if (line.rfind("Location: ", 0) == 0) c.location = line.substr(10);
    }
    std::ifstream b(body);
    c.body.assign(std::istreambuf_iterator<char>(b), {});
    return c;
  }

  testing::InventoryHost host_{std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/storage/enc102"};
  testing::FakeTools tools_;
  testing::ServiceInstall install_;
  testing::TempDir scratch_;
  int port_ = 0;
  std::unique_ptr<testing::ServiceRun> run_;
};

TEST_F(EnclosureUpload, LargeImageIsStoredWhole) {
  // Beyond the 16 MiB the server keeps in memory.
  const std::string image = scratch_ / "img.tar.gz";
  std::string content(17 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(image, std::ios::binary) << content;
  const std::string id = std::string("FirmwareUpdate_") + kID;
  const std::string stored = install_ / ("supportfiles/FW_Image_for_" + id + ".tar.gz");

  Curl missing = Post("OtherFile=@" + image);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(nlohmann::json::parse(missing.body)["Response"]["Message"], "Error POSTing file");
  EXPECT_FALSE(fs::exists(stored));

  Curl ok = Post("FirmwareFile=@" + image);
  ASSERT_EQ(ok.status, 202) << ok.body << run_->Output();
  EXPECT_EQ(ok.location, "http://127.0.0.1:" + std::to_string(port_) + "/Storage/Devices/" + kID + "/Jobs/" + id + "/");
  std::ifstream in(stored, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(got == content) << "stored " << got.size() << " bytes of " << content.size();
  struct stat st {};
  ASSERT_EQ(stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644);

  Curl again = Post("FirmwareFile=@" + image);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(nlohmann::json::parse(again.body)["Response"]["Message"],
            "FW Update blocked by another operation in progress..");
}

// The image directory on a small file system of its own (a tmpfs in a
// mount namespace of the service): an image it cannot take with room to
// spare is refused before anything is stored.
TEST_F(EnclosureUpload, ImageLargerThanTheFreeSpaceIsRefusedBeforeStoring) {
  if (geteuid() != 0 || std::system("unshare -m true") != 0) GTEST_SKIP() << "needs a mount namespace";
  const std::string support = install_ / "supportfiles", copy = scratch_ / "support";
  fs::copy(support, copy, fs::copy_options::recursive);
  Run({"unshare", "-m", "sh", "-c",
       "mount -t tmpfs -o size=80m none '" + support + "' && cp -a '" + copy + "/.' '" + support +
           "/' && exec \"$0\" \"$@\""});
  const std::string id = std::string("FirmwareUpdate_") + kID;
  const std::string stored = "/proc/" + std::to_string(run_->Pid()) + "/root" + support + "/FW_Image_for_" + id +
                             ".tar.gz";
  struct Case {
    size_t bytes;
    int status;
  };
  // About 73 MiB free, 64 MiB of them kept.
  for (const Case& c : {Case{12 << 20, 413}, Case{2 << 20, 202}}) {
    SCOPED_TRACE(c.bytes);
    const std::string image = scratch_ / "img.tar.gz";
    std::ofstream(image, std::ios::binary | std::ios::trunc) << std::string(c.bytes, 'i');
    const Curl answer = Post("FirmwareFile=@" + image);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(fs::exists(stored), c.status == 202);
    if (c.status == 413) {
      EXPECT_EQ(answer.body.find(support), std::string::npos) << answer.body;
    }
  }
}

}  // namespace
}  // namespace upload_test
}  // namespace veltrane::storage
