// The compute device tree of the real executable, on the compute node and on
// the access server, with stand-ins for the host tools.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "global/tlspair.h"
#include "support/faketools.h"
#include "support/hostfiles.h"
#include "support/paths.h"
#include "support/rawhttp.h"
#include "support/service.h"

namespace veltrane {
namespace {

using testing::BodyOf;
using testing::FreePort;
using testing::Header;
using testing::Status;
using Json = nlohmann::json;

constexpr const char* kComputePassword = "compute-test-secret-A1";
// admin:compute-test-secret-A1
constexpr const char* kComputeAuth = "Authorization: Basic YWRtaW46Y29tcHV0ZS10ZXN0LXNlY3JldC1BMQ==\r\n";

class ComputeTree : public ::testing::Test {
 protected:
  void Start(const std::string& device, const std::string& machineID = "0123456789abcdef0123456789abcdef") {
    tools_.Add("hostname", "echo node-7");
    // The DMI chassis type 10 is "Notebook".
    host_.Set("/etc/machine-id", machineID + "\n");
    host_.Set("/sys/class/dmi/id/chassis_type", "10\n");
    tools_.Add("cat", "case \"$1\" in /proc/uptime) echo '86400.37 12.00';; *) exec /bin/cat \"$@\";; esac");
    // The tools a test did not set up: a notebook's DMI answers, nothing
    // from the others.
    if (!Added("dmidecode")) tools_.Add("dmidecode", "case \"$*\" in *chassis-type*) echo Notebook;; *) echo Maker;; esac");
    for (const char* t : {"lsblk", "ls", "nvme", "sg_inq", "sg_scan", "sg_map", "sg_readcap", "lscpu", "mpstat"})
      if (!Added(t)) tools_.Add(t, "");
    setenv("VELTRANE_ADMIN_PASSWORD", kComputePassword, 1);
    http_ = FreePort();
    https_ = FreePort();
    std::vector<std::string> args{"-device", device, "-httpport", std::to_string(http_), "-httpsport",
                                  std::to_string(https_), "-varnex=false", "-redfish=false", "-obln=false"};
    args.insert(args.end(), flags_.begin(), flags_.end());
    run_ = std::make_unique<testing::ServiceRun>(install_, args, host_.Prefix(prefix_));
    ASSERT_TRUE(testing::WaitListening(http_, 60)) << run_->Output();
    std::string all = Get("/Compute/Devices/");
    ASSERT_EQ(Status(all), 200) << all << run_->Output();
    Json doc = Json::parse(BodyOf(all));
    ASSERT_EQ(doc["Members"].size(), 1u) << all;
    id_ = doc["Members"][0]["ID"];
  }
  bool Added(const std::string& tool) const { return std::filesystem::exists(tools_.Dir() + "/" + tool); }
  void TearDown() override {
    run_.reset();
    unsetenv("VELTRANE_ADMIN_PASSWORD");
    unsetenv("VELTRANE_READ_CLOCK_FILE");
    unsetenv("VELTRANE_JOIN_COUNT_FILE");
  }
  // The service's reads of changing host facts are reused by a clock the
  // test moves: the time, in milliseconds, in a file (written whole). Only
  // the service built with the test seams reads it (RunWithTestSeams).
  void SetReadClock(int64_t ms) {
    const std::string file = tools_.Dir() + "/read-clock", next = file + ".new";
    std::ofstream(next) << ms << "\n";
    std::filesystem::rename(next, file);
    setenv("VELTRANE_READ_CLOCK_FILE", file.c_str(), 1);
  }
  // The callers that joined a shared read under way in the service built
  // with the test seams, counted from the start of the test.
  void CountJoins() { setenv("VELTRANE_JOIN_COUNT_FILE", JoinFile().c_str(), 1); }
  std::string JoinFile() const { return tools_.Dir() + "/joins"; }
  uintmax_t Joins() const {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(JoinFile(), ec);
    return ec ? 0 : n;
  }
  // A processor read runs some forty host commands: on a loaded machine an
  // answer may take a while.
  std::string Req(const std::string& method, const std::string& path, const std::string& extra = {},
                  const std::string& body = {}) {
    return Exchange(Request(method, path, extra, body));
  }
  std::string Request(const std::string& method, const std::string& path, const std::string& extra = {},
                      const std::string& body = {}) const {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_) + "\r\n" +
                      kComputeAuth + extra;
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return req + "\r\n" + body;
  }
  // Sends a request and reads its whole answer, waiting up to a minute for
  // data.
  std::string Exchange(const std::string& request) {
    int fd = testing::DialLocal(http_);
    if (fd < 0) return {};
    testing::SendAll(fd, request);
    std::string out;
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 60000) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    close(fd);
    return out;
  }
  std::string Get(const std::string& path) { return Req("GET", path); }
  static std::string Message(const std::string& answer) {
    return Json::parse(BodyOf(answer))["Response"]["Message"];
  }
  std::string Device() const { return "/Compute/Devices/" + id_ + "/"; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_) + path; }

  testing::FakeTools tools_;
  testing::HostFiles host_;
  testing::ServiceInstall install_;
  std::unique_ptr<testing::ServiceRun> run_;
  std::vector<std::string> prefix_;  // runs the service through another program
  std::vector<std::string> flags_;   // more command-line flags
  int http_ = 0;
  int https_ = 0;
  std::string id_;
};

