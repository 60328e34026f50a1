// The /Query/ document, the access URLs and the telemetry bundle of the real
// executable per device type, each run in a network namespace of the
// test's own (addresses on a veth pair where the test needs them).
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/faketools.h"
#include "../libs/enclosure/inventory_host.h"
#include "support/namespaces.h"
#include "support/rawhttp.h"
#include "support/service.h"

namespace veltrane::query_document_test {
namespace {

using Json = nlohmann::json;
using testing::BodyOf;
using testing::Status;

constexpr const char* kAuth = "Authorization: Basic YWRtaW46cXVlcnktdGVzdC1zZWNyZXQtQTE=\r\n";  // admin:query-test-secret-A1

// One run of the service.
class Service {
 public:
  Service(const std::string& device, std::vector<std::string> extra = {}, std::vector<std::string> prefix = {})
      : http_(testing::FreePort()) {
    setenv("VELTRANE_ADMIN_PASSWORD", "query-test-secret-A1", 1);
    std::vector<std::string> args{"-device", device, "-httpport", std::to_string(http_), "-httpsport",
                                  std::to_string(testing::FreePort()), "-varnex=false", "-redfish=false",
                                  "-obln=false"};
    args.insert(args.end(), extra.begin(), extra.end());
    run_ = std::make_unique<testing::ServiceRun>(install_, args, prefix);
    unsetenv("VELTRANE_ADMIN_PASSWORD");
    up_ = testing::WaitListening(http_, 60);
  }
  bool Up() const { return up_; }
  int Port() const { return http_; }
  std::string Output() { return run_->Output(); }
  // True once the output holds `text`: the access URLs are printed after the
  // ports listen.
  bool WaitFor(const std::string& text) { return run_->WaitFor(text, std::chrono::seconds(60)); }
  std::string Get(const std::string& path, const std::string& host = "") {
    return Send("GET", path, kAuth, host);
  }
  std::string Send(const std::string& method, const std::string& path, const std::string& headers,
                   const std::string& host = "") {
    const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(http_) : host;
    return testing::Exchange(http_, method + " " + path + " HTTP/1.1\r\nHost: " + h + "\r\n" + headers + "\r\n");
  }
  Json GetJson(const std::string& path, const std::string& host = "") {
    return Json::parse(BodyOf(Get(path, host)), nullptr, false);
  }

 private:
  testing::ServiceInstall install_;
  int http_;
  std::unique_ptr<testing::ServiceRun> run_;
  bool up_ = false;
};

// A prefix that runs the service with the device-identity tool in
// /usr/bin of a mount namespace of its own: a GPU node's start-up waits for
// that tool (half a minute without it). None when mount namespaces cannot
// be made.
std::vector<std::string> WithDeviceIDTool(const testing::TempDir& dir) {
  if (testing::Sh("unshare -m true") != 0) return {};
  const std::string bin = dir / "bin";
  std::filesystem::create_directory(bin);
  std::ofstream(bin + "/get_device_id") << "#!/bin/sh\necho 'gpu 1'\n";
  std::filesystem::permissions(bin + "/get_device_id", std::filesystem::perms::owner_all);
  return {"unshare", "-m", "sh", "-c",
          "mount -t overlay overlay -o lowerdir=" + bin + ":/usr/bin /usr/bin && exec \"$0\" \"$@\""};
}

// Runs `body` in a network namespace with loopback up.
void InNamespace(const std::function<void()>& body) {
  bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
    body();
  });
  if (!made) GTEST_SKIP() << "cannot make a network namespace";
}

