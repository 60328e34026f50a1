#include "libs/osx/hostfacts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "libs/logx/log.h"
#include "support/faketools.h"
#include "support/tempdir.h"

namespace veltrane::osx {
namespace hostfacts_test {
namespace {

using testing::ReadFile;

// The facts these tests read, one set for the whole file as the service
// keeps one for its run.
HostFacts& Facts() {
  // Built at the first call; the language guards the initialization of a local static even if
  // several threads get here together.
  static HostFacts facts;
  return facts;
}

// Sizes in bytes. The tests expect the first number of the Mem: line as RAMBytes and the third,
// under "free", as RemainingRAMBytes; the larger "available" figure is not the one wanted.
constexpr const char* kFree =
    "               total        used        free      shared  buff/cache   available\n"
    "Mem:     25274527744  5871968256 17800777728    12419072  1919250432 19402559488\n"
    "Swap:              0           0           0";

// PRETTY_NAME ends in NAME, and VERSION_ID and VERSION_CODENAME begin like VERSION, so a loose
// match would pick up the wrong line.
constexpr const char* kOsRelease =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
    "NAME=\"Debian GNU/Linux\"\n"
    "VERSION_ID=\"12\"\n"
    "VERSION=\"12 (bookworm)\"\n"
    "VERSION_CODENAME=bookworm\n";

// A stand-in that prints `out` and exits with `rc`.
void Prints(testing::FakeTools& tools, const std::string& name, const std::string& out, int rc = 0) {
  // Quoting keeps quotes, blanks and newlines in `out` literal inside the generated script; printf
  // adds the final newline.
  tools.Add(name, "printf '%s\\n' " + logx::ShellQuote(out), rc);
}

// A host made of stand-in tools; `cat` reads the host's files from a
// directory of the test instead of /.
class HostFactsTest : public ::testing::Test {
 public:
  // Builds a host on which every fact can be read. The table tests call this again for each row,
  // which puts back the tools and files the row before it broke.
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the runner drops sudo only for root";
    Prints(tools_, "dmidecode", "dmidecode 3.4");
    Prints(tools_, "lscpu", "lscpu from util-linux 2.38.1");
    Prints(tools_, "mpstat", "sysstat version 12.6.1");
    Prints(tools_, "arch", "x86_64");
    Prints(tools_, "free", kFree);
    Prints(tools_, "hostname", "lab.example.test");
    // Options other than -s and -r exit 1, so a fact asked for with another option would show up
    // as a failure.
    tools_.Add("uname", R"(case "$1" in -s) echo Linux;; -r) echo 6.1.0-18-amd64;; *) exit 1;; esac)");
    tools_.Add("cat", "f='" + root_.path().string() + R"('"$1"
if [ -f "$f" ]; then exec /bin/cat "$f"; fi
echo "cat: $1: No such file or directory" >&2
exit 1)");
    File("/sys/class/dmi/id/product_name", "PowerEdge R750\n");
    File("/sys/class/dmi/id/sys_vendor", "Dell Inc.\n");
    // The blanks on both sides have to be stripped: the fact is expected as 7XK2J93.
    File("/sys/class/dmi/id/product_serial", "  7XK2J93  \n");
    File("/sys/class/dmi/id/chassis_type", "23\n");
    File("/sys/class/dmi/id/bios_vendor", "Dell Inc.\n");
    File("/sys/class/dmi/id/bios_version", "1.10.2\n");
    File("/sys/class/dmi/id/bios_date", "03/04/2023\n");
    File("/etc/machine-id", "4f1a2b3c4d5e6f708192a3b4c5d6e7f8\n");
    File("/etc/os-release", kOsRelease);
    // Warnings of an earlier row must neither satisfy nor spoil the checks of the next, so the log
    // starts empty.
    std::filesystem::remove(dir_ / "log");
    logx::SetLogging(dir_ / "log", "debug", 1 << 30);
  }
  // Takes the logger off the file before dir_ is destroyed.
  void TearDown() override { logx::SetLogging("", "error", 1 << 30); }

  // The leading slash is cut off because joining a path with an absolute one drops the left side:
  // without substr(1) this would write to the machine's own /etc and /sys instead of root_.
  void File(const std::string& path, const std::string& content) {
    auto p = root_.path() / path.substr(1);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << content;
  }
  // Here the same cut keeps the machine's own file from being deleted.
  void Remove(const std::string& path) { std::filesystem::remove(root_.path() / path.substr(1)); }
  std::string Log() const { return ReadFile(dir_ / "log"); }