TEST_F(ComputeTree, ThreeFormsAndTheRootsAnswers) {
  Start("compute");
  EXPECT_EQ(id_, "0123456789abcdef0123456789abcdef");
  Json all = Json::parse(BodyOf(Get("/Compute/Devices/")));
  const Json& summary = all["Members"][0];
  EXPECT_FALSE(summary.contains("Location"));
  EXPECT_FALSE(summary.contains("Accounts"));
  EXPECT_FALSE(summary.contains("Bios"));
  EXPECT_EQ(summary["Name"], "node-7");
  // The chassis type "Notebook" makes the host a laptop.
  std::vector<int> caps;
  for (const auto& c : summary["Capabilities"]["Members"]) caps.push_back(c["ID"]);
  EXPECT_EQ(caps, (std::vector<int>{14, 16, 33, 47101}));

  Json instance = Json::parse(BodyOf(Get(Device())));
  EXPECT_TRUE(instance.contains("Location"));
  ASSERT_TRUE(instance.contains("Accounts")) << instance.dump();
  EXPECT_FALSE(instance["Accounts"].contains("Members"));
  EXPECT_EQ(instance["Media"], Json({{"Self", URL(Device() + "Media/")}})) << instance.dump();
  EXPECT_EQ(instance["Volumes"]["Self"], URL(Device() + "Volumes/")) << instance.dump();
  Json full = Json::parse(BodyOf(Get(Device() + "FULL/")));
  EXPECT_FALSE(full["Accounts"]["Members"].empty());
  EXPECT_FALSE(full.contains("Format"));

  std::string other = Get("/Compute/Devices/other/");
  EXPECT_EQ(Status(other), 400);
  EXPECT_EQ(Message(other), "Invalid device ID.");
  std::string head = Req("HEAD", "/Compute/Devices/other/");
  EXPECT_EQ(Status(head), 200);
  EXPECT_EQ(BodyOf(head), "");
  // Files answers its own HEAD: under another device as its GET is.
  for (const char* m : {"GET", "HEAD"}) EXPECT_EQ(Status(Req(m, "/Compute/Devices/other/Files/auditlog/")), 400) << m;
  EXPECT_EQ(Status(Req("HEAD", Device() + "Files/auditlog/")), 200);
  std::string nosuch = Get(Device() + "nosuch/");
  EXPECT_EQ(Status(nosuch), 404);
  EXPECT_EQ(Message(nosuch), "Compute default route, no valid ID or component found in URI.");
  // Jobs and Performance are not in this document: the same 404.
  for (const char* route : {"Jobs/", "Performance/"}) EXPECT_EQ(Status(Get(Device() + route)), 404);
  // The host's adapters and ports are linked and served, in any letter case.
  EXPECT_EQ(instance["Adapters"]["Self"], URL(Device() + "Adapters/")) << instance.dump();
  EXPECT_EQ(instance["Ports"]["Self"], URL(Device() + "Ports/")) << instance.dump();
  for (const char* route : {"Adapters/", "adapters/", "Ports/", "PORTS/"}) {
    std::string answer = Get(Device() + route);
    ASSERT_EQ(Status(answer), 200) << route << answer;
    EXPECT_TRUE(Json::parse(BodyOf(answer)).contains("Self")) << route << answer;
  }
  EXPECT_EQ(Status(Get(Device() + "Ports/nosuch/")), 404);
  // The accounts are served under the device.
  EXPECT_EQ(Status(Get(Device() + "Accounts/")), 200);
  // The drives: none on this host.
  std::string media = Get(Device() + "Media/");
  EXPECT_EQ(Status(media), 200) << media;
  EXPECT_FALSE(Json::parse(BodyOf(media)).contains("Members")) << media;
  EXPECT_EQ(Status(Get(Device() + "Volumes/")), 200);
  std::string drive = Get(Device() + "Media/x/");
  EXPECT_EQ(Status(drive), 404);
  EXPECT_EQ(Message(drive), "Media is nil or Media has no instances.");
  // A reading tree: PUT is refused.
  const std::string tag = Header(Get(Device()), "Etag");
  EXPECT_EQ(Status(Req("PUT", Device(), "If-Match: " + tag + "\r\n", R"({"Reboot":true})")), 405);
}

// Start-up reads no drive inventory before serving: with the drive tools
// held until the service has started (100 s at most, read once by each of
// the two device trees), start-up answers while they are still held.
TEST_F(ComputeTree, ServesBeforeTheDriveInventoryIsRead) {
  const std::string release = tools_.Dir() + "/release", ended = tools_.Dir() + "/ended";
  const std::string held = "for i in $(seq 1000); do [ -e '" + release + "' ] && break; sleep 0.1; done\n"
                           "echo \"$0\" >> '" + ended + "'";
  for (const char* tool : {"lsblk", "sg_map"}) tools_.Add(tool, held);
  Start("compute");
  EXPECT_FALSE(std::filesystem::exists(ended)) << testing::ReadFile(ended) << run_->Output();
  std::ofstream(release).put('\n');
  EXPECT_EQ(Status(Get("/Query/")), 200);
}

