// The management ports of an enclosure's I/O modules, from pages the sg_ses
// stand-in serves and the mode page the sg_wr_mode stand-in prints, and
// their address change on a compute node.
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../element/sensor/sesfixture.h"
#include "global/devicetype.h"
#include "libs/netx/httpx/etag.h"
#include "network/port/port.h"
#include "support/paths.h"

namespace veltrane::network::port {
namespace {

using Json = nlohmann::json;
using testing::SesBytes;
using testing::SesPage;

// The mode page: module A with mask 255.255.255.0 and gateway 10.0.0.1,
// module B with mask 255.255.0.0.
constexpr char kModePage[] =
    "    mode page 0x23,0x01\n"
    "  e3 01 00 2c 01 00 00 00 01 00 00 00\n"
    "  ff ff ff 00 0a 00 00 01 00 00 00 00\n"
    "  ff ff 00 00 c0 a8 00 01 00 00 00 00\n"
    "  00 00 00 00 00 00 00 00 00 00 00 00\n";
constexpr char kModePageDbd[] =
    "  E3 01 00 2c 00 00 00 00\n"
    "  ff ff ff 00 0a 00 00 01\n"
    "  ff ff 00 00 c0 a8 00 01\n";

// Pages 00, 01, 02 and 07 of /dev/sg9 with one controller type whose
// elements (overall first) carry these descriptors.
void WritePages(const std::string& dir, const std::vector<std::string>& descriptors) {
  // The same four bytes open pages 01, 02 and 07, so the pages agree on one generation.
  const std::string gen = SesBytes({0, 0, 0, 7});
  const std::string cfg = gen + SesBytes({0x11, 0, 1, 36}) + std::string(8, '\x50') + "VENDOR  " +
                          "PRODUCT         " + "0001" + SesBytes({0x07, static_cast<int>(descriptors.size()), 0, 0});
  std::string status = gen + SesBytes({1, 0, 0, 0});
  std::string names = gen + SesBytes({0, 0, 0, 4}) + "ESCE";
  for (const std::string& d : descriptors) {
    // Both strings grow in the same round, so the nth status entry and the nth descriptor belong
    // to the same element.
    status += SesBytes({0x01, 0, 0, 0x80});
    // The length goes before the text in two bytes, high byte first: 300 characters would give 1
    // and 44.
    names += SesBytes({0, 0, static_cast<int>(d.size() >> 8), static_cast<int>(d.size() & 0xFF)}) + d;
  }
  std::filesystem::create_directories(dir + "/sg9");
  const std::map<std::string, std::string> pages = {{"page00.bin", SesPage(0x00, SesBytes({0, 1, 2, 7}))},
                                                    {"page01.bin", SesPage(0x01, cfg)},
                                                    {"page02.bin", SesPage(0x02, status)},
                                                    {"page07.bin", SesPage(0x07, names)}};
  // Binary mode keeps the bytes unchanged. The stream is a temporary, so each file is flushed and
  // closed before the next one is written.
  for (const auto& [name, bytes] : pages) std::ofstream(dir + "/sg9/" + name, std::ios::binary) << bytes;
}

class SesPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    savedType_ = global::DeviceType;
    global::DeviceType = global::DeviceComputeN;
    // Copied into a string, because the pointer from getenv may no longer be valid after the
    // setenv below.
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/sgwrmode:" + oldPath_).c_str(), 1);
    std::ofstream(dir_ / "page") << kModePage;
    std::ofstream(dir_ / "dbd") << kModePageDbd;
    // setenv copies its value, so the temporary path may go away after the call.
    setenv("SGWRMODE_PAGE", (dir_ / "page").c_str(), 1);
    setenv("SGWRMODE_PAGE_DBD", (dir_ / "dbd").c_str(), 1);
    setenv("SGWRMODE_LOG", (dir_ / "calls").c_str(), 1);
    // Four modules, of which the first two become ports. The third is a HEMA and the fourth has no
    // MAC address in its descriptor. IOMB has a MAC address but no IP address, which still makes a
    // port.
    WritePages(sgses_.Dir(), {"ESCE IOMA,PN-A,SN-A,500A0B1C2D3E4F5A,10.1.1.20,02:00:00:0A:0B:0C,0213",
                              "ESCE IOMB,PN-B,SN-B,500A0B1C2D3E4F5B,no address,02:00:00:0A:0B:0D,0214",
                              "ESCE HEMA,PN-C,SN-C,500A0B1C2D3E4F5C,10.1.1.22,02:00:00:0A:0B:0E,0215",
                              "ESCE IOMB,PN-D,SN-D,OOBM Not Installed,0216,x,y"});
    SetServerRestart([this] { ++restarts_; }, std::chrono::milliseconds(1));
    DoInit(runner_);
  }
  void TearDown() override {
    // The callback captures this and must not outlive the fixture.
    SetServerRestart(nullptr, std::chrono::milliseconds(5000));
    setenv("PATH", oldPath_.c_str(), 1);
    for (const char* v : {"SGWRMODE_PAGE", "SGWRMODE_PAGE_DBD", "SGWRMODE_LOG"}) unsetenv(v);
    global::DeviceType = savedType_;
  }
  PortsPtr Build(http::Request& r) {
    // The pages are read again for each request. The pointer passed on is a borrowed one, so pages
    // has to live until the call returns.
    auto pages = sgses_.Read(runner_);
    return GetSesPortsInformation(r, runner_, "http://10.0.0.9:8080/Storage/Devices/E1/", "/dev/sg9", false,
                                  pages.get());
  }
  http::ResponseWriter Serve(const std::string& method, const std::string& target, const std::string& body = "",
                             const std::string& ifMatch = "") {
    http::Request r = http::Request::Make(method, target, body);
    r.host = "10.0.0.9:8080";
    // An empty ifMatch sends no header at all, which is different from sending an empty tag.
    if (!ifMatch.empty()) r.header.Set("If-Match", ifMatch);
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    Handler(Build(r), c, "/dev/sg9");
    return w;
  }
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    std::istringstream in(testing::ReadFile(dir_ / "calls"));
    for (std::string l; std::getline(in, l);)
      if (l.find("--contents=") != std::string::npos) out.push_back(l);
    return out;
  }

  global::DeviceTypeN savedType_{};
  std::string oldPath_;
  testing::TempDir dir_;
  testing::SgSesStandIn sgses_;
  logx::ExecSource runner_;
  std::atomic<int> restarts_{0};
};

