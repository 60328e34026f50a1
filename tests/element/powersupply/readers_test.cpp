/*
 * Checks how power supply records are read from two tools: dmidecode text on a compute device and
 * a redis-dump reply on a network device. FakeTools answers for the tool and records the command
 * line, so a test can check both the call made and the records built from a fixture. Tests of odd
 * input skip the runner and hand text straight to the Parse functions. Two records are compared as
 * whole JSON text, which pins the key order and which keys are left out as well as the values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/logx/log.h"
#include "element/powersupply/powersupply.h"
#include "support/faketools.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::element::powersupply {
namespace readers_test {
namespace {

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/";

// Gives -1 when the record or its ID is absent, so a missing value stays distinct from the valid
// ID 0 and fails a comparison instead of being dereferenced.
int64_t IDOf(const auto& rec) { return rec && rec->ID ? *rec->ID : -1; }
// Also gives -1 when Health holds no entry or more than one, so a matching ID proves there is
// exactly one. Base is dereferenced unchecked and must be set.
int64_t HealthOf(const PowerSupply& p) {
  return p.Base->Status && p.Base->Status->Health.size() == 1 ? IDOf(p.Base->Status->Health[0]) : -1;
}

TEST(ComputePowerSupplies, TwoHotReplaceableRecords) {
  testing::FakeTools tools;
  tools.Add("dmidecode", "cat " + kFixtures + "dmi/two.txt");
  logx::ExecSource runner;
  auto got = getComputeDevicePowerSupplies(runner);
  EXPECT_EQ(tools.Calls(), std::vector<std::string>{"dmidecode --type 39"});  // sudo dropped for root
  ASSERT_EQ(got.size(), 2u);
  // The leading spaces in " 0PSU11" and " ABC" are expected: the reader keeps the text after the
  // colon untrimmed. Trimming it would change the stored documents.
  EXPECT_EQ(json::MarshalData(*got[0]),
            R"({"ID":"1","Name":"PowerSupply 1","Status":{"State":{"ID":16,"Name":"In service"},)"
            R"("Health":[{"ID":5,"Name":"OK"}]},"PartNumber":" 0PSU11","SerialNumber":" ABC",)"
            R"("RemovalConditions":{"ID":4,"Name":"Removable when on or off"},"Manufacturer":" VELTR",)"
            R"("Model":" 0PSU11","TotalOutputPower":1100,"BaseUnits":{"ID":7,"Name":"Watts"},)"
            R"("RateUnits":{"ID":0,"Name":"None"},"UnitModifier":0})");
  EXPECT_EQ(got[1]->Base->Name, "PowerSupply 2");
  EXPECT_EQ(got[1]->SerialNumber, " DEF");
  EXPECT_EQ(got[1]->TotalOutputPower, 1100);
}

// Ordering is by characters, not by number: "PowerSupply 10" comes before "PowerSupply 2" because
// '1' is less than '2'. Position 1 therefore holds record 10, not record 2.
TEST(ComputePowerSupplies, NamesSortByteWise) {
  auto got = ParseComputePowerSupplies(testing::ReadFile(kFixtures + "dmi/twelve.txt"));
  std::vector<std::string> names, serials;
  for (const auto& p : got) {
    names.push_back(*p->Base->Name);
    serials.push_back(*p->SerialNumber);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"PowerSupply 1", "PowerSupply 10", "PowerSupply 11", "PowerSupply 12",
                                             "PowerSupply 2", "PowerSupply 3", "PowerSupply 4", "PowerSupply 5",
                                             "PowerSupply 6", "PowerSupply 7", "PowerSupply 8", "PowerSupply 9"}));
  EXPECT_EQ(serials[1], " S10");  // each keeps its own record
  EXPECT_EQ(*got[1]->Base->ID, "10");
}

TEST(ComputePowerSupplies, UnknownCapacityAndFieldlessRecord) {
  auto got = ParseComputePowerSupplies(testing::ReadFile(kFixtures + "dmi/odd.txt"));
  ASSERT_EQ(got.size(), 2u);
  const PowerSupply& odd = *got[0];
  EXPECT_EQ(odd.TotalOutputPower, 0);  // "Unknown"
  EXPECT_EQ(IDOf(odd.BaseUnits), 7);
  EXPECT_EQ(IDOf(odd.RemovalConditions), 3);  // not hot replaceable
  EXPECT_EQ(HealthOf(odd), 0);                // "Present, Critical"
  // A record without fields still becomes a member, but with its ID and name alone: no status,
  // units or capacity keys are written.
  EXPECT_EQ(json::MarshalData(*got[1]), R"({"ID":"2","Name":"PowerSupply 2"})");

  // Lines the reader cannot take: no colon, several colons, a later line wins.
  auto lines = ParseComputePowerSupplies(
      "Handle 0x1, DMI type 39, 22 bytes\n\tSerial Number\n\tManufacturer: A:B\n\tMax Power Capacity: 750.9 W\n"
      "\tMax Power Capacity:  -3 W\n\tHot Replaceable: Maybe\n");
  // One handle line makes one record, however poor the lines below it are.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0]->SerialNumber);
  // For "A:B" only the piece between the first and second colon is kept, again with its leading
  // space.
  EXPECT_EQ(lines[0]->Manufacturer, " A");
  // The second capacity line replaces 750.9 with -3, so a negative number is taken as it stands.
  EXPECT_EQ(lines[0]->TotalOutputPower, -3);
  // "Maybe" gives 2, a third outcome beside 4 for a replaceable supply and 3 for one that is not.
  EXPECT_EQ(IDOf(lines[0]->RemovalConditions), 2);
  EXPECT_TRUE(ParseComputePowerSupplies("# dmidecode 3.4\nNo SMBIOS nor DMI entry point found, sorry.\n").empty());
}

TEST(NetworkPowerSupplies, DatabaseEntries) {
  testing::FakeTools tools;
  tools.Add("redis-dump", "cat " + kFixtures + "redis/psu_info.json");
  logx::ExecSource runner;
  auto got = getNetworkDevicePowerSupplies(runner);
  EXPECT_EQ(tools.Calls(), std::vector<std::string>{"redis-dump -d 6 -k PSU_INFO* -y"});
  ASSERT_EQ(got.size(), 3u);  // entries of other shapes are skipped
  // The key PSU_1 stays the ID, while the name shows a space for the underscore. No capacity or
  // unit keys appear, unlike in the dmidecode records.
  EXPECT_EQ(json::MarshalData(*got[0]),
            R"({"ID":"PSU_1","Name":"PSU 1","Status":{"State":{"ID":16,"Name":"In service"},)"
            R"("Health":[{"ID":5,"Name":"OK"}]},"PartNumber":"DPS-650AB","SerialNumber":"F3PSU0001",)"
            R"("RemovalConditions":{"ID":4,"Name":"Removable when on or off"}})");
  const PowerSupply& two = *got[1];
  EXPECT_EQ(two.Base->ID, "PSU_2");
  EXPECT_EQ(two.Base->Name, "PSU 2");
  EXPECT_EQ(HealthOf(two), 25);                  // status "false"
  EXPECT_EQ(IDOf(two.RemovalConditions), 2);     // "true" is not "True"
  EXPECT_EQ(two.SerialNumber, "F3PSU0002");      // trimmed
  EXPECT_EQ(two.PartNumber, "DPS-650AB");
  EXPECT_FALSE(two.Model);
  const PowerSupply& three = *got[2];
  EXPECT_EQ(HealthOf(three), 25);  // LED not green
  EXPECT_FALSE(three.SerialNumber);
}

TEST(NetworkPowerSupplies, FailingToolGivesNone) {
  testing::TempDir logDir;
  // Logging goes to a file in the temporary directory so that the error message can be read back
  // below.
  logx::SetLogging(logDir / "log", "debug", 1 << 30);
  testing::FakeTools tools;
  tools.Add("redis-dump", "echo 'Could not connect to Redis' >&2", 1);
  logx::ExecSource runner;
  EXPECT_TRUE(getNetworkDevicePowerSupplies(runner).empty());
  EXPECT_NE(testing::ReadFile(logDir / "log").find("PowerSupply get information returned an error:exit status 1"),
            std::string::npos);
  // Logging is turned away from the file before logDir goes out of scope. The checks above are
  // EXPECTs, which do not return on failure, so this line is still reached.
  logx::SetLogging("", "error", 1 << 30);
  EXPECT_TRUE(ParseNetworkPowerSupplies("Redis error").empty());
  EXPECT_TRUE(ParseNetworkPowerSupplies("[]").empty());
}

}  // namespace
}  // namespace readers_test
}  // namespace veltrane::element::powersupply