// The shipped executable takes no test clock: a pipe named as one (which
// a read would wait on for good) leaves the device GETs answering.
TEST_F(ComputeTree, ShippedServiceReadsNoTestClock) {
  const std::string pipe = tools_.Dir() + "/read-clock";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  setenv("VELTRANE_READ_CLOCK_FILE", pipe.c_str(), 1);
  Start("compute");  // the device list answers
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Status(Get(Device())), 200) << run_->Output();
  EXPECT_EQ(run_->Output().find("VELTRANE_READ_CLOCK_FILE"), std::string::npos) << run_->Output();
}

// Once start-up is done a GET of the device runs at most two host commands
// (the block devices and the uptime: facts that change), a GET within the
// reuse second runs none, nor does one of a sub-resource the device does not
// carry, and sixteen GETs at once share one read of each: the block devices'
// listing is held open until the other fifteen have joined the read under
// way (a minute at most), so none of them is answered by the reuse of a read
// that has ended. The service built with the test seams counts the joins;
// the listing is the first shared read a device GET waits on, so the joins
// counted while it is held are its own. The reuse goes by the test's clock.
TEST_F(ComputeTree, DeviceGetsRunFewCommandsAndShareThem) {
  const std::string hold = tools_.Dir() + "/hold";
  tools_.Add("lsblk", "i=0; while [ -e '" + hold + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                      "echo 'NAME=\"/dev/vda\" MOUNTPOINT=\"\" SIZE=\"1024\" UUID=\"\" FSTYPE=\"\" ROTA=\"0\" "
                      "FSSIZE=\"\" FSUSED=\"\"'");
  // Counted too: the tools the interface facts were read with.
  for (const char* t : {"ip", "awk", "grep"})
    tools_.Add(t, std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin exec ") + t + " \"$@\"");
  install_.RunWithTestSeams();
  int64_t clock = 1000;
  SetReadClock(clock);
  CountJoins();
  Start("compute");
  auto calls = [&] {
    std::string all;
    for (const auto& c : tools_.Calls()) all += c + "\n";
    return all;
  };
  auto count = [&](std::string_view tool) {
    int n = 0;
    for (const auto& c : tools_.Calls()) n += c.rfind(tool, 0) == 0;
    return n;
  };
  // Past the reuse second of every read so far.
  auto pastReuse = [&] { SetReadClock(clock += 1000); };

  // A first GET waits for whatever start-up still reads (on a loaded machine
  // the read-ahead of the drives can outlast any fixed pause); the GETs
  // counted below come after it.
  ASSERT_EQ(Status(Get(Device())), 200);
  pastReuse();
  tools_.ClearCalls();
  ASSERT_EQ(Status(Get(Device())), 200);
  EXPECT_LE(tools_.Calls().size(), 2u) << calls();
  tools_.ClearCalls();
  SetReadClock(clock += 999);  // the last moment of the reuse
  ASSERT_EQ(Status(Get(Device() + "Media/")), 200);
  EXPECT_EQ(tools_.Calls().size(), 0u) << calls();

  pastReuse();
  tools_.ClearCalls();
  std::ofstream(hold).put('\n');
  const uintmax_t joinedBefore = Joins();
  std::vector<std::thread> clients;
  std::vector<int> status(16);
  for (int i = 0; i < 16; ++i)
    clients.emplace_back([&, i] { status[i] = Status(Exchange(Request("GET", Device()))); });
  for (int w = 0; w < 6000 && Joins() - joinedBefore < 15; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const uintmax_t joined = Joins() - joinedBefore;
  std::filesystem::remove(hold);
  for (auto& t : clients) t.join();
  EXPECT_GE(joined, 15u);
  for (int s : status) EXPECT_EQ(s, 200);
  EXPECT_EQ(count("lsblk"), 1) << calls();
  EXPECT_EQ(count("cat /proc/uptime"), 1) << calls();

  // Within the same reuse second.
  tools_.ClearCalls();
  for (const char* path : {"Performance/", "Pools/", "nosuch/"}) EXPECT_EQ(Status(Get(Device() + path)), 404) << path;
  EXPECT_EQ(tools_.Calls().size(), 0u) << calls();
}

TEST_F(ComputeTree, AccessServerFactoryResetAsAJob) {
  Start("tirn", "");  // no machine ID: the host name names the device
  EXPECT_EQ(id_, "node-7");
  const std::string tag = Header(Get(Device()), "Etag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(Status(Req("PUT", Device(), "", "{}")), 428);
  EXPECT_EQ(Status(Req("PUT", Device(), "If-Match: stale\r\n", "{}")), 412);
  std::string none = Req("PUT", Device(), "If-Match: " + tag + "\r\n", "{}");
  EXPECT_EQ(Status(none), 400) << none;
  EXPECT_EQ(Message(none), "No valid inputs found causing action.");
  // The reboot is no action of this tree.
  EXPECT_EQ(Status(Req("PUT", Device(), "If-Match: " + tag + "\r\n", R"({"Reboot":true})")), 400);

  std::string reset = Req("PUT", Device(), "If-Match: " + tag + "\r\n", R"({"FactoryReset":true})");
  ASSERT_EQ(Status(reset), 202) << reset << run_->Output();
  const std::string location = Header(reset, "Location");
  EXPECT_EQ(location, "http://127.0.0.1:" + std::to_string(http_) + Device() + "Jobs/FactoryReset_" + id_ + "/");
  std::string job = Get(Device() + "Jobs/FactoryReset_" + id_ + "/");
  ASSERT_EQ(Status(job), 200) << job;
  EXPECT_EQ(Json::parse(BodyOf(job))["Status"]["State"]["ID"], 16);
  EXPECT_EQ(Status(Req("PUT", Device(), "If-Match: " + tag + "\r\n", R"({"FactoryReset":true})")), 409);

  // The application settings of the access server are in its document.
  Json instance = Json::parse(BodyOf(Get(Device())));
  EXPECT_EQ(instance["ApplicationSettings"]["Self"],
            "http://127.0.0.1:" + std::to_string(http_) + Device() + "ApplicationSettings/");
  EXPECT_EQ(Status(Get(Device() + "ApplicationSettings/")), 200);
}

// A job cut short never reads as done: stopped with SIGTERM, the service
// ends at once and closes the run as failed; killed outright, the next
// start-up closes it so.
TEST_F(ComputeTree, JobCutShortByTheServiceStopIsClosedAsFailed) {
  Start("tirn", "");
  const std::string file = install_ / ("supportfiles/FactoryReset_" + id_ + ".job.json");
  auto reset = [&] {
    const std::string tag = Header(Get(Device()), "Etag");
    return Req("PUT", Device(), "If-Match: " + tag + "\r\n", R"({"FactoryReset":true})");
  };
  auto expectFailed = [&](const char* how) {
    std::ifstream in(file);
    const Json j = Json::parse(in, nullptr, false);
    ASSERT_TRUE(j.is_object()) << how;
    EXPECT_EQ(j["RC"], 1) << how << " " << j;
    EXPECT_EQ(j["PercentComplete"], 100) << how << " " << j;
    EXPECT_NE(j["Stderr"].get<std::string>().find("stopped before the job finished"), std::string::npos) << j;
  };

  // The work waits its start delay (15 s) when the stop comes.
  std::string first = reset();
  ASSERT_EQ(Status(first), 202) << first;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(run_->Pid(), SIGTERM), 0);
  EXPECT_EQ(run_->Wait(std::chrono::seconds(10)), 0) << run_->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  expectFailed("stopped");

  Start("tirn", "");
  std::string second = reset();
  ASSERT_EQ(Status(second), 202) << second << run_->Output();
  run_->Kill();
  Start("tirn", "");
  expectFailed("killed");
  std::string job = Get(Device() + "Jobs/FactoryReset_" + id_ + "/");
  ASSERT_EQ(Status(job), 200) << job;
}

// Runs a shell line; its standard output.
std::string Shell(const std::string& line) {
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

TEST_F(ComputeTree, FilesAndTelemetryUnderTheDevice) {
  // The host's logs are a directory of the test, mounted over /var/log for
  // the service alone.
  testing::TempDir logs;
  Write(logs / "syslog", "now\n");
  Write(logs / "syslog.1", "before\n");
  prefix_ = {"unshare", "-m", "sh", "-c", "mount --bind '" + logs.path().string() + "' /var/log && exec \"$0\" \"$@\""};
  std::string cert, key;
  ASSERT_FALSE(global::GenerateTLSPair(cert, key));
  Write(install_ / "cert.pem", cert);
  Write(install_ / "key.pem", key);
  Start("compute");

  Json instance = Json::parse(BodyOf(Get(Device())));
  EXPECT_EQ(instance["Files"]["Self"], URL(Device() + "Files/"));
  EXPECT_TRUE(instance["Files"].value("Members", Json::array()).empty());
  EXPECT_EQ(instance["Telemetry"]["Self"], URL(Device() + "Telemetry/"));
  Json files = Json::parse(BodyOf(Get(Device() + "Files/")));
  std::vector<std::string> ids;
  for (const auto& m : files["Members"]) ids.push_back(m["ID"]);
  ASSERT_FALSE(ids.empty()) << files.dump();
  EXPECT_EQ(ids.front(), "auditlog");
  EXPECT_NE(std::find(ids.begin(), ids.end(), "telemetry"), ids.end()) << files.dump();

  // Served by their own routes, and through the root when the route is
  // written in another letter case.
  struct Case {
    std::string method, path;
    int status;
    std::string message;
    std::string type;  // Content-Type, "" = not checked
  } cases[] = {
      {"GET", "Files/key_pem/", 403, "Retrieving File is forbidden, file:key_pem"},
      {"HEAD", "Files/telemetry/", 200, "", "application/x-gzip"},
      {"GET", "FILES/key_pem/", 403, "Retrieving File is forbidden, file:key_pem"},
      {"GET", "Files/Auditlog/", 404, "Files is nil or Files has no instances."},
      {"GET", "Telemetry/x/", 404, "Telemetry has no instance."},
      {"GET", "TELEMETRY/x/", 404, "Telemetry has no instance."},
      {"PUT", "Telemetry/", 405, ""},
  };
  for (const Case& c : cases) {
    std::string answer = Req(c.method, Device() + c.path);
    EXPECT_EQ(Status(answer), c.status) << c.method << " " << c.path << ": " << answer;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(answer), c.message) << c.path;
    }
    if (!c.type.empty()) {
      EXPECT_EQ(Header(answer, "Content-Type"), c.type) << c.path;
    }
  }
  EXPECT_EQ(Status(Get(Device() + "Files")), 301);

  // The bundle: the inventory document (its link from the Referer, quote
  // and all) with the listed logs and their rotations.
  std::string bundle = Req("GET", Device() + "Files/telemetry/", "Referer: " + URL(Device() + "Files/\"q") + "\r\n");
  ASSERT_EQ(Status(bundle), 200) << bundle.substr(0, 500);
  EXPECT_TRUE(Header(bundle, "Content-Disposition").starts_with("attachment; filename=telemetry_compute_"))
      << Header(bundle, "Content-Disposition");
  testing::TempDir out;
  {
    std::ofstream(out / "b.tgz", std::ios::binary) << BodyOf(bundle);
  }
  const std::string names = Shell("tar -tzf '" + (out / "b.tgz") + "' | sort");
  EXPECT_NE(names.find("syslog\nsyslog.1\n"), std::string::npos) << names;
  Json tel = Json::parse(Shell("tar -xzOf '" + (out / "b.tgz") + "' telemetry.json"), nullptr, false);
  ASSERT_TRUE(tel.is_object()) << names;
  EXPECT_NE(tel["Self"].get<std::string>().find("/Telemetry/\"q"), std::string::npos) << tel.dump();
}

