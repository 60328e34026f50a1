// Every route of the device trees of the real executable (compute on the
// compute node and on the access server, memory, chassis, and storage with
// recorded enclosures), asked in every form a client uses, against answers
// recorded in tests/golden/. The tree is found by following the links of
// its documents from the collection; each path found is asked GET (and
// again with its tag in If-None-Match), HEAD, OPTIONS (without the
// "Documentation" header, with Info, Schema and an unknown value, and
// without credentials) and PUT "{}" without and with the tag in If-Match.
//
// Answers are kept as status line, headers (sorted, Date left out) and
// body. Only what changes from one run to the next is masked: the clock's
// readings (the device's date and time, uptime, telemetry's last access),
// the telemetry bundles (named and stamped at the time of the request), and
// the tag and length of the answers that hold them (whose conditional
// requests are left out).
//
// Each service runs in a network namespace of the test's own (loopback
// only), with stand-ins for every host tool it reads, so that the recording
// holds nothing of the machine it was made on.
//
// VELTRANE_GOLDEN_UPDATE=1 writes the answers of this run as the new
// recording instead of comparing.
//
// Every tree (the switch's too, which has no recording) is also read by a
// ReadOnly account, and no answer of the run, the administrator's or the
// reader's, may carry a password or a checksum of any account.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../libs/enclosure/inventory_host.h"
#include "support/faketools.h"
#include "support/hostfiles.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/rawhttp.h"
#include "support/secrets.h"
#include "support/service.h"
#include "support/tempdir.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "golden-test-secret-A1";
// admin:golden-test-secret-A1
constexpr const char* kAuth = "Authorization: Basic YWRtaW46Z29sZGVuLXRlc3Qtc2VjcmV0LUEx\r\n";
// reader:Aa1!aaaa, a ReadOnly account each test makes.
constexpr const char* kReaderAuth = "Authorization: Basic cmVhZGVyOkFhMSFhYWFh\r\n";
constexpr const char* kHost = "127.0.0.1:8080";
const fs::path kGolden = fs::path(VELTRANE_SOURCE_DIR) / "tests/golden";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  chmod(p.c_str(), 0755);
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Keys whose values are readings of the clock.
constexpr const char* kMoving[] = {"DateTime", "Uptime", "LastAccessed", "UpTime", "CurrentDateTime", "Date", "Time"};

// Replaces the scalar value of every "key": in `body` (JSON text) with
// "<masked>"; true when anything was replaced.
bool MaskValues(std::string& body) {
  bool masked = false;
  for (const char* key : kMoving) {
    const std::string lead = std::string("\"") + key + "\":";
    for (size_t at = body.find(lead); at != std::string::npos; at = body.find(lead, at + 1)) {
      size_t v = at + lead.size();
      while (v < body.size() && body[v] == ' ') ++v;
      if (v >= body.size() || body[v] == '{' || body[v] == '[') continue;
      size_t end = v;
      if (body[v] == '"') {
        for (end = v + 1; end < body.size() && body[end] != '"'; ++end)
          if (body[end] == '\\') ++end;
        ++end;
      } else {
        while (end < body.size() && body[end] != ',' && body[end] != '}' && body[end] != '\n' && body[end] != ']')
          ++end;
      }
      body.replace(v, end - v, "\"<masked>\"");
      masked = true;
    }
  }
  return masked;
}

struct Answer {
  std::string raw;
  int status = 0;
  std::string etag;
  std::string body;
};

class GoldenTrees : public ::testing::Test {
 protected:
  // The test's thread (and what it starts) moves to a network namespace
  // with the loopback interface alone; TearDown moves it back.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace";
    hostNet_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (hostNet_ < 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs a network namespace";
    ASSERT_EQ(testing::RunProgram({"/usr/sbin/ip", "link", "set", "lo", "up"}).exitCode, 0);
  }
  void TearDown() override {
    run_.reset();
    manager_.reset();
    unsetenv("VELTRANE_ADMIN_PASSWORD");
    if (hostNet_ >= 0) {
      setns(hostNet_, CLONE_NEWNET);
      close(hostNet_);
    }
  }

  // The host facts every device root reads, fixed (the service reads the
  // kernel's files itself: they are given in its mount namespace).
  void HostTools(testing::FakeTools& tools) {
    tools.Add("sudo", "exec \"$@\"");
    host_.Set("/proc/sys/kernel/ostype", "Linux\n");
    host_.Set("/proc/sys/kernel/osrelease", "6.1.0-golden\n");
    host_.Set("/proc/meminfo", "MemTotal:       16777216 kB\nMemFree:        12582912 kB\n");
  }

