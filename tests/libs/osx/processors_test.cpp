/*
 * Checks the processor inventory built from dmidecode, lscpu and mpstat, with fakes that print
 * fixture text. Availability flags in HostFacts decide which tools may run, and the fixture sets
 * them by hand. CPUs has two ways to the same result: normally it reads the dmidecode table once
 * and takes the fields from it, but when an exec log is being recorded it runs a command for each
 * field. One test turns both results into text and requires them to be equal, so a change to one
 * way must be matched in the other.
 */
#include "libs/osx/processors.h"

#include <fstream>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "libs/osx/hostfacts.h"
#include "support/faketools.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::osx {
namespace {

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/osx";

class Processors : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order must match the std::tie in TearDown. The three are plain bools, so a swap would
    // compile and restore the wrong flags.
    saved_ = {host_.dmidecodeAvailable, host_.lscpuAvailable, host_.mpstatAvailable};
    // The fake ignores its arguments, so the single table read and the field commands see the same
    // text.
    tools_.Add("dmidecode", "cat '" + kFixtures + "/dmidecode-t4.txt'");
    tools_.Add("lscpu", "cat '" + kFixtures + "/lscpu.txt'");
    // Node 0 is 97.125 % idle; node 1 prints no number.
    tools_.Add("mpstat", R"(
echo 'Linux 6.1.0 (host)   01/06/2025  _x86_64_  (64 CPU)'
echo
echo '10:00:00 AM NODE    %usr   %nice    %sys %iowait    %irq   %soft  %steal  %guest  %gnice   %idle'
if [ "$2" = 0 ]; then idle=97.125; else idle=-; fi
echo "10:00:00 AM    $2    2.10    0.00    0.70    0.05    0.00    0.02    0.00    0.00    0.00   $idle")");
  }
  void TearDown() override { std::tie(host_.dmidecodeAvailable, host_.lscpuAvailable, host_.mpstatAvailable) = saved_; }
  // Stands in for the probe's result, so a test does not depend on the tools installed on the
  // host.
  void Tools(bool on) { host_.dmidecodeAvailable = host_.lscpuAvailable = host_.mpstatAvailable = on; }

  testing::FakeTools tools_;
  std::tuple<bool, bool, bool> saved_;
  logx::ExecSource runner_;
  HostFacts host_;
};

TEST_F(Processors, PopulatedAndUnpopulatedSockets) {
  Tools(true);
  const auto cpus = CPUs(runner_, host_);
  ASSERT_EQ(cpus.size(), 2u);
  // The table and lscpu once, mpstat per socket.
  EXPECT_EQ(tools_.Calls(), (std::vector<std::string>{"dmidecode -t 4", "lscpu ", "mpstat -N 0", "mpstat -N 1"}));

  const CPU& a = cpus[0];
  EXPECT_EQ(a.Name, "CPU0");
  EXPECT_EQ(a.ID, "CPU0");
  EXPECT_EQ(a.HealthValue, 5);
  EXPECT_EQ(a.HealthString, "OK");
  EXPECT_EQ(a.StateValue, 16);
  EXPECT_EQ(a.StateString, "In service");
  EXPECT_EQ(a.ProcessorDescription, "Type 0, Family 6, Model 85, Stepping 4");
  // Family, model and stepping are the numbers in the description above: 6, 85 and 4.
  EXPECT_EQ(a.Family, 6);
  EXPECT_EQ(a.Model, 85);
  EXPECT_EQ(a.Stepping, 4);
  // dmidecode prints the ID as separate bytes, lowest first; here they are joined from the highest
  // down.
  EXPECT_EQ(a.ProcessorID, "BFEBFBFF00050654");
  EXPECT_EQ(a.Manufacturer, "Intel(R) Corporation");
  EXPECT_EQ(a.Architecture, "x86_64");
  EXPECT_EQ(a.Role, "Central Processor");
  EXPECT_EQ(a.BaseUnits, "MHz");
  EXPECT_EQ(a.MaxClockSpeed, 4000);
  EXPECT_EQ(a.CurrentClockSpeed, 2100);
  EXPECT_EQ(a.Revision, "Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz");
  EXPECT_EQ(a.DataWidth, "64-bit");
  EXPECT_EQ(a.Cores, 16);
  EXPECT_EQ(a.LogicalProcessors, 32);
  // 100 - 97.125 = 2.875, rounded to two decimals.
  EXPECT_DOUBLE_EQ(a.LoadPercentage, 2.88);
  EXPECT_EQ(a.Details, "None");

  // The empty socket has no signature, characteristics or counts: those
  // commands have no line for it.
  const CPU& b = cpus[1];
  EXPECT_EQ(b.Name, "CPU1");
  EXPECT_EQ(b.HealthValue, 65536);
  EXPECT_EQ(b.HealthString, "Not installed");
  EXPECT_EQ(b.StateValue, 0);
  EXPECT_EQ(b.StateString, "Unknown");
  EXPECT_EQ(b.ProcessorDescription, "Unknown");
  EXPECT_EQ(b.Family, 0);
  // An empty socket still has an ID line, so this is sixteen zeros and not an empty string.
  EXPECT_EQ(b.ProcessorID, "0000000000000000");
  EXPECT_EQ(b.Manufacturer, "Not Specified");
  EXPECT_EQ(b.CurrentClockSpeed, 0);  // "Unknown"
  EXPECT_EQ(b.MaxClockSpeed, 4000);
  EXPECT_EQ(b.DataWidth, "Unknown");
  EXPECT_EQ(b.Cores, 0);
  // An idle column without a number counts as 0, and 100 - 0 gives 100.
  EXPECT_DOUBLE_EQ(b.LoadPercentage, 100);  // idle not a number
  EXPECT_EQ(b.Details, "None");
}