// The descriptors spell the MAC addresses in upper case, the IDs in lower case. No adapter name
// comes between the MAC address and inet.
const std::string kA = "02_00_00_0a_0b_0c_inet", kB = "02_00_00_0a_0b_0d_inet";

TEST_F(SesPorts, OnePortPerModuleWithAMAC) {
  auto w = Serve("GET", "/Storage/Devices/E1/Ports/");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  Json doc = Json::parse(w.Body());
  ASSERT_EQ(doc["Members"].size(), 2u) << doc.dump(1);
  const Json& b = doc["Members"][0];  // the greater ID first
  const Json& a = doc["Members"][1];
  EXPECT_EQ(a["ID"], kA);
  EXPECT_EQ(a["MACAddress"], "02:00:00:0a:0b:0c");
  EXPECT_EQ(a["IPv4Address"], "10.1.1.20/24");
  EXPECT_EQ(a["IPv4Gateway"], "10.0.0.1");
  EXPECT_EQ(a["LinkStatus"], true);
  EXPECT_EQ(a["MTUBytes"], 1500);
  EXPECT_EQ(a["Speed"], 1000000000);
  EXPECT_EQ(a["Associations"]["Controllers"], Json::array({"IOModuleAFRU"}));
  EXPECT_EQ(a["Controllers"], "http://10.0.0.9:8080/Storage/Devices/E1/Controllers/?Ports=" + kA + "/");
  EXPECT_EQ(a["Status"]["State"]["ID"], 16);
  // These ports belong to a controller, so they link to Controllers and have no Adapters link.
  EXPECT_FALSE(a.contains("Adapters"));
  EXPECT_EQ(b["ID"], kB);
  EXPECT_EQ(b["IPv4Address"], "0.0.0.0/16");
  // The module without an address is reported as down, with MTU and speed 0 instead of the 1500
  // and 1000000000 of module A.
  EXPECT_EQ(b["LinkStatus"], false);
  EXPECT_EQ(b["MTUBytes"], 0);
  EXPECT_EQ(b["Speed"], 0);
  EXPECT_EQ(b["Associations"]["Controllers"], Json::array({"IOModuleBFRU"}));
}

TEST_F(SesPorts, AddressChangesThroughTheModePage) {
  const std::string port = "/Storage/Devices/E1/Ports/" + kA + "/";
  // The tag is fetched anew for each PUT, so an earlier change cannot make it stale.
  auto put = [&](const std::string& body) {
    const std::string tag = Serve("GET", port).Header().Get("Etag").data();
    return Serve("PUT", port, body, tag);
  };
  auto dhcp = put(R"({"AddressOrigin":{"ID":4}})");
  EXPECT_EQ(dhcp.Status(), 200) << dhcp.Body();
  // One PUT makes exactly one write. The log is never cleared, so the later counts include this
  // one.
  ASSERT_EQ(Writes().size(), 1u);
  // A static address without a gateway is written (with no gateway).
  auto noGateway = put(R"({"AddressOrigin":{"ID":3},"IPv4Address":"10.1.1.30/24"})");
  EXPECT_EQ(noGateway.Status(), 200) << noGateway.Body();
  EXPECT_EQ(Writes().size(), 2u);
  // Values that are not addresses never reach the page.
  auto bad = put(R"({"AddressOrigin":{"ID":3},"IPv4Address":"10.1.1.30/24","IPv4Gateway":"gw"})");
  EXPECT_EQ(bad.Status(), 400) << bad.Body();
  auto noMask = put(R"({"AddressOrigin":{"ID":3},"IPv4Address":"10.1.1.30"})");
  EXPECT_EQ(noMask.Status(), 400) << noMask.Body();
  // Still two after both refusals: the bad gateway and the address without a prefix length are
  // caught before a write.
  EXPECT_EQ(Writes().size(), 2u);
  // The compute node's own ports stay read only.
  EXPECT_EQ(Serve("PUT", "/Compute/Devices/C1/Ports/" + kA + "/", R"({"AddressOrigin":{"ID":4}})", "x").Status(),
            405);
  // An enclosure's ports never restart the servers.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The wait of 20 ms is far longer than the 1 ms delay set in SetUp, so a restart that had been
  // asked for would normally have been counted by now.
  EXPECT_EQ(restarts_.load(), 0);
}

}  // namespace
}  // namespace veltrane::network::port