  // The stand-ins of a compute host with no drives.
  void ComputeTools(testing::FakeTools& tools, const std::string& machineID, bool drives) {
    HostTools(tools);
    tools.Add("hostname", "echo node-7");
    host_.Set("/etc/machine-id", machineID + "\n");
    host_.Set("/etc/os-release", "NAME=\"Golden\"\nVERSION=\"1\"\n");
    host_.Set("/sys/class/dmi/id/chassis_type", "10\n");
    for (const char* f : {"product_name", "sys_vendor", "product_serial", "bios_vendor", "bios_version", "bios_date"})
      host_.Set(std::string(testing::HostFiles::kDmi) + f, std::string("dmi-") + f + "\n");
    tools.Add("cat", "case \"$1\" in /proc/uptime) echo '86400.37 12.00';; *) exec /bin/cat \"$@\";; esac");
    tools.Add("dmidecode", "case \"$*\" in *chassis-type*) echo Notebook;; *) echo Maker;; esac");
    tools.Add("lsblk", drives ? "echo '{\"blockdevices\": []}'" : "");
    for (const char* t : {"sg_scan", "sg_readcap", "lscpu", "mpstat"}) tools.Add(t, "");
    if (!drives)
      for (const char* t : {"ls", "nvme", "sg_inq", "sg_map"}) tools.Add(t, "");
  }

  void Start(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    setenv("VELTRANE_ADMIN_PASSWORD", kPassword, 1);
    // The namespace is the service's alone: its ports are the same in
    // every run.
    http_ = 8080;
    std::vector<std::string> all{"-httpport", "8080", "-httpsport", "8443",
                                 "-varnex=false", "-redfish=false", "-obln=false"};
    all.insert(all.begin(), args.begin(), args.end());
    run_ = std::make_unique<testing::ServiceRun>(install_, all, host_.Prefix(prefix));
    ASSERT_TRUE(testing::WaitListening(http_, 60)) << run_->Output();
  }