// Runs `body` in network and mount namespaces of its own with loopback up
// and a private /dev: a tmpfs holding the few character devices the service
// and its tools use, and no storage node.
void WithPrivateDev(const std::function<void()>& body) {
  bool made = testing::InOwnNamespaces(CLONE_NEWNET | CLONE_NEWNS, [&] {
    ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
    // Made aside and moved over /dev: nothing is ever mounted from the
    // machine's /dev onto a directory that is removed afterwards.
    testing::TempDir aside;
    const std::string d = "'" + aside.path().string() + "'";
    ASSERT_EQ(testing::Sh("mount -t tmpfs -o mode=755 tmpfs " + d + " && cd " + d +
                          " && mkdir shm pts && ln -s /proc/self/fd fd && "
                          "for n in null zero full random urandom tty; do [ -e /dev/$n ] || continue; "
                          "touch $n && mount --bind /dev/$n $n || exit 1; done && cd / && mount --move " + d + " /dev"),
              0);
    body();
  });
  if (!made) GTEST_SKIP() << "cannot make namespaces";
}

// Waits (up to half a minute) until the stand-ins have not been called for
// two seconds: what start-up reads after listening is done.
void WaitQuiet(const testing::FakeTools& tools) {
  size_t seen = tools.Calls().size();
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t now = tools.Calls().size();
    if (now == seen) return;
    seen = now;
  }
}

// Every text of the document that is a link.
void Links(const Json& j, std::vector<std::string>& out) {
  if (j.is_string() && j.get<std::string>().find("://") != std::string::npos) out.push_back(j);
  if (j.is_structured())
    for (const auto& v : j) Links(v, out);
}

TEST(QueryDocument, FormsOfTheGpuNodeAndTheAccessServer) {
  InNamespace([] {
    {
      testing::TempDir tool;
      Service gpu("gpu", {}, WithDeviceIDTool(tool));
      ASSERT_TRUE(gpu.Up()) << gpu.Output();
      Json q = gpu.GetJson("/Query/", "h");
      ASSERT_TRUE(q.is_object()) << gpu.Output();
      EXPECT_TRUE(q.contains("Self"));
      EXPECT_TRUE(q.contains("SystemQuery"));
      EXPECT_FALSE(q.contains("SystemGroups"));
      EXPECT_FALSE(q.contains("SystemJobs"));
      EXPECT_EQ(q["Devices"], Json({{"Self", "http://h:80/Devices/"}}));
      // The directory settings show whether they are on, nothing more.
      for (const auto& [key, value] : q["InformationStructure"]["LDAPSettings"].items()) EXPECT_EQ(key, "Enabled");
      std::vector<std::string> links;
      Links(q, links);
      EXPECT_GE(links.size(), 4u);
      for (const auto& l : links) EXPECT_EQ(l.rfind("http://h:80/", 0), 0u) << l;
    }
    Service tirn("tirn");
    ASSERT_TRUE(tirn.Up()) << tirn.Output();
    Json q = tirn.GetJson("/Query/");
    for (const char* link : {"Self", "SystemQuery", "SystemGroups", "SystemJobs"})
      EXPECT_TRUE(q.contains(link)) << link;
    EXPECT_EQ(q["InformationStructure"]["Orchestration"], Json({{"Enabled", false}}));
    EXPECT_FALSE(q["InformationStructure"].contains("Discovery"));
    EXPECT_FALSE(q["InformationStructure"].contains("LDAPSettings"));
    // The access server's own device and the storage tree's members.
    ASSERT_FALSE(q["Devices"]["Members"].empty()) << q.dump();
    EXPECT_EQ(q["Devices"]["Members"][0]["Self"].get<std::string>().find("/Compute/Devices/"), 22u);
  });
}

