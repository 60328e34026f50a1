/*
 * Checks how the sub-pages of log page 09 are fetched by admin pass-through and decoded: 1 holds
 * config groups, 2 attributes, 3 stores and 4 pools. Each LogPages needs its DeviceHandle before a
 * Get call, and the tables gather under Page09. Stores depend on the attribute table, so
 * GetStoreTable fetches that first if it isn't there yet.
 */
#include "libs/nvme/logpage/logpage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/nvme/nvme_fixture.h"

namespace veltrane::nvme::logpage {
namespace {

using testing::NvmeHost;

// Builds the expected command. cdw10 holds, from the top, the count of 4-byte words less one (4096
// / 4 - 1 = 0x3ff), the sub-page and the page 09, so sub-page 2 gives 0x03ff0209. lsp must be a
// single digit to keep the width.
std::string Passthru(int lsp) {
  return "nvme admin-passthru /dev/nvme0 --opcode=0x02 --data-len=4096 --cdw10=0x03ff0" + std::to_string(lsp) +
         "09 -r -b";
}

TEST(NvmeLogPage, StoreTableReadsAttributesFirstAndOneValuePerAttribute) {
  NvmeHost host;
  host.LogPage("nvme0", 2, {"--count", "2", "D0.AttributeName=text:Endurance", "D1.AttributeName=text:Latency",
                            "D1.AttributeUnits=text:us"});
  host.LogPage("nvme0", 3, {"--count", "2", "--attrs", "2", "D0.StoreLabel=text:fast", "D0.Capacity=int:4096",
                            "D0.AttributeValue0=text:high", "D0.AttributeValue1=text:10",
                            "D1.StoreLabel=text:slow", "D1.AttributeValue1=text:90"});
  LogPages lp;
  lp.DeviceHandle = "/dev/nvme0";
  lp.GetStoreTable(host.runner);
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{Passthru(2), Passthru(3)}));

  ASSERT_TRUE(lp.Page09 && lp.Page09->AttributeTable && lp.Page09->StoreTable);
  const auto& attrs = lp.Page09->AttributeTable->AttributeDescriptor;
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[1].AttributeName.String(), "Latency" + std::string(25, ' '));
  // Second descriptor: 16 bytes of header, one descriptor of 184, then 160 into the next.
  EXPECT_EQ(attrs[1].AttributeUnits.Offset, 16 + 184 + 160);

  const auto& t = *lp.Page09->StoreTable;
  // 80 fixed bytes plus 16 for each of the two attributes.
  EXPECT_EQ(t.StoreDescriptorSize.Uint64(), 80u + 32u);
  ASSERT_EQ(t.StoreDescriptor.size(), 2u);
  EXPECT_EQ(t.StoreDescriptor[0].Capacity.Uint64(), 4096u);
  EXPECT_EQ(t.StoreDescriptor[0].AttributeValue,
            (std::vector<std::string>{"high" + std::string(12, ' '), "10" + std::string(14, ' ')}));
  EXPECT_EQ(t.StoreDescriptor[1].StoreLabel.Offset, 32 + 112);
  // A value left unset keeps its place as an empty string, so index i still belongs to attribute
  // i.
  EXPECT_EQ(t.StoreDescriptor[1].AttributeValue, (std::vector<std::string>{"", "90" + std::string(14, ' ')}));

  // The attribute table is read once.
  host.tools.ClearCalls();
  lp.GetStoreTable(host.runner);
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{Passthru(3)}));
}

TEST(NvmeLogPage, AllTablesInOrderWithMaskedAndCountedFields) {
  NvmeHost host;
  // 513 is 0x0201, two different bytes, so a swapped byte order would show as 258.
  host.LogPage("nvme0", 1, {"--count", "1", "D0.ConfigGroupName=text:default", "D0.MaxPools=int:513"});
  host.LogPage("nvme0", 2, {"--count", "0"});
  host.LogPage("nvme0", 3, {"--count", "1"});
  host.LogPage("nvme0", 4, {"--count", "2", "D0.NSID=int:7", "D1.VolumeRelativePoolNumber=hex:fa",
                            "D1.GlobalPoolNumber=int:300"});
  LogPages lp;
  lp.DeviceHandle = "/dev/nvme0";
  lp.GetLogPage09Subpages(host.runner);
  // The attribute table fetched as sub-page 2 is reused for the stores, not read again.
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{Passthru(1), Passthru(2), Passthru(3), Passthru(4)}));

  const Page09& p = *lp.Page09;
  ASSERT_EQ(p.ConfigGroupsTable->ConfigGroupDescriptor.size(), 1u);
  EXPECT_EQ(p.ConfigGroupsTable->ConfigGroupDescriptor[0].MaxPools.Uint64(), 513u);
  EXPECT_EQ(p.ConfigGroupsTable->ConfigGroupDescriptor[0].ConfigGroupName.Offset, 44);
  EXPECT_TRUE(p.StoreTable->StoreDescriptor[0].AttributeValue.empty());  // no attributes
  ASSERT_EQ(p.PoolTable->PoolDescriptor.size(), 2u);
  EXPECT_EQ(p.PoolTable->PoolDescriptor[0].NSID.Uint64(), 7u);
  // Only the low four bits count: the stored byte fa reads as 0x0A.
  EXPECT_EQ(p.PoolTable->PoolDescriptor[1].VolumeRelativePoolNumber.Uint64(), 0x0Au);
  EXPECT_EQ(p.PoolTable->PoolDescriptor[1].GlobalPoolNumber.Uint64(), 300u);

  // JSON: tables and their descriptors; the raw data and the handle stay out.
  nlohmann::json j = nlohmann::json::parse(json::Marshal(lp));
  EXPECT_FALSE(j.contains("DeviceHandle"));
  EXPECT_FALSE(j["Page09"]["PoolTable"].contains("Data"));
  EXPECT_EQ(j["Page09"]["PoolTable"]["PoolDescriptor"].size(), 2u);
  // Base64 of the single byte 0x0A: the JSON value is masked too, as fa would give "+g==".
  EXPECT_EQ(j["Page09"]["PoolTable"]["PoolDescriptor"][1]["VolumeRelativePoolNumber"]["Value"], "Cg==");
}

TEST(NvmeLogPage, CountsPastTheDataAndFailedReads) {
  NvmeHost host;
  // 255 pools of 4096 bytes each: only the first starts inside the data.
  host.LogPage("nvme0", 4, {"--count", "255", "--step", "4096"});
  LogPages lp;
  lp.DeviceHandle = "/dev/nvme0";
  lp.GetPoolTable(host.runner);
  // The count in the page is not enough: a second descriptor would start 4096 bytes later, beyond
  // the data.
  EXPECT_EQ(lp.Page09->PoolTable->PoolDescriptor.size(), 1u);

  // No page: the tables are there and empty.
  lp.GetConfigGroupsTable(host.runner);
  EXPECT_TRUE(lp.Page09->ConfigGroupsTable->Data.empty());
  EXPECT_TRUE(lp.Page09->ConfigGroupsTable->ConfigGroupDescriptor.empty());

  LogPages bad;
  bad.DeviceHandle = "/dev/nvme0 --opcode=0x80";
  // Clears the earlier reads, so the empty record below speaks for the rejected handle alone.
  host.tools.ClearCalls();
  bad.GetPoolTable(host.runner);
  EXPECT_TRUE(host.Calls().empty());
}

}  // namespace
}  // namespace veltrane::nvme::logpage