  testing::FakeTools tools_;
  testing::TempDir root_;
  testing::TempDir dir_;
  logx::ExecSource runner_;
};

TEST_F(HostFactsTest, ReadsEveryFact) {
  // All three fields get an old value, so the empty OSDescription checked below shows that the
  // read replaced it.
  Facts().SetOSFacts({"stale", "stale", "stale"});
  Facts().ReadAll(runner_);
  EXPECT_TRUE(Facts().dmidecodeAvailable);
  EXPECT_TRUE(Facts().lscpuAvailable);
  EXPECT_TRUE(Facts().mpstatAvailable);
  EXPECT_EQ(Facts().Architecture, "x86_64");
  EXPECT_EQ(Facts().Model, "PowerEdge R750");
  EXPECT_EQ(Facts().Manufacturer, "Dell Inc.");
  EXPECT_EQ(Facts().RAMBytes.Value, 25274527744);
  EXPECT_TRUE(Facts().RAMBytes.Valid);
  EXPECT_EQ(Facts().SerialNumber, "7XK2J93");
  EXPECT_EQ(Facts().ChassisPackageType, "Rack Mount Chassis");
  EXPECT_EQ(Facts().OSArchitecture, "x86_64");
  EXPECT_EQ(Facts().OSDomain, "lab.example.test");
  EXPECT_EQ(Facts().OSMachineID, "4f1a2b3c4d5e6f708192a3b4c5d6e7f8");
  // The machine id serves as the operating system's serial number too, and each of the two facts
  // runs its own cat.
  EXPECT_EQ(Facts().OSSerialNumber, Facts().OSMachineID);
  OSFacts os = Facts().GetOSFacts();
  EXPECT_EQ(os.OSName, "Linux");
  EXPECT_EQ(os.OSVersion, "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64");
  EXPECT_EQ(os.OSDescription, "");
  EXPECT_EQ(Facts().OSType, "Linux");
  EXPECT_EQ(Facts().RemainingRAMBytes.Value, 17800777728);
  EXPECT_TRUE(Facts().RemainingRAMBytes.Valid);
  EXPECT_EQ(Facts().BiosManufacturer, "Dell Inc.");
  EXPECT_EQ(Facts().BiosVersion, "1.10.2");
  EXPECT_EQ(Facts().BiosReleaseDate, "03/04/2023");
  // A complete host logs no warning, so the warnings in the fault table can be put down to their
  // faults.
  EXPECT_EQ(Log().find("WARNING"), std::string::npos) << Log();

  // One command per fact (they run side by side, so in no fixed order); the
  // machine-id file is read twice.
  std::vector<std::string> calls = tools_.Calls();
  for (const char* call : {"dmidecode --version", "lscpu --version", "mpstat -V", "cat /etc/os-release",
                           "uname -r", "uname -s", "hostname -d"})
    EXPECT_EQ(std::count(calls.begin(), calls.end(), call), 1) << call;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cat /etc/machine-id"), 2);
  // Once for Architecture and once for OSArchitecture. A call without arguments is recorded with
  // the blank after the name.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "arch "), 2);
}

// One fault of the host each: the fact keeps its empty value, the warning
// names the failure, and the facts after it are still read.
TEST_F(HostFactsTest, FailuresLeaveTheirFactEmpty) {
  struct Case {
    const char* name;
    // Receives the test object because the lambdas in the table capture nothing and need its
    // tools_ and files.
    std::function<void(HostFactsTest&)> fault;
    std::function<void()> check;
    const char* warning;  // "" = none expected
  };
  const Case cases[] = {
      {"free prints no number", [](HostFactsTest& t) { Prints(t.tools_, "free", "Mem:  lots  some  few"); },
       [] {
         // Valid is checked next to the value, since 0 alone does not tell a failed reading from a
         // measured one.
         EXPECT_EQ(Facts().RAMBytes.Value, 0);
         EXPECT_FALSE(Facts().RAMBytes.Valid);
         EXPECT_FALSE(Facts().RemainingRAMBytes.Valid);
       },
       "RAMBytes could not convert RAM size to integer:parsing \"lots\": invalid syntax"},
      // The pipeline's status is awk's: a failing free shows as no number.
      {"free fails", [](HostFactsTest& t) { t.tools_.Add("free", "exit 3"); },
       [] { EXPECT_FALSE(Facts().RAMBytes.Valid); },
       "RemainingRAMBytes could not convert RAM size to integer:parsing \"\": invalid syntax"},
      {"chassis type outside the table", [](HostFactsTest& t) { t.File("/sys/class/dmi/id/chassis_type", "999\n"); },
       [] { EXPECT_EQ(Facts().ChassisPackageType, ""); }, ""},
      {"chassis type not a number", [](HostFactsTest& t) { t.File("/sys/class/dmi/id/chassis_type", "rack\n"); },
       [] { EXPECT_EQ(Facts().ChassisPackageType, ""); }, ""},
      {"no DMI", [](HostFactsTest& t) { t.Remove("/sys/class/dmi/id/product_name"); },
       [] {
         // One missing DMI file costs one fact: the manufacturer comes from its neighbour in the
         // same directory.
         EXPECT_EQ(Facts().Model, "");
         EXPECT_EQ(Facts().Manufacturer, "Dell Inc.");
       },
       "Model returned an error:exit status 1"},
      {"no BIOS version file", [](HostFactsTest& t) { t.Remove("/sys/class/dmi/id/bios_version"); },
       [] {
         EXPECT_EQ(Facts().BiosVersion, "");
         EXPECT_EQ(Facts().BiosReleaseDate, "03/04/2023");
       },
       "biosVersion returned an error:exit status 1"},
      {"no machine id", [](HostFactsTest& t) { t.Remove("/etc/machine-id"); },
       [] {
         // Two facts depend on this one file and both come out empty; the warning looked for is
         // the second one's.
         EXPECT_EQ(Facts().OSMachineID, "");
         EXPECT_EQ(Facts().OSSerialNumber, "");
       },
       "osSerialNumber returned an error:exit status 1"},
      {"no dmidecode", [](HostFactsTest& t) { t.tools_.Add("dmidecode", "", 127); },
       [] {
         EXPECT_FALSE(Facts().dmidecodeAvailable);
         EXPECT_TRUE(Facts().lscpuAvailable);
       },
       "dmidecode not available, error:exit status 127"},
      {"no mpstat", [](HostFactsTest& t) { t.tools_.Add("mpstat", "", 127); },
       [] { EXPECT_FALSE(Facts().mpstatAvailable); }, "mpstat not available, error:exit status 127"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs SetUp once per test, not per row. Without this call the faults would pile
    // up, and the last row would run on a host with all the earlier ones.
    SetUp();
    c.fault(*this);
    // Facts() still holds the values of the row before. After "free fails" the chassis is Rack
    // Mount Chassis, so the empty text expected for type 999 shows that a failed lookup also
    // clears the old value.
    Facts().ReadAll(runner_);
    c.check();
    EXPECT_EQ(Facts().OSType, "Linux");  // the facts after the fault are read
    EXPECT_EQ(Facts().BiosManufacturer, "Dell Inc.");
    if (*c.warning) {
      EXPECT_NE(Log().find(c.warning), std::string::npos) << Log();
    }
  }
}

// The version text is made of NAME, VERSION and the kernel release. A missing VERSION or a missing
// file empties the whole text and logs a warning, though uname works; a failing uname -r just
// leaves its own part out. Quotes are taken off the ends of a value alone, so "A "B" C" becomes A
// "B" C.
TEST_F(HostFactsTest, OSVersionForms) {
  struct Case {
    const char* name;
    std::string osRelease;  // "" = no file
    int kernelStatus;
    std::string version;
    bool warning;
  };
  const Case cases[] = {
      {"complete", kOsRelease, 0, "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64", false},
      // The kernel release is not reported by itself: the text ends in the blank.
      {"kernel release fails", kOsRelease, 1, "Debian GNU/Linux 12 (bookworm) ", false},
      {"rolling release without VERSION", "NAME=\"Arch Linux\"\nBUILD_ID=rolling\n", 0, "", true},
      {"quotes inside the value", "NAME=\"A \"B\" C\"\nVERSION=\"1\"\n", 0, "A \"B\" C 1 6.1.0-18-amd64", false},
      {"no os-release", "", 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // SetUp has just written a complete os-release, so the row without one has to delete it.
    if (c.osRelease.empty())
      Remove("/etc/os-release");
    else
      File("/etc/os-release", c.osRelease);
    if (c.kernelStatus != 0)
      tools_.Add("uname", "case \"$1\" in -s) echo Linux;; *) exit " + std::to_string(c.kernelStatus) + ";; esac");
    Facts().ReadAll(runner_);
    EXPECT_EQ(Facts().GetOSFacts().OSVersion, c.version);
    // Compared both ways: a missing warning fails the row, and so does an unexpected one.
    EXPECT_EQ(Log().find("osVersion returned an error:") != std::string::npos, c.warning) << Log();
  }
}

// Start-up goes on with the identity read; the other facts arrive
// meanwhile, and every reader that waits sees them whole.
TEST_F(HostFactsTest, StartInitLeavesTheRestToTheBackground) {
  // The DMI reads wait (5 s at most) for a file the test creates once
  // StartInit returned.
  const std::string gate = (root_.path() / "go").string();
  // Only paths under /sys wait at the gate, in 500 sleeps of 0.01 s at most; files in /etc are
  // read at once, so the identity can be complete while the DMI facts are held back. The limit
  // also ends a StartInit that waits for the DMI reads: it would return with Model already
  // replaced and fail the next check instead of hanging.
  tools_.Add("cat", "f='" + root_.path().string() + R"('"$1"
case "$1" in /sys/*) i=0; while [ ! -e ')" + gate + R"(' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done;; esac
if [ -f "$f" ]; then exec /bin/cat "$f"; fi
exit 1)");
  Facts().Model = "stale";
  Facts().StartInit(runner_);
  // The gate is still closed, so the read of product_name cannot have finished and the planted
  // value must still stand.
  EXPECT_EQ(Facts().Model, "stale");
  EXPECT_EQ(Facts().OSMachineID, "4f1a2b3c4d5e6f708192a3b4c5d6e7f8");
  EXPECT_EQ(Facts().GetOSFacts().OSVersion, "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64");
  EXPECT_EQ(Facts().OSType, "Linux");
  File("/go", "");

  // One slot per thread, so the two never write to the same string; the joins make both visible
  // here.
  std::string seen[2];
  std::thread readers[2];
  for (int i = 0; i < 2; ++i)
    readers[i] = std::thread([&seen, i] {
      // Two threads wait at once, so Wait has to release more than one caller. The facts are read
      // after it returns, not before.
      Facts().Wait();
      seen[i] = Facts().Model + "|" + Facts().BiosVersion + "|" + Facts().ChassisPackageType + "|" + Facts().OSSerialNumber;
    });
  for (auto& t : readers) t.join();
  const std::string want = "PowerEdge R750|1.10.2|Rack Mount Chassis|4f1a2b3c4d5e6f708192a3b4c5d6e7f8";
  EXPECT_EQ(seen[0], want);
  EXPECT_EQ(seen[1], want);
  EXPECT_TRUE(Facts().dmidecodeAvailable);
}

TEST_F(HostFactsTest, Uptime) {
  // Two numbers in the form of /proc/uptime; the first is expected back as text, decimals
  // included.
  tools_.Add("cat", R"(echo "350735.47 234388.90")");
  EXPECT_EQ(GetUptime(runner_), "350735.47");
  tools_.Add("cat", "exit 1");
  EXPECT_EQ(GetUptime(runner_), "");
  EXPECT_NE(Log().find("GetUptime returned an error:exit status 1"), std::string::npos);
}

// The switch probe replaces the three operating-system facts while
// requests read them: a reader sees either the old or the new set whole.
TEST(OSFactsTest, ReadersSeeWholeSets) {
  // Linux belongs with v1 and SONiC with v2. Without this first set the reader could meet Linux
  // with the version text an earlier test left and count it as torn.
  Facts().SetOSFacts({"Linux", "v1", ""});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      OSFacts f = Facts().GetOSFacts();
      // Both halves must match or both must not; a mix such as Linux with v2 makes the two
      // comparisons differ.
      if ((f.OSName == "Linux") != (f.OSVersion == "v1")) ++torn;
    }
  });
  // Many swaps give the reader many chances to land in the middle of one. The last i is 19999,
  // which is odd, so the Linux set remains.
  for (int i = 0; i < 20000; ++i) Facts().SetOSFacts(i % 2 ? OSFacts{"Linux", "v1", ""} : OSFacts{"SONiC", "v2", "d"});
  // Has to come before the join, since the reader loops until it sees this.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

// The real tools of the machine the tests run on.
TEST(HostFactsRealHost, ReadsThisMachine) {
  testing::TempDir dir;
  logx::SetLogging(dir / "log", "warning", 1 << 30);
  logx::ExecSource runner;
  Facts().ReadAll(runner);
  logx::SetLogging("", "error", 1 << 30);

  EXPECT_EQ(Facts().GetOSFacts().OSName, "Linux");
  EXPECT_EQ(Facts().OSType, "Linux");
  EXPECT_FALSE(Facts().Architecture.empty());
  EXPECT_EQ(Facts().OSArchitecture, Facts().Architecture);
  // The exact text depends on the machine, so it is checked on Debian 12 alone. The newline in
  // front of NAME keeps PRETTY_NAME from matching.
  const std::string osRelease = ReadFile("/etc/os-release");
  if (osRelease.find("\nVERSION=\"12 (bookworm)\"") != std::string::npos &&
      osRelease.find("\nNAME=\"Debian GNU/Linux\"") != std::string::npos) {
    // Searching backwards from position 0 tests for a prefix; the kernel release after it varies.
    EXPECT_EQ(Facts().GetOSFacts().OSVersion.rfind("Debian GNU/Linux 12 (bookworm) ", 0), 0u) << Facts().GetOSFacts().OSVersion;
  }
  if (std::filesystem::exists("/usr/bin/free")) {
    EXPECT_TRUE(Facts().RAMBytes.Valid);
    EXPECT_GT(Facts().RAMBytes.Value, 0);
    EXPECT_TRUE(Facts().RemainingRAMBytes.Valid);
    EXPECT_LE(Facts().RemainingRAMBytes.Value, Facts().RAMBytes.Value);
  }
  // The fact comes without the file's trailing newline, so the text it is compared with is trimmed
  // too.
  std::string id = ReadFile("/etc/machine-id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  EXPECT_EQ(Facts().OSMachineID, id);
  EXPECT_FALSE(GetUptime(runner).empty());
}

// Read by the service itself, the facts are those the tools print, and no
// tool runs for them (the stand-ins would fail).
TEST(HostFactsRealHost, FilesReadDirectlyAsTheToolsPrintThem) {
  testing::TempDir dir;
  logx::SetLogging(dir / "log", "warning", 1 << 30);
  logx::ExecSource runner;
  Facts().ReadAll(runner);
  // One string covers many facts in a single comparison. RemainingRAMBytes is left out, because
  // free memory changes between the two reads; its validity is checked at the end instead.
  const std::string byTools = Facts().OSMachineID + "|" + Facts().GetOSFacts().OSName + "|" + Facts().GetOSFacts().OSVersion + "|" +
                              Facts().Model + "|" + Facts().Manufacturer + "|" + Facts().SerialNumber + "|" + Facts().ChassisPackageType + "|" +
                              Facts().Architecture + "|" + Facts().OSArchitecture + "|" + Facts().OSSerialNumber + "|" + Facts().BiosManufacturer +
                              "|" + Facts().BiosVersion + "|" + Facts().BiosReleaseDate + "|" + std::to_string(Facts().RAMBytes.Value);
  {
    testing::FakeTools tools;
    for (const char* tool : {"cat", "uname", "arch", "free"}) tools.Add(tool, "", 1);
    ReadHostFilesDirectly(true);
    Facts().Model = "stale";
    Facts().StartInit(runner);
    // The facts a summary shows are in place when StartInit returns.
    EXPECT_NE(Facts().Model, "stale");
    Facts().WaitShown();
    Facts().Wait();
    // Comes after Wait so that the background reads are done before the mode changes. The setting
    // belongs neither to Facts() nor to the runner, so it has to be turned off again here.
    ReadHostFilesDirectly(false);
    for (const auto& call : tools.Calls()) ADD_FAILURE() << "a tool ran: " << call;
  }
  logx::SetLogging("", "error", 1 << 30);
  const std::string direct = Facts().OSMachineID + "|" + Facts().GetOSFacts().OSName + "|" + Facts().GetOSFacts().OSVersion + "|" + Facts().Model +
                             "|" + Facts().Manufacturer + "|" + Facts().SerialNumber + "|" + Facts().ChassisPackageType + "|" + Facts().Architecture +
                             "|" + Facts().OSArchitecture + "|" + Facts().OSSerialNumber + "|" + Facts().BiosManufacturer + "|" + Facts().BiosVersion +
                             "|" + Facts().BiosReleaseDate + "|" + std::to_string(Facts().RAMBytes.Value);
  EXPECT_EQ(direct, byTools);
  EXPECT_TRUE(Facts().RemainingRAMBytes.Valid);
}

}  // namespace
}  // namespace hostfacts_test
}  // namespace veltrane::osx