// What the access server documents: a proxied device's information
// resource without the settings it does not have, and the action inputs
// with the marks they carry (a removed mark is left out).
TEST_F(ComputeTree, AccessServerDocumentsWhatItAndAProxiedDeviceOffer) {
  Start("tirn", "");
  const std::string schema = "Documentation: Schema\r\n";
  auto properties = [&](const std::string& path) {
    const std::string answer = Req("OPTIONS", path, schema);
    EXPECT_EQ(Status(answer), 200) << path << "\n" << answer;
    return Json::parse(BodyOf(answer), nullptr, false).value("Properties", Json::object());
  };
  const Json proxied = properties("/Query/InformationStructure/?IPAddress=10.0.0.5");
  const Json local = properties("/Query/InformationStructure/");
  for (const char* gone : {"MaximumThreads", "TimeoutMultiplier", "LogLevel", "ClientFilter", "GitCommit",
                           "RestartAPI", "Discovery", "Orchestration", "LDAPSettings"})
    EXPECT_FALSE(proxied.contains(gone)) << gone;
  for (const char* kept : {"HTTPPort", "Name", "Version"}) EXPECT_TRUE(proxied.contains(kept)) << kept;
  for (const char* here : {"MaximumThreads", "LogLevel", "RestartAPI"}) EXPECT_TRUE(local.contains(here)) << here;

  struct Mark {
    std::string field;
    bool hasReadOnly, writeOnly;
  };
  const Json device = properties(Device());
  for (const Mark& m : {Mark{"FactoryReset", false, true}, Mark{"Reboot", false, false}, Mark{"Shutdown", false, false}}) {
    SCOPED_TRACE(m.field);
    ASSERT_TRUE(device.contains(m.field));
    EXPECT_EQ(device[m.field].contains("ReadOnly"), m.hasReadOnly) << device[m.field].dump();
    EXPECT_EQ(device[m.field].value("WriteOnly", false), m.writeOnly) << device[m.field].dump();
  }
}

