#include "libs/nvme/namespace.h"

#include <gtest/gtest.h>

#include "libs/nvme/devices.h"
#include "libs/nvme/nvme_fixture.h"
#include "platform/json/record.h"

namespace veltrane::nvme {
namespace {

using testing::NvmeHost;

std::shared_ptr<Devices> Controllers(NvmeHost& host, const std::vector<std::string>& handles) {
  host.Listing(handles);
  auto devs = New(host.runner);
  host.tools.ClearCalls();
  return devs;
}

std::vector<std::string> Handles(const std::vector<std::shared_ptr<Partition>>& parts) {
  std::vector<std::string> h;
  for (const auto& p : parts) h.push_back(p->DeviceHandle);
  return h;
}

TEST(NvmeNamespaces, PresentedNamespacesAndPartitionsFromTheBlockDevices) {
  NvmeHost host;
  host.IdNs("nvme0n1", {"NGUID=hex:00112233445566778899aabbccddeeff", "FLBAS=hex:00", "LBAF0.LBADS=int:9"});
  host.IdNs("nvme1n1", {});
  host.IdNs("nvme2n1", {});
  host.Lsblk({{"nvme2n1p1", "5", ""},  // before any namespace of its controller
              {"nvme0n1", "1000", ""},
              {"nvme0n1p1", "600", "AB-12"},
              {"nvme0n1p2", "400", ""},
              {"nvme1n1", "2000", ""},
              {"nvme10n1", "1", ""},
              {"sda", "3000", ""},
              {"nvme2n1", "7", ""}});
  auto devs = Controllers(host, {"/dev/nvme0", "/dev/nvme1", "/dev/nvme2"});
  devs->AddNamespacesAndPartitions(host.runner, osx::BlockDevices(host.runner), true);

  const auto& n0 = devs->List[0]->Namespaces;
  ASSERT_EQ(n0.size(), 1u);
  EXPECT_EQ(n0[0]->DeviceHandle, "/dev/nvme0n1");
  EXPECT_EQ(n0[0]->NamespaceID, 1);
  EXPECT_EQ(n0[0]->Capacity, 1000);
  EXPECT_EQ(n0[0]->ID(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(n0[0]->BlockSize(), 512);
  EXPECT_EQ(Handles(n0[0]->Partitions), (std::vector<std::string>{"/dev/nvme0n1p1", "/dev/nvme0n1p2"}));
  EXPECT_EQ(n0[0]->Partitions[0]->ID(), "AB-12");
  EXPECT_EQ(n0[0]->Partitions[1]->ID(), "");

  const auto& n1 = devs->List[1]->Namespaces;
  ASSERT_EQ(n1.size(), 1u);
  EXPECT_EQ(n1[0]->DeviceHandle, "/dev/nvme1n1");
  EXPECT_TRUE(n1[0]->Partitions.empty());
  // The partition listed before its controller's namespace is passed over.
  ASSERT_EQ(devs->List[2]->Namespaces.size(), 1u);
  EXPECT_TRUE(devs->List[2]->Namespaces[0]->Partitions.empty());

  // One Identify Namespace read per namespace; nothing asked of the
  // controllers when only presented namespaces count.
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{
                              "lsblk -abPo name,mountpoint,size,uuid,fstype,rota,fssize,fsused",
                              "nvme id-ns /dev/nvme0n1 -b", "nvme id-ns /dev/nvme1n1 -b",
                              "nvme id-ns /dev/nvme2n1 -b"}));

  // A second run replaces the namespaces instead of adding to them.
  devs->AddNamespacesAndPartitions(host.runner, osx::BlockDevices(host.runner), true);
  EXPECT_EQ(devs->List[0]->Namespaces.size(), 1u);
}

TEST(NvmeNamespaces, AllocatedNamespacesTheHostDoesNotPresent) {
  NvmeHost host;
  host.IdNs("nvme0n1", {});
  host.IdNs("nvme0n2", {"NGUID=hex:01"});
  // 1, 2, 2 again, then the end of the list.
  host.NsList("nvme0", std::string("\x01\0\0\0\x02\0\0\0\x02\0\0\0\0\0\0\0", 16));
  host.Lsblk({{"nvme0n1", "1000", ""}, {"nvme0n1p1", "10", ""}, {"nvme1n1", "7", ""}});
  // nvme1: the pass-through fails, list-ns answers; nvme2: both fail.
  host.ListNs("nvme1", {"[   0]:0x1", "[   1]:0x1a"});
  auto devs = Controllers(host, {"/dev/nvme0", "/dev/nvme1", "/dev/nvme2"});
  devs->AddNamespacesAndPartitions(host.runner, osx::BlockDevices(host.runner), false);

  const auto& n0 = devs->List[0]->Namespaces;
  ASSERT_EQ(n0.size(), 2u);
  EXPECT_EQ(n0[0]->Partitions.size(), 1u);
  EXPECT_EQ(n0[1]->DeviceHandle, "/dev/nvme0n2");
  EXPECT_EQ(n0[1]->NamespaceID, 2);
  EXPECT_EQ(n0[1]->Capacity, 0);
  EXPECT_TRUE(n0[1]->Partitions.empty());
  EXPECT_EQ(n0[1]->ID(), "01000000000000000000000000000000");
  EXPECT_EQ(json::Marshal(*n0[1]).find("\"Capacity\""), std::string::npos);

  const auto& n1 = devs->List[1]->Namespaces;
  ASSERT_EQ(n1.size(), 2u);
  EXPECT_EQ(n1[1]->DeviceHandle, "/dev/nvme1n26");
  EXPECT_EQ(n1[1]->NamespaceID, 26);
  // Namespace 26 has no Identify data: the fields are empty, so is its ID.
  EXPECT_EQ(n1[1]->BlockSize(), 0);
  EXPECT_EQ(n1[1]->ID(), "");
  EXPECT_TRUE(devs->List[2]->Namespaces.empty());

  const auto calls = host.Calls();
  const std::vector<std::string> want = {
      "nvme admin-passthru /dev/nvme0 --opcode=0x6 --namespace-id=0 --data-len=4096 --cdw10=0x10 -r -b",
      "nvme id-ns /dev/nvme0n2 -b",
      "nvme list-ns /dev/nvme1",
      "nvme list-ns /dev/nvme2",
  };
  for (const auto& w : want) EXPECT_NE(std::find(calls.begin(), calls.end(), w), calls.end()) << w;
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.find("id-ns") != c.npos; }),
            4);
}

