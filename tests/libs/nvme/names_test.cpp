#include "libs/nvme/names.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "global/settings.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::nvme {
namespace {

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/nvme/";

const RE2& Filter() {
  static const RE2 re(global::PciVendorFilter);
  return re;
}

TEST(NvmeNames, PciListingKeepsFilteredVendorsWithTheirDevices) {
  PciIdTable t = ReadPciIds(kFixtures + "pci.ids", &Filter());

  ASSERT_TRUE(t.count("1000"));
  const PciVendor& lsi = t.at("1000");
  EXPECT_EQ(lsi.Vendor, "LSI Logic / Symbios Logic");
  ASSERT_TRUE(lsi.PciVendorDevices.count("0001"));
  EXPECT_EQ(lsi.PciVendorDevices.at("0001").DeviceName, "53c810");
  EXPECT_EQ(lsi.PciVendorDevices.at("0001").PciSubVendor,
            (std::map<std::string, std::string, std::less<>>{
                {"1000 1000", "LSI53C810AE PCI to SCSI I/O Processor"}, {"1028 1fe8", "PERC H740P"}}));
  // Eight blanks before "1234 5678": the device rule takes the line first.
  ASSERT_TRUE(lsi.PciVendorDevices.count("1234"));
  EXPECT_EQ(lsi.PciVendorDevices.at("1234").DeviceName, "5678  eight blanks make a device line");
  EXPECT_TRUE(lsi.PciVendorDevices.at("0002").PciSubVendor.empty());

  // Upper-case digits are stored in lower case; CR LF ends a line.
  ASSERT_TRUE(t.count("abcd"));
  EXPECT_EQ(t.at("abcd").Vendor, "Pellora Inc.");
  EXPECT_TRUE(t.at("abcd").PciVendorDevices.count("00ff"));
  ASSERT_TRUE(t.count("1b96"));
  EXPECT_EQ(t.at("1b96").Vendor, "Zorv Digital, Inc.");
  // A subsystem line before any device line of its vendor is passed over.
  ASSERT_EQ(t.at("1b96").PciVendorDevices.size(), 1u);
  EXPECT_TRUE(t.at("1b96").PciVendorDevices.at("2600").PciSubVendor.empty());

  // The filter: a listed word must be followed by a character that is not a
  // word character; the case-free flag holds for every alternative.
  EXPECT_FALSE(t.count("0ac1"));   // not listed, nor its devices
  EXPECT_FALSE(t.count("1014"));   // "IBM" alone
  EXPECT_EQ(t.at("1015").Vendor, "IBM Corp");
  EXPECT_FALSE(t.count("abce"));   // "Pellora" alone
  EXPECT_EQ(t.at("1028").Vendor, "DELL Inc.");  // the later, kept line of the key
  EXPECT_EQ(t.at("1028").PciVendorDevices.size(), 1u);
  EXPECT_EQ(t.size(), 5u);

  // Without a filter every vendor stays, and class lines add nothing.
  PciIdTable all = ReadPciIds(kFixtures + "pci.ids", nullptr);
  EXPECT_EQ(all.at("0ac1").PciVendorDevices.at("0001").PciSubVendor.at("0ac1 0001"), "Widget Sub");
  EXPECT_EQ(all.at("1014").Vendor, "IBM");
  EXPECT_EQ(all.size(), 8u);
}

TEST(NvmeNames, OuiListingTakesBase16LinesOnly) {
  IeeeOuiTable t = ReadIeeeOuis(kFixtures + "oui.txt", &Filter());
  EXPECT_EQ(t, (IeeeOuiTable{{"0019c5", "Dell Inc."},
                              {"00abcd", "Pellora Storage Systems"},
                              {"0004ac", "ibm corp (second entry)"}}));
  IeeeOuiTable all = ReadIeeeOuis(kFixtures + "oui.txt", nullptr);
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all.at("08005a"), "IBM");
}