// A user who is not an administrator reads the files and the telemetry
// (the private key excepted) and changes nothing; the device's links-only
// form shows the Files collection by its link.
TEST_F(ComputeTree, ReadOnlyUserReadsFilesAndTelemetry) {
  constexpr const char* kReader = "Authorization: Basic cmVhZGVyOkFhMSFhYWFh\r\n";  // reader:Aa1!aaaa
  for (const std::string device : {"compute", "tirn"}) {
    SCOPED_TRACE(device);
    run_.reset();
    Start(device);
    const Json instance = Json::parse(BodyOf(Get(Device())), nullptr, false);
    ASSERT_TRUE(instance.contains("Files")) << instance.dump();
    EXPECT_EQ(instance["Files"], Json({{"Self", URL(Device() + "Files/")}})) << instance["Files"].dump();

    const std::string created =
        Req("POST", Device() + "Accounts/", "",
            R"({"UserID":"reader","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})");
    ASSERT_TRUE(Status(created) == 201 || Status(created) == 409) << created;  // kept from the first device
    auto asReader = [&](const std::string& method, const std::string& path) {
      std::string req = method + " " + Device() + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_) +
                        "\r\n" + kReader;
      if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      else req += "\r\n";
      return Exchange(req);
    };
    // Reads answer the reader as they answer the administrator; changes are
    // refused.
    struct Case {
      std::string method, path;
      bool read;
    };
    const std::vector<Case> cases = {
        {"GET", "Files/", true},          {"HEAD", "Files/", true},          {"OPTIONS", "Files/", true},
        {"GET", "Files/auditlog/", true}, {"HEAD", "Files/auditlog/", true}, {"GET", "Files/notices/", true},
        {"GET", "Telemetry/", true},      {"HEAD", "Telemetry/", true},      {"GET", "SystemClock/", true},
        {"POST", "Files/LDAPCert/", false}, {"DELETE", "Files/ldapcert_pem/", false},
    };
    for (const Case& c : cases) {
      const std::string answer = asReader(c.method, c.path);
      const int expected = c.read ? Status(Req(c.method, Device() + c.path)) : 403;
      EXPECT_EQ(Status(answer), expected) << c.method << " " << c.path << "\n" << answer.substr(0, 600);
      if (c.read) { EXPECT_EQ(answer.find("rejected"), std::string::npos) << answer.substr(0, 600); }
    }
    EXPECT_EQ(Status(asReader("GET", "Files/")), 200);
    EXPECT_EQ(Status(asReader("GET", "Files/auditlog/")), 200);
    // The audit log a reader gets is the administrator's.
    EXPECT_NE(BodyOf(asReader("GET", "Files/auditlog/")).find("|method:POST|user:admin|"), std::string::npos);
  }
}

