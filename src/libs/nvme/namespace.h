// The namespaces of an NVMe controller and their partitions: those the host
// presents as block devices (from the block-device list) and, on request,
// those the controller has allocated without presenting them; each with its
// Identify Namespace data.
//
//   devs->AddNamespacesAndPartitions(runner, osx::BlockDevices(runner), true);
//   for (auto& ns : dev->Namespaces) use(ns->ID(), ns->BlockSize(), ns->Partitions);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/abd/item.h"
#include "libs/logx/exec.h"
#include "platform/json/record.h"

namespace veltrane::nvme {

inline constexpr int LbaFormatDescriptorCount = 16;

// One LBA format (4 bytes at 128 + 4 * i of the Identify Namespace data).
struct LbaFormat {
  abd::Item MS;
  abd::Item LBADS;  // data size as a power of two
  abd::Item RP;
  abd::Item Reserved3126;

  static constexpr auto JSONFields() {
    using R = LbaFormat;
    return json::Describe(JSON_FIELD(R, MS), JSON_FIELD(R, LBADS), JSON_FIELD(R, RP), JSON_INTERNAL(R, Reserved3126));
  }
  JSON_RECORD(LbaFormat);
};

// Identify Namespace data: the 4096 bytes the tool returns, the first 384
// laid out as little-endian byte fields.
struct IdentifyNamespace {
  std::string DeviceHandle;  // the namespace's device path
  std::string Data;          // the command's output, every byte

  abd::Item NSZE;
  abd::Item NCAP;
  abd::Item NUSE;
  abd::Item NSFEAT;
  abd::Item NLBAF;
  abd::Item FLBAS;
  abd::Item MC;
  abd::Item DPC;
  abd::Item DPS;
  abd::Item NMIC;
  abd::Item RESCAP;
  abd::Item FPI;
  abd::Item DLFEAT;
  abd::Item NAWUN;
  abd::Item NAWUPF;
  abd::Item NACWU;
  abd::Item NABSN;
  abd::Item NABO;
  abd::Item NABSPF;
  abd::Item NOIOB;
  abd::Item NVMCAP;
  abd::Item Reserved01030064;
  abd::Item NGUID;
  abd::Item EUI64;
  // Only the formats whose data size is not 0, in format order.
  std::vector<std::shared_ptr<LbaFormat>> LbaFormats;
  abd::Item Reserved03830192;

  // Bytes per logical block of the format FLBAS selects (its low four bits
  // index LbaFormats); 0 when that entry is missing.
  int64_t BlockSize() const;
  std::string String() const;
  void DebugPrint() const;

  static constexpr auto JSONFields() {
    using R = IdentifyNamespace;
    return json::Describe(
        JSON_INTERNAL(R, DeviceHandle), JSON_INTERNAL(R, Data), JSON_FIELD(R, NSZE), JSON_FIELD(R, NCAP),
        JSON_FIELD(R, NUSE), JSON_FIELD(R, NSFEAT), JSON_FIELD(R, NLBAF), JSON_FIELD(R, FLBAS), JSON_FIELD(R, MC),
        JSON_FIELD(R, DPC), JSON_FIELD(R, DPS), JSON_FIELD(R, NMIC), JSON_FIELD(R, RESCAP), JSON_FIELD(R, FPI),
        JSON_FIELD(R, DLFEAT), JSON_FIELD(R, NAWUN), JSON_FIELD(R, NAWUPF), JSON_FIELD(R, NACWU),
        JSON_FIELD(R, NABSN), JSON_FIELD(R, NABO), JSON_FIELD(R, NABSPF), JSON_FIELD(R, NOIOB),
        JSON_FIELD(R, NVMCAP), JSON_INTERNAL(R, Reserved01030064), JSON_FIELD(R, NGUID), JSON_FIELD(R, EUI64),
        JSON_FIELD(R, LbaFormats, json::Optional), JSON_INTERNAL(R, Reserved03830192));
  }
  JSON_RECORD(IdentifyNamespace);
};

// Reads the Identify Namespace data of a namespace device path ("nvme id-ns
// <path> -b") and lays it out. Never null: a failed read (logged) gives a
// record of whatever came back, usually nothing.
std::shared_ptr<IdentifyNamespace> newIdentifyNamespace(const logx::ExecSource& execSource,
                                                        const std::string& deviceHandle);
// Lays out raw Identify Namespace data (the part of newIdentifyNamespace
// after the command).
std::shared_ptr<IdentifyNamespace> DecodeIdentifyNamespace(std::string deviceHandle, std::string data);

// One partition of a namespace, from the block-device list.
struct Partition {
  int64_t Capacity = 0;
  std::string DeviceHandle;  // /dev/nvme0n1p1
  std::string FsType;
  std::string MountPoint;
  std::string UUID;
  int64_t RemainingCapacity = 0;