TEST(NvmeNames, LongLineEndsTheReadingAndMissingFilesGiveEmptyTables) {
  testing::TempDir dir;
  const std::string path = dir / "oui.txt";
  {
    std::ofstream out(path);
    out << "0019C5     (base 16)\t\tDell Inc.\n"
        << std::string(70000, 'x') << "\n"
        << "00ABCD     (base 16)\t\tPellora Storage\n";
  }
  EXPECT_EQ(ReadIeeeOuis(path, nullptr), (IeeeOuiTable{{"0019c5", "Dell Inc."}}));

  std::string err;
  EXPECT_TRUE(ReadPciIds(dir / "none", nullptr, &err).empty());
  EXPECT_FALSE(err.empty());
}

TEST(NvmeNames, InitLoadsBothTablesFromSupportFiles) {
  testing::TempDir dir;
  std::filesystem::copy_file(kFixtures + "pci.ids", dir / "pci.ids");
  Init(&Filter(), &Filter(), dir.path().string());
  EXPECT_EQ(PciVendorName("1b96"), "Zorv Digital, Inc.");
  EXPECT_EQ(PciVendorName("0ac1"), "");
  EXPECT_TRUE(IeeeOuis().empty());  // no OUI listing there
  const std::string_view kept = PciVendorName("1000");

  // Loaded on a thread of its own: a lookup meanwhile waits for the load.
  std::filesystem::copy_file(kFixtures + "oui.txt", dir / "oui.txt");
  StartInit(global::IEEEOrgFilter, global::PciVendorFilter, dir.path().string());
  EXPECT_EQ(IeeeOrganisationName("00abcd"), "Pellora Storage Systems");
  // A name handed out before a reload stays readable.
  EXPECT_EQ(kept, "LSI Logic / Symbios Logic");
}

// The load StartInit leaves for later runs once, for whichever lookup
// comes first; one on another thread at the same time waits for it.
TEST(NvmeNames, DeferredLoadServesConcurrentFirstLookups) {
  testing::TempDir dir;
  std::filesystem::copy_file(kFixtures + "pci.ids", dir / "pci.ids");
  std::filesystem::copy_file(kFixtures + "oui.txt", dir / "oui.txt");
  Init(&Filter(), &Filter(), dir / "none");
  StartInit(global::IEEEOrgFilter, global::PciVendorFilter, dir.path().string());
  std::string_view seen[4];
  std::thread lookups[4];
  for (int i = 0; i < 4; ++i)
    lookups[i] = std::thread([&seen, i] {
      seen[i] = i % 2 ? PciVendorName("1b96") : IeeeOrganisationName("00abcd");
    });
  for (auto& t : lookups) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i], i % 2 ? "Zorv Digital, Inc." : "Pellora Storage Systems") << i;
  EXPECT_EQ(PciVendorName("0ac1"), "");  // the filter given as an expression applies
  const PciIdTable* loaded = &PciIds();
  EXPECT_EQ(&PciIds(), loaded);  // not loaded again
}

TEST(NvmeNames, DebianListingsLoadWithTheFilter) {
  const std::string pci = "/usr/share/misc/pci.ids", oui = "/usr/share/ieee-data/oui.txt";
  if (!std::filesystem::exists(pci) || !std::filesystem::exists(oui))
    GTEST_SKIP() << "the pci.ids and ieee-data packages are not installed";
  PciIdTable p = ReadPciIds(pci, &Filter());
  IeeeOuiTable o = ReadIeeeOuis(oui, &Filter());
  ASSERT_TRUE(p.count("103c"));
  EXPECT_EQ(p.at("103c").Vendor, "Hewlett-Packard Company");
  EXPECT_FALSE(p.at("103c").PciVendorDevices.empty());
  EXPECT_FALSE(p.count("1028"));  // listed as just "Dell"
  EXPECT_GT(p.size(), 5u);
  EXPECT_LT(p.size(), 200u);
  ASSERT_TRUE(o.count("98e743"));
  EXPECT_EQ(o.at("98e743"), "Dell Inc.");
  EXPECT_GT(o.size(), 100u);
  for (const auto& [k, name] : o) ASSERT_TRUE(RE2::PartialMatch(name, Filter())) << k << " " << name;
}

}  // namespace
}  // namespace veltrane::nvme