// A served file is a regular file in its place: whatever else was put
// there (a link to a private file above all) is refused without its path.
TEST_F(ComputeTree, FilesAreServedOnlyAsRegularFilesInTheirPlace) {
  Start("compute");
  namespace fs = std::filesystem;
  const std::string notices = install_ / "supportfiles/notices.txt";
  const std::string other = install_ / "private.txt";
  Write(other, "private text\n");
  struct Case {
    std::string name;
    std::function<void()> place;
    int status;
  };
  const std::vector<Case> cases = {
      {"regular", [&] { Write(notices, "notice text\n"); }, 200},
      {"link", [&] { fs::create_symlink(other, notices); }, 500},
      {"link to a regular file beside it",
       [&] {
         Write(install_ / "supportfiles/other.txt", "private text\n");
         fs::create_symlink(install_ / "supportfiles/other.txt", notices);
       },
       500},
      {"fifo", [&] { ASSERT_EQ(mkfifo(notices.c_str(), 0600), 0); }, 500},
      {"directory", [&] { fs::create_directory(notices); }, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(notices);
    c.place();
    const std::string answer = Get(Device() + "Files/notices/");
    EXPECT_EQ(Status(answer), c.status) << answer;
    if (c.status == 200) {
      EXPECT_EQ(BodyOf(answer), "notice text\n");
      continue;
    }
    EXPECT_EQ(answer.find("private text"), std::string::npos) << answer;
    EXPECT_EQ(answer.find(install_.path().string()), std::string::npos) << answer;
  }
  fs::remove_all(notices);
}

TEST_F(ComputeTree, UploadedTLSPairIsServedAfterTheRestart) {
  Start("compute");
  std::string cert, key;
  ASSERT_FALSE(global::GenerateTLSPair(cert, key));
  const std::string certPath = install_ / "cert.pem", keyPath = install_ / "key.pem";
  const std::string oldCert = testing::ReadFile(certPath), oldKey = testing::ReadFile(keyPath);
  auto post = [&](const std::string& form) {
    return Exchange("POST " + Device() + "Files/TLSCertAndKey/ HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(http_) + "\r\n" + kComputeAuth +
                                        "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                                        std::to_string(form.size()) + "\r\n\r\n" + form);
  };
  auto part = [](const std::string& name, const std::string& content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + name +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  };

  // Half a pair changes nothing.
  EXPECT_EQ(Status(post(part("cert.pem", cert) + "--XyZ--\r\n")), 400);
  EXPECT_EQ(testing::ReadFile(certPath), oldCert);
  EXPECT_EQ(testing::ReadFile(keyPath), oldKey);

  std::string stored = post(part("cert.pem", cert) + part("key.pem", key) + "--XyZ--\r\n");
  ASSERT_EQ(Status(stored), 201) << stored;
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::ReadFile(certPath), cert);

  // The HTTPS server restarts with the new pair a few seconds later.
  const std::string ask = "openssl s_client -connect 127.0.0.1:" + std::to_string(https_) +
                          " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null";
  const std::string want = Shell("printf '%s' '" + cert + "' | openssl x509 -noout -fingerprint -sha256");
  ASSERT_FALSE(want.empty());
  std::string seen;
  for (int i = 0; i < 40 && seen != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    seen = Shell(ask);
  }
  EXPECT_EQ(seen, want) << run_->Output();
}

// The zone text the service should show, from `date +%Z%z` run under the
// same zone and time: "(UTC+5.50) IST".
std::string ZoneText(const std::string& dateOutput) {
  std::string s = dateOutput;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (s.size() < 5) return s;
  const std::string name = s.substr(0, s.size() - 5), off = s.substr(s.size() - 5);
  const double hours = (std::stoi(off.substr(1, 2)) + std::stoi(off.substr(3, 2)) / 60.0) * (off[0] == '-' ? -1 : 1);
  char buf[32];
  std::snprintf(buf, sizeof buf, hours > 0 ? "(UTC+%.2f) " : "(UTC%.2f) ", hours);
  return buf + name;
}

TEST_F(ComputeTree, ClockOfTheHostInItsZone) {
  struct Case {
    std::string tz, at;  // at: a fixed start time for the service and the oracle, or none
    std::string dst;
  } cases[] = {
      {"Asia/Kolkata", "", "Disabled"},
      {"America/New_York", "2024-01-15 12:00:00", "Disabled"},
      {"America/New_York", "2024-07-15 12:00:00", "Enabled"},
  };
  // The time library is preloaded into the service itself (the faketime
  // wrapper would keep a process between the test and the service) and
  // into the oracle (the wrapper's semaphore, named after its process ID,
  // collides with one a killed wrapper left behind).
  std::string library = Shell("dpkg -L libfaketime | grep 'libfaketime.so.1$' | head -1");
  while (!library.empty() && library.back() == '\n') library.pop_back();
  ASSERT_FALSE(library.empty());
  for (const Case& c : cases) {
    setenv("TZ", c.tz.c_str(), 1);
    prefix_.clear();
    if (!c.at.empty())
      prefix_ = {"env", "LD_PRELOAD=" + library, "FAKETIME=@" + c.at, "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    Start("compute");
    const std::string oracle =
        Shell("TZ='" + c.tz + "' " + (c.at.empty() ? "" : "LD_PRELOAD='" + library + "' FAKETIME='@" + c.at + "' ") +
              "date +%Z%z");
    std::string answer = Get(Device() + "SystemClock/");
    ASSERT_EQ(Status(answer), 200) << answer;
    Json clock = Json::parse(BodyOf(answer));
    EXPECT_EQ(clock["TimeZone"], ZoneText(oracle)) << c.tz << " " << c.at;
    EXPECT_EQ(clock["TimeZoneSetting"], oracle.substr(0, oracle.size() - 6)) << oracle;
    EXPECT_EQ(clock["DST"], c.dst) << c.tz << " " << c.at;
    EXPECT_EQ(clock["Self"], URL(Device() + "SystemClock/"));
    EXPECT_EQ(clock["Uptime"]["Duration"], "P1DT0H0M0S");
    EXPECT_EQ(clock["Uptime"]["Days"], 1);
    run_.reset();
  }
  unsetenv("TZ");
}

TEST_F(ComputeTree, ClockAnswersAndTag) {
  Start("compute");
  // Two reads within one minute share the tag (a minute that turns between
  // them makes a new one: read again).
  std::string a, b;
  for (int i = 0; i < 2; ++i) {
    a = Get(Device() + "SystemClock/");
    b = Get(Device() + "SystemClock/");
    if (Json::parse(BodyOf(a))["Time"].get<std::string>().substr(0, 5) ==
        Json::parse(BodyOf(b))["Time"].get<std::string>().substr(0, 5))
      break;
  }
  ASSERT_FALSE(Header(a, "Etag").empty());
  EXPECT_EQ(Header(a, "Etag"), Header(b, "Etag"));
  EXPECT_EQ(Status(Req("GET", Device() + "SystemClock/", "If-None-Match: " + Header(a, "Etag") + "\r\n")), 304);

  struct Case {
    std::string method, path;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "SystemClock/x/", 404, "SystemClock has no instance."},
      {"GET", "SYSTEMCLOCK/x/", 404, "SystemClock has no instance."},
      {"GET", "systemClock/", 200, ""},
      {"PUT", "SystemClock/", 405, ""},
      {"GET", "SystemClock", 301, ""},
  };
  for (const Case& c : cases) {
    std::string answer = Req(c.method, Device() + c.path);
    EXPECT_EQ(Status(answer), c.status) << c.method << " " << c.path << ": " << answer;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(answer), c.message) << c.path;
    }
    if (c.status == 405) {
      EXPECT_EQ(Header(answer, "Allow"), "GET,HEAD,OPTIONS");
    }
  }
  // The device document links it, with no clock values.
  Json instance = Json::parse(BodyOf(Get(Device())));
  EXPECT_EQ(instance["SystemClock"], Json({{"Self", URL(Device() + "SystemClock/")}}));
}