  Answer Ask(const std::string& method, const std::string& path, const std::string& extra = {},
             const std::optional<std::string>& body = std::nullopt, bool signedIn = true) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + kHost + "\r\n" + (signedIn ? kAuth : "") + extra;
    if (body) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    req += "\r\n" + body.value_or("");
    Answer a;
    // A processor or enclosure read runs many host commands: allow a while.
    int fd = testing::DialLocal(http_);
    if (fd >= 0) {
      testing::SendAll(fd, req);
      char buf[65536];
      pollfd p{fd, POLLIN, 0};
      while (poll(&p, 1, 60000) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        a.raw.append(buf, size_t(n));
      }
      close(fd);
    }
    a.status = testing::Status(a.raw);
    a.etag = testing::Header(a.raw, "Etag");
    a.body = testing::BodyOf(a.raw);
    return a;
  }

  // One answer as recorded: masked status line, sorted headers, body.
  std::string Record(const std::string& path, const std::string& title, const Answer& a) {
    const size_t headEnd = a.raw.find("\r\n\r\n");
    std::string head = a.raw.substr(0, headEnd);
    std::string body = headEnd == std::string::npos ? std::string() : a.raw.substr(headEnd + 4);
    ReplaceAll(body, install_.path().string(), "<install>");
    ReplaceAll(head, install_.path().string(), "<install>");
    // A bundle made for the request is named and stamped with its time.
    const bool bundle = head.find("\r\nContent-Type: application/x-gzip") != std::string::npos;
    if (bundle && !body.empty()) body = "<bundle>";
    const bool moving = MaskValues(body) || bundle || moving_.count(path) > 0;
    std::vector<std::string> lines;
    std::istringstream in(head);
    std::string status;
    std::getline(in, status);
    if (!status.empty() && status.back() == '\r') status.pop_back();
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l.rfind("Date: ", 0) == 0) continue;
      if (moving && (l.rfind("Etag: ", 0) == 0 || l.rfind("Content-Length: ", 0) == 0 ||
                     l.rfind("Content-Disposition: ", 0) == 0))
        l = l.substr(0, l.find(':')) + ": <masked>";
      lines.push_back(l);
    }
    std::sort(lines.begin(), lines.end());
    std::string out = "=== " + title + "\n" + status + "\n";
    for (const auto& l : lines) out += l + "\n";
    out += "\n" + body;
    if (!body.empty() && body.back() != '\n') out += "\n";
    return out;
  }

  // The paths under `root` that a body links to (without the host): the
  // devices, their sub-routes and up to three members of each
  // sub-collection; links with a query and deeper paths belong to the
  // members' own resources.
  void Links(const std::string& body, const std::string& root, std::set<std::string>& into) {
    const std::string url = std::string("http://") + kHost;
    for (size_t at = body.find(url); at != std::string::npos; at = body.find(url, at + 1)) {
      const size_t start = at + url.size();
      const size_t end = body.find('"', start);
      if (end == std::string::npos) break;
      std::string path = body.substr(start, end - start);
      if (path.rfind(root, 0) != 0 || path.find('?') != std::string::npos) continue;
      if (!path.empty() && path.back() != '/') path += '/';
      const int depth = Depth(root, path);
      if (depth > 3) continue;
      if (depth == 3) {
        const std::string parent = path.substr(0, path.rfind('/', path.size() - 2) + 1);
        if (members_[parent].size() >= 3 && !members_[parent].count(path)) continue;
        members_[parent].insert(path);
      }
      into.insert(path);
    }
  }
  // Segments behind the root: 1 a device, 2 its sub-route, 3 a member.
  static int Depth(const std::string& root, const std::string& path) {
    int n = 0;
    for (size_t i = root.size(); i < path.size(); ++i)
      if (path[i] == '/') ++n;
    return n;
  }

  // Every path of the tree reachable from `root` and `extra`, each asked in
  // every form; the whole recording compared with tests/golden/<name>.
  // A slow tree is recorded in `parts` files (<name>-<part>), each by a test
  // of its own that records every parts-th path (found by the crawl when the
  // recording is made, read from the recording when it is compared).
  void Tree(const std::string& name, const std::string& root, const std::vector<std::string>& extra, int part = 0,
            int parts = 1, size_t maxPaths = 300) {
    const fs::path file = kGolden / (name + (parts > 1 ? "-" + std::to_string(part + 1) : std::string()) + ".golden");
    const char* u = getenv("VELTRANE_GOLDEN_UPDATE");
    const bool update = u && std::string(u) == "1";
    std::vector<std::string> paths;
    std::map<std::string, Answer> gets;
    if (parts > 1 && !update) {
      // A tree in parts asks the paths of its recording (the links of their
      // answers are compared with it as well).
      std::istringstream in(Slurp(file));
      for (std::string l; std::getline(in, l);)
        if (l.rfind("=== GET ", 0) == 0 && l.find(' ', 8) == std::string::npos) paths.push_back(l.substr(8));
      ASSERT_FALSE(paths.empty()) << "no recording in " << file;
    } else {
      // Find the tree: a GET of each path, in order, until nothing new.
      std::set<std::string> seen{root};
      std::vector<std::string> queue{root};
      for (const auto& e : extra)
        if (seen.insert(e).second) queue.push_back(e);
      for (size_t i = 0; i < queue.size() && i < maxPaths; ++i) {
        Answer a = Ask("GET", queue[i]);
        std::set<std::string> found;
        if (a.status == 200) Links(a.body, root, found);
        for (const auto& p : found)
          if (seen.insert(p).second) queue.push_back(p);
        gets.emplace(queue[i], std::move(a));
      }
      ASSERT_LT(queue.size(), maxPaths) << "the tree has grown past the recording's limit";
      std::vector<std::string> all(queue.begin(), queue.end());
      std::sort(all.begin(), all.end());
      for (size_t i = 0; i < all.size(); ++i)
        if (static_cast<int>(i % parts) == part) paths.push_back(all[i]);
    }
    // A tree in parts is asked as in a comparison: its paths in order.
    if (parts > 1) {
      gets.clear();
      for (const auto& p : paths) gets.emplace(p, Ask("GET", p));
    }
    for (const auto& [p, a] : gets) {
      std::string b = a.body;
      if (MaskValues(b) || a.raw.find("\r\nContent-Type: application/x-gzip") != std::string::npos) moving_.insert(p);
    }

    std::string out;
    for (const auto& p : paths) {
      const Answer& get = gets.at(p);
      const bool moving = moving_.count(p) > 0;
      out += Record(p, "GET " + p, get);
      // A member is its element kind's own answer: read forms only.
      if (Depth(root, p) >= 3) {
        out += Record(p, "HEAD " + p, Ask("HEAD", p));
        continue;
      }
      // A document that holds a reading of the clock may have moved on
      // since its tag was taken: its conditional requests are left out.
      if (!get.etag.empty() && !moving)
        out += Record(p, "GET " + p + " If-None-Match", Ask("GET", p, "If-None-Match: " + get.etag + "\r\n"));
      out += Record(p, "HEAD " + p, Ask("HEAD", p));
      out += Record(p, "OPTIONS " + p, Ask("OPTIONS", p));
      for (const char* form : {"Info", "Schema", "Other"})
        out += Record(p, std::string("OPTIONS ") + p + " Documentation: " + form,
                      Ask("OPTIONS", p, std::string("Documentation: ") + form + "\r\n"));
      out += Record(p, "OPTIONS " + p + " unsigned", Ask("OPTIONS", p, {}, std::nullopt, false));
    }
    // The changes last: a PUT that changes something changes what follows.
    for (const auto& p : paths) {
      if (Depth(root, p) >= 3) continue;
      out += Record(p, "PUT " + p, Ask("PUT", p, {}, "{}"));
      if (moving_.count(p)) continue;
      const Answer get = Ask("GET", p);
      if (!get.etag.empty())
        out += Record(p, "PUT " + p + " If-Match", Ask("PUT", p, "If-Match: " + get.etag + "\r\n", "{}"));
    }
    if (part == 0) out += Record(root, "GET " + root + " unsigned", Ask("GET", root, {}, std::nullopt, false));
    EXPECT_THAT(testing::SecretValues(out), ::testing::IsEmpty()) << name << ": an answer shows an account secret";
    ReaderFindsNoSecret(root, paths);

    if (update) {
      fs::create_directories(kGolden);
      std::ofstream(file, std::ios::binary) << out;
      return;
    }
    const std::string want = Slurp(file);
    if (want == out) return;
    // Show the first answer that differs; the whole run is kept beside the
    // build for a diff.
    const fs::path got = fs::current_path() / (file.filename().string() + ".got");
    std::ofstream(got, std::ios::binary) << out;
    size_t at = 0;
    while (at < want.size() && at < out.size() && want[at] == out[at]) ++at;
    const size_t from = want.rfind("\n=== ", at);
    const size_t start = from == std::string::npos ? 0 : from + 1;
    ADD_FAILURE() << file.filename().string() << ": the answers differ from the recording (whole run in " << got.string()
                  << ")\nrecorded:\n"
                  << want.substr(start, at - start + 400) << "\n\nnow:\n"
                  << out.substr(start, at - start + 400);
  }

  // A ReadOnly account reads the tree's documents (the devices and their
  // sub-routes of `paths`), each device's Full form and accounts in other
  // letter cases, and the system routes, as data and as documentation: no
  // answer may show a secret of any account. With embedsAccounts_ a Full
  // answer must show the accounts, so that the check is not empty.
  void ReaderFindsNoSecret(const std::string& root, const std::vector<std::string>& paths) {
    std::vector<std::string> devices = readerDevices_;
    if (devices.empty())
      for (const auto& p : paths)
        if (Depth(root, p) == 1 && p.find('?') == std::string::npos && Ask("GET", p).status == 200) devices.push_back(p);
    ASSERT_FALSE(devices.empty()) << "no device under " << root;
    const Answer made = Ask("POST", accountsRoute_.empty() ? devices.front() + "Accounts/" : accountsRoute_, {},
                            std::string(R"({"UserID":"reader","Role":{"ID":1},)") +
                                R"("BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})");
    ASSERT_EQ(made.status, 201) << made.raw;
    std::set<std::string> asked;
    for (const auto& p : paths)
      if (Depth(root, p) <= 2) asked.insert(p);
    for (const auto& d : devices)
      for (const char* sub : {"Full/", "FULL/", "full/", "Accounts/", "accounts/", "Accounts/admin/", "Telemetry/"})
        asked.insert(d + sub);
    for (const char* p : {"/Query/", "/Query/DataAndSchema/", "/query/dataandschema/", "/System/Query/", "/Devices/"})
      asked.insert(p);
    bool accountsShown = false;
    for (const auto& p : asked) {
      for (const char* form : {"", "Schema", "Info"}) {
        const std::string doc = *form ? std::string("Documentation: ") + form + "\r\n" : std::string();
        const Answer a = Ask(*form ? "OPTIONS" : "GET", p, kReaderAuth + doc, std::nullopt, false);
        EXPECT_THAT(testing::SecretValues(a.body), ::testing::IsEmpty()) << (*form ? "OPTIONS " : "GET ") << p << " "
                                                                        << form;
        if (!*form && a.status == 200 && p.ends_with("Full/") && a.body.find(R"("UserID":"admin")") != std::string::npos)
          accountsShown = true;
      }
    }
    EXPECT_EQ(accountsShown, embedsAccounts_) << "the Full form of " << root;
  }

  bool embedsAccounts_ = true;
  std::string accountsRoute_;  // where the reader is made, when not below the tree's first device
  std::vector<std::string> readerDevices_;  // the devices, when a part of the tree's paths may not name them
  testing::ServiceInstall install_;
  testing::HostFiles host_;
  std::unique_ptr<testing::ServiceRun> run_;
  std::unique_ptr<testing::PeerProcess> manager_;
  std::set<std::string> moving_;
  std::map<std::string, std::set<std::string>> members_;  // sub-collection -> the members recorded  // paths whose documents hold clock readings
  int http_ = 0;
  int hostNet_ = -1;
};