TEST(NvmeNamespaces, NamespaceListAnswers) {
  struct Case {
    std::string data;
    std::optional<std::vector<int64_t>> want;
  } cases[] = {
      {std::string("\x01\0\0\0\x02\x01\0\0\0\0\0\0", 12), std::vector<int64_t>{1, 258}},
      {std::string("\0\0\0\0\x05\0\0\0", 8), std::vector<int64_t>{}},
      // No zero entry: the list runs to the end of the data.
      {std::string("\x07\0\0\0\x08\0\0\0\x09\0", 10), std::vector<int64_t>{7, 8}},
      {std::string("\x01\0\0", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAllocatedNamespaces(c.data), c.want);

  std::string full;
  for (uint32_t i = 1; i <= 1100; ++i) full.append(reinterpret_cast<const char*>(&i), 4);
  EXPECT_EQ(ParseAllocatedNamespaces(full)->size(), 1024u);

  EXPECT_EQ(ParseListNs("[   0]:0x1\n[   1]:0x1a\n"), (std::vector<int64_t>{1, 26}));
  EXPECT_EQ(ParseListNs("[ 0]:0X1F [1]:0x123456789 [2]:0x0102030405\nno namespaces\n"),
            (std::vector<int64_t>{31, 0x01020304}));
}

TEST(NvmeNamespaces, BlockSizeAndIdentity) {
  std::string data(4096, '\0');
  data[26] = 0x10;  // FLBAS: format 0 (bits 3-0), metadata bit set
  data[128 + 2] = 9;
  data[128 + 4 * 2 + 2] = 12;  // format 1 has LBADS 0 and is not kept
  auto id = DecodeIdentifyNamespace("/dev/nvme0n1", data);
  ASSERT_EQ(id->LbaFormats.size(), 2u);
  EXPECT_EQ(id->BlockSize(), 512);
  data[26] = 0x01;  // the second kept format
  EXPECT_EQ(DecodeIdentifyNamespace("", data)->BlockSize(), 4096);
  data[26] = 0x02;  // beyond the kept formats
  EXPECT_EQ(DecodeIdentifyNamespace("", data)->BlockSize(), 0);
  data[26] = 0x00;
  data[128 + 2] = 200;  // no size a block can have
  EXPECT_EQ(DecodeIdentifyNamespace("", data)->BlockSize(), 0);
  EXPECT_EQ(DecodeIdentifyNamespace("", "")->BlockSize(), 0);

  // A zero NGUID gives 32 zeros, shared by every such namespace.
  Namespace ns;
  ns.IdentifyNamespace = DecodeIdentifyNamespace("/dev/nvme0n3", std::string(4096, '\0'));
  EXPECT_EQ(ns.ID(), std::string(32, '0'));
  ns.IdentifyNamespace.reset();
  ns.NamespaceID = 3;
  EXPECT_EQ(ns.ID(), "3");

  for (auto [handle, want] : std::vector<std::pair<std::string, std::optional<int64_t>>>{
           {"/dev/nvme0n3", 3}, {"/dev/nvme12n40p2", 40}, {"/dev/nvme0", std::nullopt}, {"/dev/sda", std::nullopt}}) {
    ns.DeviceHandle = handle;
    EXPECT_EQ(ns.NamespaceIDFromHandle(), want) << handle;
  }

  // Every byte is kept; the reserved fields stay out of JSON.
  const std::string json = json::Marshal(*id);
  EXPECT_EQ(id->Data.size(), 4096u);
  EXPECT_EQ(json.find("Reserved"), std::string::npos);
  EXPECT_NE(json.find("\"LbaFormats\""), std::string::npos);
}

}  // namespace
}  // namespace veltrane::nvme