TEST_F(ComputeTree, ProcessorsOfTheHost) {
  // Two sockets designated alike in a recorded processor table; the host's
  // own lscpu and mpstat.
  const std::string fixture = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/osx/dmidecode-t4.txt";
  tools_.Add("dmidecode", "case \"$*\" in *-t*4*) sed 's/Socket Designation: CPU[01]$/Socket Designation: CPU 1/' '" +
                              fixture + "';; *) echo Maker;; esac");
  tools_.Add("lscpu", "exec /usr/bin/lscpu \"$@\"");
  tools_.Add("mpstat", "exec /usr/bin/mpstat \"$@\"");
  Start("compute");

  std::string all = Get(Device() + "Processors/");
  ASSERT_EQ(Status(all), 200) << all;
  Json cpus = Json::parse(BodyOf(all));
  ASSERT_EQ(cpus["Members"].size(), 2u) << cpus.dump();
  const Json& a = cpus["Members"][0];
  const Json& b = cpus["Members"][1];
  EXPECT_EQ(a["Self"], URL(Device() + "Processors/CPU_1/"));
  EXPECT_EQ(b["Self"], URL(Device() + "Processors/CPU_1_002/"));
  for (const Json* m : {&a, &b}) {
    EXPECT_EQ((*m)["ID"], "CPU 1");
    EXPECT_EQ((*m)["Name"], "CPU 1");
  }
  EXPECT_EQ(a["ProcessorID"], "BFEBFBFF00050654");
  EXPECT_EQ(b["ProcessorID"], "0000000000000000");
  std::string arch = Shell("uname -m");
  while (!arch.empty() && arch.back() == '\n') arch.pop_back();
  EXPECT_EQ(a["Architecture"], arch);
  EXPECT_EQ(a["Speed"]["MaxClockSpeed"], 4000);
  EXPECT_EQ(a["Status"]["Health"][0]["Name"], "OK");
  EXPECT_EQ(b["Status"]["Health"][0]["Name"], "Not installed");
  EXPECT_TRUE(a["LoadPercentage"].is_number());

  std::string second = Get(Device() + "Processors/CPU_1_002/");
  ASSERT_EQ(Status(second), 200) << second;
  EXPECT_EQ(Json::parse(BodyOf(second))["ID"], "CPU 1");
  for (const std::string& path : {std::string("Processors/"), std::string("Processors/CPU_1/")}) {
    std::string put = Req("PUT", Device() + path);
    EXPECT_EQ(Status(put), 405) << path;
    EXPECT_EQ(Header(put, "Allow"), "GET,HEAD,OPTIONS") << put;
  }
  for (const char* method : {"GET", "PUT"}) {
    std::string none = Req(method, Device() + "Processors/CPU_9/");
    EXPECT_EQ(Status(none), 404) << method;
    EXPECT_EQ(Message(none), "Processors is nil or Processors has no instances.");
  }
  Json instance = Json::parse(BodyOf(Get(Device())));
  EXPECT_EQ(instance["Processors"]["Self"], URL(Device() + "Processors/"));
  EXPECT_FALSE(instance["Processors"].contains("Members"));
}