TEST_F(GoldenTrees, ComputeNode) {
  testing::FakeTools tools;
  ComputeTools(tools, "0123456789abcdef0123456789abcdef", false);
  Start({"-device", "compute"});
  const std::string dev = "/Compute/Devices/0123456789abcdef0123456789abcdef/";
  Tree("compute", "/Compute/Devices/",
       {dev, dev + "FULL/", "/Compute/Devices", "/compute/devices/", dev + "adapters/", dev + "PORTS/",
        dev + "nosuch/", "/Compute/Devices/other/", dev + "Jobs/", dev + "Performance/", dev + "Media/x/",
        dev + "Ports/nosuch/", dev + "Location", dev + "operatingsystem/"});
}

TEST_F(GoldenTrees, AccessServer) {
  testing::FakeTools tools;
  ComputeTools(tools, "", false);
  // The orchestration tools are missing, whatever the host has: the answer
  // is the same before and after the service's check of them.
  for (const char* t : {"ansible", "ansible-doc", "python3", "nslookup"}) tools.Add(t, "exit 1");
  Start({"-device", "tirn"});
  const std::string dev = "/Compute/Devices/node-7/";
  Tree("tirn", "/Compute/Devices/",
       {dev, dev + "Full/", "/Compute/Devices/other/", dev + "adapters/", dev + "nosuch/", dev + "jobs/"});
}