TEST(QueryDocument, ComputeNodeMembersCarryNoReadingsOrInputs) {
  InNamespace([] {
    testing::FakeTools tools;
    tools.Add("hostname", "echo node-q");
    std::string nvmeList, scsiList;
    for (int i = 0; i < 4; ++i) {
      nvmeList += "nvme" + std::to_string(i) + " ";
      scsiList += "[0:0:" + std::to_string(i) + ":0]    disk    MAKER    DRIVE-" + std::to_string(i) +
                  "    0001  /dev/sd" + std::string(1, char('a' + i)) + "   /dev/sg" + std::to_string(i) + "\\n";
    }
    tools.Add("ls", "[ \"$1\" = /sys/class/nvme ] && echo '" + nvmeList + "' || exec /bin/ls \"$@\"");
    tools.Add("lsscsi", "printf '" + scsiList + "'");
    tools.Add("lsblk", "echo '{\"blockdevices\":[]}'");
    for (const char* t : {"nvme", "sg_inq", "sg_readcap", "sg_scan", "sg_map", "dmidecode", "lscpu", "mpstat"})
      tools.Add(t, "");
    Service compute("compute");
    ASSERT_TRUE(compute.Up()) << compute.Output();
    Json q = compute.GetJson("/Query/");
    ASSERT_FALSE(q["Devices"]["Members"].empty()) << q.dump();
    for (const auto& m : q["Devices"]["Members"])
      for (const char* field : {"Hostname", "TotalCapacity", "RemainingCapacity", "Format", "Sanitize", "Support"})
        EXPECT_FALSE(m.contains(field)) << field << " in " << m["Self"];
  });
}

TEST(QueryDocument, AccessURLsOfTheAccessServer) {
  InNamespace([] {
    ASSERT_EQ(testing::Sh("ip link add qa type veth peer name qb && ip link set qa up && ip link set qb up && "
                          "ip addr add 10.231.0.1/24 dev qa && ip addr add 169.254.0.7/16 dev qa && "
                          "ip addr add 169.254.5.5/16 dev qa"),
              0);
    {
      Service tirn("tirn");
      ASSERT_TRUE(tirn.Up()) << tirn.Output();
      ASSERT_TRUE(tirn.WaitFor("connection options:")) << tirn.Output();
      const std::string out = tirn.Output();
      const std::string block = out.substr(out.find("connection options:"));
      const std::string port = std::to_string(tirn.Port());
      for (const std::string shown : {"10.231.0.1", "169.254.5.5"}) {
        const std::string line = "http://" + shown + ":" + port + "/Query/";
        ASSERT_NE(block.find(line), std::string::npos) << block;
        EXPECT_EQ(block.find(line, block.find(line) + 1), std::string::npos) << block;
      }
      EXPECT_EQ(block.find("169.254.0.7"), std::string::npos) << block;
      EXPECT_EQ(block.find("127.0.0.1"), std::string::npos) << block;
    }
    struct Case {
      const char* docker;
      std::vector<std::string> args;
      bool listed;
    };
    for (const Case& c : std::vector<Case>{{"true", {"-ifaceip", "10.1.2.3"}, true}, {"TRUE", {}, false}}) {
      setenv("TIRN_DOCKER", c.docker, 1);
      Service tirn("tirn", c.args);
      unsetenv("TIRN_DOCKER");
      ASSERT_TRUE(tirn.Up()) << tirn.Output();
      ASSERT_TRUE(tirn.WaitFor("connection options:")) << tirn.Output();
      const std::string out = tirn.Output();
      const auto at = out.find("connection options:\n");
      ASSERT_NE(at, std::string::npos) << out;
      const std::string next = out.substr(at + 20, out.find('\n', at + 20) - at - 20);
      if (c.listed) {
        EXPECT_EQ(next, "    http://10.1.2.3:" + std::to_string(tirn.Port()) + "/Query/") << out;
      } else {
        EXPECT_EQ(next.find("    http"), std::string::npos) << out;  // the heading alone
      }
    }
  });
}