TEST_F(Processors, ToolsTheProbeDidNotFindAreNotRun) {
  Tools(false);
  // The socket count comes from dmidecode, so without that tool the list is empty and nothing else
  // is tried.
  EXPECT_TRUE(CPUs(runner_, host_).empty());
  EXPECT_TRUE(tools_.Calls().empty());

  // A runner recording an exec log opens the dmidecode reads only.
  testing::TempDir dir;
  // Recording takes both the file name on the runner and the test log switch.
  runner_.ExecLogFile = dir / "exec.log";
  logx::SetTestLog(true);
  const auto cpus = CPUs(runner_, host_);
  // Switched off before the ASSERT, which would return from the test and leave the switch on for
  // later ones.
  logx::SetTestLog(false);
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].ProcessorID, "BFEBFBFF00050654");
  // Recording does not open lscpu and mpstat: their flags are off, so the fields they fill keep
  // their empty values.
  EXPECT_EQ(cpus[0].Architecture, "");
  EXPECT_EQ(cpus[0].LoadPercentage, 0);
  // Every field's own command, one after the other, as a played-back log
  // lists them: the count, then the dmidecode fields of each socket.
  EXPECT_EQ(tools_.Calls().size(), 1u + 17 * 2);
  // rfind with position 0 matches only at the start of the text, so this is a prefix test.
  for (const auto& call : tools_.Calls()) EXPECT_EQ(call.rfind("dmidecode ", 0), 0u) << call;
}

// The fields answered from one read of the table equal those the field
// commands' own pipelines give, also for tables laid out unevenly.
TEST_F(Processors, OneReadGivesWhatTheFieldCommandsGive) {
  Tools(true);
  // Each oddity is a place where parsing in code and a text pipeline could part: repeated blanks
  // inside a label, no blank after "Type:", a maker's name of eleven words, a signature without
  // model and stepping, labels with no value, a status with a second word and a carriage return at
  // the end.
  const std::string uneven =
      "Handle 0x0048, DMI type 4, 48 bytes\n"
      "Processor Information\n"
      "\tSocket   Designation:  CPU  A  \n"
      "\tType:Central Processor\n"
      "\tManufacturer: one two three four five six seven eight nine ten eleven\n"
      "\tID: 01 02 03\n"
      "\tSignature: Type 0, Family 25\n"
      "\tMax Speed: 3500\n"
      "\tStatus: Populated\n"
      "\tCore Count:\n"
      "\tCharacteristics:\n"
      "\t\t64-bit capable\n"
      "\n"
      "Processor Information\n"
      "\tSocket Designation:\n"
      "\tStatus: Populated, Disabled\n"
      "\tThread Count: 8\r\n";
  // Joins the compared fields into one line per socket, with separators so that an empty field
  // still shows. A field added to CPU has to be added here too, or a difference in it goes
  // unnoticed.
  auto text = [](const CPU& c) {
    std::ostringstream o;
    o << c.Name << '|' << c.Manufacturer << '|' << c.Architecture << '|' << c.Model << '|' << c.ID << '|'
      << c.ProcessorDescription << '|' << c.Role << '|' << c.Family << '|' << c.Stepping << '|' << c.ProcessorID
      << '|' << c.BaseUnits << '|' << c.CurrentClockSpeed << '|' << c.MaxClockSpeed << '|' << c.StateValue << '|'
      << c.StateString << '|' << c.HealthValue << '|' << c.HealthString << '|' << c.Details << '|' << c.Revision
      << '|' << c.DataWidth << '|' << c.Cores << '|' << c.LogicalProcessors << '|' << c.LoadPercentage;
    return o.str();
  };
  testing::TempDir dir;
  // The empty string stands for the fixture table installed by SetUp. It has to come first,
  // because the uneven round replaces the dmidecode fake.
  for (const std::string& table : {std::string(), uneven}) {
    if (!table.empty()) {
      std::ofstream(dir / "table.txt") << table;
      tools_.Add("dmidecode", "cat '" + (dir / "table.txt") + "'");
    }
    logx::ExecSource live;
    std::vector<std::string> once;
    for (const CPU& c : CPUs(live, host_)) once.push_back(text(c));
    logx::ExecSource logged;
    logged.ExecLogFile = dir / (table.empty() ? "fixture.log" : "uneven.log");
    logx::SetTestLog(true);
    std::vector<std::string> each;
    for (const CPU& c : CPUs(logged, host_)) each.push_back(text(c));
    logx::SetTestLog(false);
    // Two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(once.empty());
    EXPECT_EQ(once, each);
  }
}

TEST_F(Processors, FailedCountGivesNoSockets) {
  Tools(true);
  tools_.Add("dmidecode", "echo '/sys/firmware/dmi/tables/smbios_entry_point: Permission denied' >&2", 1);
  EXPECT_TRUE(CPUs(runner_, host_).empty());
  // After the failed count, neither lscpu nor mpstat is started.
  EXPECT_EQ(tools_.Calls(), std::vector<std::string>{"dmidecode -t 4"});
}

}  // namespace
}  // namespace veltrane::osx