TEST_F(GoldenTrees, Memory) {
  testing::FakeTools tools;
  HostTools(tools);
  tools.Add("hostname", "echo mem-3");
  host_.Set("/etc/machine-id", "feedfacefeedfacefeedfacefeedface\n");
  tools.Add("cat", "case \"$1\" in /proc/uptime) echo '86400.25 10.00';; *) exec /bin/cat \"$@\";; esac");
  for (const char* t :
       {"dmidecode", "lsblk", "ls", "nvme", "sg_inq", "sg_scan", "sg_map", "sg_readcap", "lscpu", "mpstat"})
    tools.Add(t, "");
  Start({"-device", "memory"});
  Answer all = Ask("GET", "/Memory/Devices/");
  ASSERT_EQ(all.status, 200) << all.raw;
  std::set<std::string> devs;
  Links(all.body, "/Memory/Devices/", devs);
  std::vector<std::string> extra{"/Memory/Devices", "/memory/devices/", "/Memory/Devices/other/"};
  for (const auto& d : devs)
    if (d != "/Memory/Devices/")
      for (const char* sub : {"", "Full/", "nosuch/", "fans/"}) extra.push_back(d + sub);
  Tree("memory", "/Memory/Devices/", extra);
}

// The storage tree reads its enclosure afresh for every request: recorded
// in four parts that run side by side.
class GoldenStorage : public GoldenTrees, public ::testing::WithParamInterface<int> {};