TEST(QueryDocument, ComputeTelemetryHoldsItsFullDocument) {
  InNamespace([] {
    ASSERT_EQ(testing::Sh("ip link add ta type veth peer name tb && ip link set ta up && ip link set tb up && "
                          "ip addr add 10.231.0.1/24 dev ta"),
              0);
    testing::FakeTools tools;
    tools.Add("hostname", "echo node-t");
    for (const char* t : {"lsblk", "nvme", "sg_inq", "sg_scan", "sg_map", "sg_readcap", "lscpu", "mpstat", "dmidecode"})
      tools.Add(t, "");
    tools.Add("ls", "[ \"$1\" = /sys/class/nvme ] && exit 0 || exec /bin/ls \"$@\"");
    Service compute("compute");
    ASSERT_TRUE(compute.Up()) << compute.Output();
    const Json devices = compute.GetJson("/Compute/Devices/");
    ASSERT_EQ(devices["Members"].size(), 1u) << devices.dump();
    const std::string id = devices["Members"][0]["ID"];
    const std::string answer = compute.Get("/Compute/Devices/" + id + "/Telemetry/");
    ASSERT_EQ(Status(answer), 200) << answer << compute.Output();
    const Json tel = Json::parse(BodyOf(answer), nullptr, false);
    ASSERT_TRUE(tel["Members"].is_array()) << answer;
    bool found = false;
    for (const auto& m : tel["Members"]) {
      if (m.value("ID", "") != id) continue;
      found = true;
      // Its links name the service's own address and real port.
      EXPECT_EQ(m["Self"], "http://10.231.0.1:" + std::to_string(compute.Port()) + "/Compute/Devices/" + id + "/");
      EXPECT_TRUE(m.contains("OperatingSystem")) << m.dump();
    }
    EXPECT_TRUE(found) << answer;
  });
}

// Requests that pass no gate start no process on the compute node and on the
// access server: the doorbell in its forms, the GUI, refusals for missing
// and wrong credentials, unknown routes and methods. Every host tool and
// bash itself is a stand-in that records its calls.
TEST(QueryDocument, UngatedRequestsStartNoProcess) {
  WithPrivateDev([] {
    for (const char* device : {"compute", "tirn"}) {
      SCOPED_TRACE(device);
      testing::InventoryHost host;
      testing::FakeTools& tools = host.tools;
      tools.Add("bash", "exec /bin/bash \"$@\"");
      tools.Add("hostname", "echo node-g");
      tools.Add("lsblk", "echo 'NAME=\"/dev/vda\" MOUNTPOINT=\"\" SIZE=\"1024\" UUID=\"\" FSTYPE=\"\" ROTA=\"0\"'");
      // The access server's orchestration checks too: quick, so that start-up
      // is soon quiet.
      for (const char* t : {"dmidecode", "lscpu", "mpstat", "sg_readcap", "sg_scan", "lsscsi", "ansible", "ansible-doc",
                            "python3"})
        tools.Add(t, "");
      for (const char* t : {"cat", "ip", "awk", "grep", "uname", "sed"})
        tools.Add(t, std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin exec ") + t + " \"$@\"");
      Service svc(device);
      ASSERT_TRUE(svc.Up()) << svc.Output();
      WaitQuiet(tools);
      tools.ClearCalls();

      const std::string wrong = "Authorization: Basic YWRtaW46d3Jvbmc=\r\n";  // admin:wrong
      std::map<std::string, int> statuses;
      auto send = [&](const std::string& method, const std::string& path, const std::string& headers) {
        statuses[method + " " + path] = Status(svc.Send(method, path, headers));
      };
      for (int i = 0; i < 50; ++i) {
        send("GET", "/Query/", "");
        send("HEAD", "/Query/", "");
      }
      for (int i = 0; i < 20; ++i) send("GET", "/Compute/Devices/node-g/", "");
      // Wrong passwords are answered after a growing delay: sent at once.
      std::vector<std::thread> wrongs;
      std::vector<int> wrongStatus(20);
      for (int i = 0; i < 20; ++i)
        wrongs.emplace_back([&, i] { wrongStatus[i] = Status(svc.Send("GET", "/Compute/Devices/node-g/", wrong)); });
      for (auto& t : wrongs) t.join();
      for (int st : wrongStatus) EXPECT_TRUE(st == 401 || st == 429) << st;
      for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
               {"GET", "/query/DataAndSchema/"}, {"OPTIONS", "/Query/"}, {"PUT", "/Query/"}, {"GET", "/"},
               {"GET", "/nosuch/"}, {"GET", "/Storage/Devices/"}, {"GET", "/System/Groups/"}})
        send(method, path, "");
      EXPECT_EQ(statuses["GET /Query/"], 200);
      EXPECT_EQ(statuses["HEAD /Query/"], 200);
      EXPECT_EQ(statuses["PUT /Query/"], 405);
      EXPECT_EQ(statuses["GET /Compute/Devices/node-g/"], 401);
      const std::vector<std::string> calls = tools.Calls();
      EXPECT_TRUE(calls.empty()) << calls.size() << " processes, the first: " << calls.front();
      for (const auto& [request, status] : statuses) EXPECT_NE(status, 0) << request;
    }
  });
}