  // The resource ID made from the file-system UUID ("" without one).
  std::string ID() const;

  static constexpr auto JSONFields() {
    using R = Partition;
    using json::Optional;
    return json::Describe(JSON_FIELD(R, Capacity, Optional), JSON_FIELD(R, DeviceHandle, Optional),
                          JSON_FIELD(R, FsType, Optional), JSON_FIELD(R, MountPoint, Optional),
                          JSON_FIELD(R, UUID, Optional), JSON_FIELD(R, RemainingCapacity, Optional));
  }
  JSON_RECORD(Partition);
};

// One namespace of a controller.
struct Namespace {
  int64_t Capacity = 0;      // bytes; 0 when the host does not present it
  std::string DeviceHandle;  // block-device path, /dev/nvme0n1
  std::string FsType;
  std::string MountPoint;
  int64_t NamespaceID = 0;
  std::string UUID;
  std::shared_ptr<nvme::IdentifyNamespace> IdentifyNamespace;
  int64_t RemainingCapacity = 0;
  std::vector<std::shared_ptr<Partition>> Partitions;  // in block-device order

  // MakeID of the NGUID in hex; the namespace ID in decimal without
  // Identify Namespace data.
  std::string ID() const;
  // The number behind "nvmeN n" in the device path, if any.
  std::optional<int64_t> NamespaceIDFromHandle() const;
  // The block size of its Identify Namespace data (0 without).
  int64_t BlockSize() const { return IdentifyNamespace ? IdentifyNamespace->BlockSize() : 0; }

  static constexpr auto JSONFields() {
    using R = Namespace;
    using json::Optional;
    return json::Describe(JSON_FIELD(R, Capacity, Optional), JSON_FIELD(R, DeviceHandle, Optional),
                          JSON_FIELD(R, FsType, Optional), JSON_FIELD(R, MountPoint, Optional),
                          JSON_FIELD(R, NamespaceID, Optional), JSON_FIELD(R, UUID, Optional),
                          JSON_FIELD(R, IdentifyNamespace, Optional), JSON_FIELD(R, RemainingCapacity, Optional),
                          JSON_FIELD(R, Partitions, Optional));
  }
  JSON_RECORD(Namespace);
};

// A namespace-list query: the controller's device path, and the namespace
// IDs found.
struct namespaceListData {
  std::string DeviceHandle;
  std::vector<int64_t> Namespaces;
};

// Fills nld.Namespaces with the controller's allocated namespace IDs (an
// Identify command through the admin pass-through, else "nvme list-ns").
// The outcome of the last command run: empty on success; on failure the
// list is left as it was.
logx::CmdError NamespaceList(const logx::ExecSource& execSource, namespaceListData& nld);

// The IDs of a raw allocated-namespace list (CNS 10h): 32-bit little-endian
// entries up to the first 0 or the end of the data; nullopt when the data
// holds no entry at all.
std::optional<std::vector<int64_t>> ParseAllocatedNamespaces(std::string_view data);
// The IDs that "nvme list-ns" prints ("[   0]:0x1" per namespace).
std::vector<int64_t> ParseListNs(std::string_view output);

// The Identify command for the allocated namespace list.
logx::CmdResult getNamespaceList(const logx::ExecSource& execSource, const std::string& deviceHandle);
// One admin command through the tool's pass-through, reading `dataLength`
// bytes from the controller (the output, every byte).
logx::CmdResult getAdminPassthrough(const logx::ExecSource& execSource, const std::string& deviceHandle,
                                    unsigned opcode, int64_t namespaceID, int64_t dataLength, uint32_t cdw10);

}  // namespace veltrane::nvme