TEST_P(GoldenStorage, Enclosure) {
  // The enclosure's document links its accounts' route alone; the reader is
  // made on the host's own tree.
  embedsAccounts_ = false;
  accountsRoute_ = "/Compute/Devices/0123456789abcdef0123456789abcdef/Accounts/";
  testing::InventoryHost host(std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/storage/enc102");
  ComputeTools(host.tools, "0123456789abcdef0123456789abcdef", true);
  Start({"-device", "compute"});
  const std::string dev = "/Storage/Devices/5000c500abcdef00/";
  readerDevices_ = {dev};
  Tree("storage", "/Storage/Devices/",
       {dev, dev + "Full/", dev + "?SlotNumber=1", dev + "?SlotNumber=2", "/Storage/Devices", "/storage/devices/",
        dev + "fans/", dev + "SENSORS/", dev + "nosuch/", "/Storage/Devices/other/"},
       GetParam(), 4);
}
INSTANTIATE_TEST_SUITE_P(Parts, GoldenStorage, ::testing::Values(0, 1, 2, 3));

TEST_F(GoldenTrees, Chassis) {
  if (geteuid() != 0 || testing::RunProgram({"/usr/bin/unshare", "-m", "true"}).exitCode != 0)
    GTEST_SKIP() << "needs a mount namespace";
  const fs::path fixtures = fs::path(VELTRANE_SOURCE_DIR) / "tests/fixtures/chassis";
  testing::TempDir state, usrbin;
  for (const char* page : {"page00.bin", "page01.bin", "page02.bin", "page07.bin"})
    fs::copy_file(fixtures / page, state / page);
  fs::create_directory(usrbin / "bin");
  Script(usrbin / "bin/get_device_id", "echo 'abc 1'");
  Script(usrbin / "bin/prepare_logs",
         "printf 'bundle bytes' > '" + state / "bmc_logs.tar" + "'\necho '" + state / "bmc_logs.tar" + "'");
  testing::FakeTools tools;
  HostTools(tools);
  tools.Add("hostname", "echo blade-1");
  tools.Add("pop", "");
  tools.Add("remote_debug", "");
  for (const char* t : {"lsblk", "ls", "nvme", "sg_inq", "sg_scan", "sg_map", "sg_readcap", "ip", "ifconfig"})
    tools.Add(t, "");
  manager_ = std::make_unique<testing::PeerProcess>(std::vector<std::string>{
      std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/fake_enclosure_manager.py", install_ / "localhost:44441",
      state.path().string()});
  ASSERT_NE(manager_->port(), 0);
  const std::string mounts = "mount -t tmpfs none /opt && mkdir /opt/tmq && mount -t overlay overlay -o lowerdir=" +
                             usrbin / "bin" + ":/usr/bin /usr/bin && exec \"$0\" \"$@\"";
  Start({"-device", "saranth_bmc_blade"}, {"unshare", "-m", "sh", "-c", mounts});
  const std::string dev = "/Chassis/Devices/abc_1/";
  Tree("chassis", "/Chassis/Devices/",
       {dev, dev + "Full/", dev + "Full/Fans/", "/Chassis/Devices", "/chassis/devices/", "/Chassis/Devices/xyz/Fans/",
        dev + "Nope/", dev + "connectors/", dev + "bist/", dev + "Physical/", dev + "Support/"});
}

// The switch has no recording: its tree is read by the reader alone.
TEST_F(GoldenTrees, SwitchShowsNoAccountSecret) {
  testing::FakeTools tools;
  HostTools(tools);
  tools.Add("redis-dump", "echo '{}'");
  tools.Add("show", "echo 'SONiC Software Version: SONiC.202311.42-test'");
  tools.Add("portstat", "echo '{}'");
  tools.Add("sensors", "echo '{}'");
  tools.Add("hostname", "echo sw-1");
  host_.Set("/etc/machine-id", "5e1f00dd5e1f00dd5e1f00dd5e1f00dd\n");
  tools.Add("cat", "case \"$1\" in /proc/uptime) echo '86400.37 12.00';; *) exec /bin/cat \"$@\";; esac");
  for (const char* t :
       {"dmidecode", "lsblk", "ls", "nvme", "sg_inq", "sg_scan", "sg_map", "sg_readcap", "lscpu", "mpstat", "nmcli"})
    tools.Add(t, "");
  Start({"-device", "network"}, {"unshare", "-m", "-u", "sh", "-c", "mount -t sysfs sysfs /sys && exec \"$0\" \"$@\""});
  const std::string root = "/Network/Devices/";
  std::vector<std::string> paths{root};
  std::set<std::string> seen{root};
  for (size_t i = 0; i < paths.size() && i < 100; ++i) {
    const Answer a = Ask("GET", paths[i]);
    std::set<std::string> found;
    if (a.status == 200) Links(a.body, root, found);
    for (const auto& p : found)
      if (Depth(root, p) <= 2 && seen.insert(p).second) paths.push_back(p);
  }
  ReaderFindsNoSecret(root, paths);
}

}  // namespace
}  // namespace veltrane