TEST_F(ComputeTree, PerformanceOfTheHostsDisks) {
  // The kernel's disk list is a file of the test with three disks, mounted
  // for the service alone; its sampler writes one pass at start.
  testing::TempDir src;
  Write(src / "diskstats", "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n"
                           "   8      16 sdb 21 22 23 24 25 26 27 28 29 30 31\n"
                           "   8      32 sdc 41 42 43 44 45 46 47 48 49 50 51\n");
  prefix_ = {"unshare", "-m", "sh", "-c", "mount --bind '" + (src / "diskstats") + "' /proc/diskstats && exec \"$0\" \"$@\""};
  flags_ = {"-performance=true"};
  Start("compute");

  Json perf;
  for (int i = 0; i < 50; ++i) {
    std::string answer = Get(Device() + "Performance/");
    ASSERT_EQ(Status(answer), 200) << answer;
    perf = Json::parse(BodyOf(answer));
    if (perf.contains("DiskStats")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(perf["Self"], URL(Device() + "Performance/"));
  ASSERT_EQ(perf["DiskStats"].size(), 3u) << perf.dump();
  std::vector<std::string> handles;
  for (const auto& d : perf["DiskStats"]) handles.push_back(d["DeviceHandle"]);
  EXPECT_EQ(handles, (std::vector<std::string>{"/dev/sdc", "/dev/sdb", "/dev/sda"}));
  EXPECT_EQ(perf["DiskStats"][0]["ReadsComplete"], 41);
  EXPECT_EQ(perf["DiskStats"][2]["WeightedNumberOfMillisecondsSpentDoingIO"], 11);
  EXPECT_EQ(perf["DiskStats"][0]["UnixNano"], perf["DiskStats"][2]["UnixNano"]);

  std::string put = Req("PUT", Device() + "Performance/");
  EXPECT_EQ(Status(put), 405);
  EXPECT_EQ(Header(put, "Allow"), "GET,HEAD,OPTIONS");
  Json instance = Json::parse(BodyOf(Get(Device())));
  EXPECT_EQ(instance["Performance"], Json({{"Self", URL(Device() + "Performance/")}}));
}

}  // namespace
}  // namespace veltrane