// The doorbell's storage members are kept while the storage nodes of /dev
// stand: an enclosure the tools would list now shows once a node comes.
TEST(QueryDocument, DoorbellFollowsTheStorageNodes) {
  WithPrivateDev([] {
    testing::TempDir fixtures;
    namespace fs = std::filesystem;
    for (const char* d : {"sg1", "sg2", "sg3", "nvme0", "nvme1", "nvme2"})
      fs::copy(testing::kInventoryFixtures + "/" + d, fixtures / d, fs::copy_options::recursive);
    testing::InventoryHost host(fixtures.path().string());
    host.tools.Add("hostname", "echo node-s");
    host.tools.Add("lsblk", "");
    for (const char* t : {"dmidecode", "lscpu", "mpstat", "sg_readcap"}) host.tools.Add(t, "");
    Service compute("compute");
    ASSERT_TRUE(compute.Up()) << compute.Output();
    auto enclosures = [&] {
      const Json q = Json::parse(BodyOf(compute.Send("GET", "/Query/", "")), nullptr, false);
      int n = 0;
      for (const auto& m : q["Devices"]["Members"]) n += m.value("Self", "").find("/Storage/Devices/") != std::string::npos;
      return n;
    };
    EXPECT_EQ(enclosures(), 0);
    // The tools would list the enclosure now; the nodes of /dev are the same.
    fs::copy(testing::kInventoryFixtures + "/sg0", fixtures / "sg0", fs::copy_options::recursive);
    EXPECT_EQ(enclosures(), 0);
    std::ofstream("/dev/sg0") << "";
    EXPECT_EQ(enclosures(), 1) << compute.Output();
    fs::remove("/dev/sg0");
    fs::remove_all(fixtures / "sg0");
    EXPECT_EQ(enclosures(), 0);
  });
}

// A block-device listing the parser refuses is logged when it is read, not
// on every doorbell answer built from it: an unauthenticated flood does not
// grow the log. A new storage node reads it (and logs it) once more.
TEST(QueryDocument, RefusedBlockListingLoggedOncePerStorageNodes) {
  WithPrivateDev([] {
    testing::InventoryHost host;
    host.tools.Add("hostname", "echo node-r");
    host.tools.Add("lsblk", "echo '{\"blockdevices\":[]}'");
    for (const char* t : {"dmidecode", "lscpu", "mpstat", "sg_readcap", "sg_scan", "lsscsi"}) host.tools.Add(t, "");
    Service compute("compute");
    ASSERT_TRUE(compute.Up()) << compute.Output();
    WaitQuiet(host.tools);
    // The service's output is read beside it: a line just written may not be
    // here yet.
    auto logged = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const std::string out = compute.Output();
      int n = 0;
      for (size_t at = out.find("did not find expected fields"); at != std::string::npos;
           at = out.find("did not find expected fields", at + 1))
        ++n;
      return n;
    };
    const std::string first = BodyOf(compute.Send("GET", "/Query/", ""));
    ASSERT_FALSE(first.empty());
    const int before = logged();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(BodyOf(compute.Send("GET", "/Query/", "")), first) << i;
    EXPECT_EQ(logged(), before) << compute.Output();

    // A node comes: the listing is read again under the new nodes (the
    // requests span the once-a-second look at /dev), then kept again.
    std::ofstream("/dev/veltrane-node") << "";
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(BodyOf(compute.Send("GET", "/Query/", "")), first) << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const int after = logged();
    EXPECT_GT(after, before);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(BodyOf(compute.Send("GET", "/Query/", "")), first) << i;
    EXPECT_EQ(logged(), after) << compute.Output();
  });
}

}  // namespace
}  // namespace veltrane::query_document_test
