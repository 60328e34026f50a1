// The storage stack's records: the blade with its sets, NVMe-oF hosts, paths
// between hosts and volumes, volumes, and the results of the create methods.
// Every field is optional: absent means not given, or not reported by the
// stack. Replies are read by field name after the CamelCase conversion of
// the client ("set_id" -> "SetId" fills SetID).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/fabric/spdk/rpc.h"
#include "libs/schema/schema.h"
#include "platform/error/error.h"
#include "platform/json/record.h"

namespace veltrane::fabric::spdk {

// What the operations on the stack report (defined at the end).
template <class T>
struct Returned;
struct CreatedPath;
struct BladeOutcome;

// Wide enough that no sum of 64-bit byte counts overflows.
using BigInt = __int128;

// Set states and volume states, with their enumerations (numbers ascending,
// names in the same order).
extern const std::map<int64_t, std::string> StateMap;
extern const std::map<int64_t, std::string> VolumeStateMap;
extern const std::vector<int64_t> StateIdsEnum;
extern const std::vector<std::string> StateNamesEnum;
extern const std::vector<int64_t> VolumeStateIdsEnum;
extern const std::vector<std::string> VolumeStateNamesEnum;

struct State {
  std::optional<int64_t> ID;
  std::optional<std::string> Name;
  std::optional<std::string> Reason;
  std::optional<int64_t> Temperature;

  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(State, ID, json::Optional), JSON_FIELD(State, Name, json::Optional),
                          JSON_FIELD(State, Reason, json::Optional), JSON_FIELD(State, Temperature, json::Optional));
  }
};

// One storage set of the blade.
struct Set {
  std::optional<uint64_t> SetID;
  std::optional<int64_t> FreeBytes;
  std::optional<spdk::State> State;
  std::optional<int64_t> TotalBytes;
  std::optional<uint64_t> Usage;

  // (total, free); an absent count counts 0.
  std::pair<BigInt, BigInt> Capacity() const;

  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(Set, SetID, json::Optional), JSON_FIELD(Set, FreeBytes, json::Optional),
                          JSON_FIELD(Set, State, json::Optional), JSON_FIELD(Set, TotalBytes, json::Optional),
                          JSON_FIELD(Set, Usage, json::Optional));
  }
};

using Sets = std::vector<Set>;
// (total, free) summed over every set; (0, 0) for none.
std::pair<BigInt, BigInt> Capacity(const Sets& sets);

// The storage blade as the stack describes it.
struct Blade {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(ActiveQPairs, std::optional<uint64_t>);
  SCHEMA_DOC(Description, std::optional<std::string>);
  SCHEMA_DOC(FaultLed, std::optional<uint64_t>);
  SCHEMA_DOC(FirmwareRevision, std::optional<std::string>);
  SCHEMA_DOC(FNA, std::optional<uint64_t>);
  SCHEMA_DOC(IdentifyLed, std::optional<uint64_t>);
  SCHEMA_DOC(ManufactureDate, std::optional<std::string>);
  SCHEMA_DOC(Manufacturer, std::optional<std::string>);
  SCHEMA_DOC(MaxQPairs, std::optional<uint64_t>);
  SCHEMA_DOC(Model, std::optional<std::string>);
  SCHEMA_DOC(PartNumber, std::optional<std::string>);
  SCHEMA_DOC(PowerOnLed, std::optional<uint64_t>);
  SCHEMA_DOC(ReadyToRemoveLed, std::optional<uint64_t>);
  SCHEMA_DOC(Sanicap, std::optional<uint64_t>);
  SCHEMA_DOC(SerialNumber, std::optional<std::string>);
  std::optional<int64_t> SlotNumber;
  SCHEMA_DOC(Sets, spdk::Sets);
  SCHEMA_DOC(Usage, std::optional<uint64_t>);
  SCHEMA_DOC(UUID, std::optional<std::string>);

  // Secure-erase settings the blade supports: [2, 1] with bit 2 of FNA set,
  // else [1]; none without FNA.
  std::vector<int64_t> FNAToSupportedSecureErase() const;
  // Sanitize actions: [2] with bit 0 of Sanicap set, else none.
  std::vector<int64_t> SanicapToSupportedSanitize() const;
  std::string String() const;

  // Sends the locate LED and the description, those of the two that are set.
  Outcome TmqModifyBlade() const;

  static constexpr auto JSONFields() {
    return json::Describe(
        JSON_EMBED(Blade, Schema), JSON_FIELD(Blade, Self, json::Optional),
        JSON_FIELD(Blade, SelfSchema, json::Optional), JSON_FIELD(Blade, ActiveQPairs, json::Optional),
        JSON_FIELD(Blade, ActiveQPairsSchema, json::Optional), JSON_FIELD(Blade, Description, json::Optional),
        JSON_FIELD(Blade, DescriptionSchema, json::Optional), JSON_FIELD(Blade, FaultLed, json::Optional),
        JSON_FIELD(Blade, FaultLedSchema, json::Optional), JSON_FIELD(Blade, FirmwareRevision, json::Optional),
        JSON_FIELD(Blade, FirmwareRevisionSchema, json::Optional), JSON_FIELD(Blade, FNA, json::Optional),
        JSON_FIELD(Blade, FNASchema, json::Optional), JSON_FIELD(Blade, IdentifyLed, json::Optional),
        JSON_FIELD(Blade, IdentifyLedSchema, json::Optional), JSON_FIELD(Blade, ManufactureDate, json::Optional),
        JSON_FIELD(Blade, ManufactureDateSchema, json::Optional), JSON_FIELD(Blade, Manufacturer, json::Optional),
        JSON_FIELD(Blade, ManufacturerSchema, json::Optional), JSON_FIELD(Blade, MaxQPairs, json::Optional),
        JSON_FIELD(Blade, MaxQPairsSchema, json::Optional), JSON_FIELD(Blade, Model, json::Optional),
        JSON_FIELD(Blade, ModelSchema, json::Optional), JSON_FIELD(Blade, PartNumber, json::Optional),
        JSON_FIELD(Blade, PartNumberSchema, json::Optional), JSON_FIELD(Blade, PowerOnLed, json::Optional),
        JSON_FIELD(Blade, PowerOnLedSchema, json::Optional), JSON_FIELD(Blade, ReadyToRemoveLed, json::Optional),
        JSON_FIELD(Blade, ReadyToRemoveLedSchema, json::Optional), JSON_FIELD(Blade, Sanicap, json::Optional),
        JSON_FIELD(Blade, SanicapSchema, json::Optional), JSON_FIELD(Blade, SerialNumber, json::Optional),
        JSON_FIELD(Blade, SerialNumberSchema, json::Optional), JSON_FIELD(Blade, SlotNumber, json::Optional),
        JSON_FIELD(Blade, Sets, json::Optional), JSON_FIELD(Blade, SetsSchema, json::Optional),
        JSON_FIELD(Blade, Usage, json::Optional), JSON_FIELD(Blade, UsageSchema, json::Optional),
        JSON_FIELD(Blade, UUID, json::Optional), JSON_FIELD(Blade, UUIDSchema, json::Optional));
  }
};

// The blade's defaults: 0 for counts and LEDs, "Unknown" for texts, slot
// 255, no FNA or Sanicap.
Blade NewBlade();

// An NVMe-oF host known to the stack.
struct Host {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(Description, std::optional<std::string>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(NQN, std::optional<std::string>);
  SCHEMA_DOC(UUID, std::optional<std::string>);

  std::string String() const;

  // Needs Name; the result is the host with the stack's NQN and UUID.
  Returned<Host> TmqCreateHost() const;
  // Need UUID.
  Outcome TmqDeleteHost() const;
  Outcome TmqModifyHost() const;

  static constexpr auto JSONFields() {
    return json::Describe(JSON_EMBED(Host, Schema), JSON_FIELD(Host, Description, json::Optional),
                          JSON_FIELD(Host, DescriptionSchema, json::Optional), JSON_FIELD(Host, Name, json::Optional),
                          JSON_FIELD(Host, NameSchema, json::Optional), JSON_FIELD(Host, NQN, json::Optional),
                          JSON_FIELD(Host, NQNSchema, json::Optional), JSON_FIELD(Host, UUID, json::Optional),
                          JSON_FIELD(Host, UUIDSchema, json::Optional));
  }
};

// A host with the given one's values (or none).
Host NewHost(const Host* existing = nullptr);

// The connection of one host to one volume; its UUID is the host UUID
// followed directly by the volume UUID.
struct Path {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(HostNQN, std::optional<std::string>);
  SCHEMA_DOC(HostUUID, std::optional<std::string>);
  SCHEMA_DOC(VolumeNQN, std::optional<std::string>);
  SCHEMA_DOC(VolumeUUID, std::optional<std::string>);
  SCHEMA_DOC(UUID, std::optional<std::string>);

  std::string String() const;

  // Need HostUUID and VolumeUUID.
  CreatedPath TmqCreatePath() const;
  Outcome TmqDeletePath() const;

  static constexpr auto JSONFields() {
    return json::Describe(JSON_EMBED(Path, Schema), JSON_FIELD(Path, HostNQN, json::Optional),
                          JSON_FIELD(Path, HostNQNSchema, json::Optional), JSON_FIELD(Path, HostUUID, json::Optional),
                          JSON_FIELD(Path, HostUUIDSchema, json::Optional), JSON_FIELD(Path, VolumeNQN, json::Optional),
                          JSON_FIELD(Path, VolumeNQNSchema, json::Optional),
                          JSON_FIELD(Path, VolumeUUID, json::Optional),
                          JSON_FIELD(Path, VolumeUUIDSchema, json::Optional), JSON_FIELD(Path, UUID, json::Optional),
                          JSON_FIELD(Path, UUIDSchema, json::Optional));
  }
};

// A path with the given one's host and volume values; UUID not taken over.
Path NewPath(const Path* existing = nullptr);

struct VolumeState {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(ID, std::optional<int64_t>);
  SCHEMA_DOC(Name, std::optional<std::string>);

  // The enumerations of the volume-state table.
  void Documented();

  static constexpr auto JSONFields() {
    return json::Describe(JSON_EMBED(VolumeState, Schema), JSON_FIELD(VolumeState, ID, json::Optional),
                          JSON_FIELD(VolumeState, IDSchema, json::Optional),
                          JSON_FIELD(VolumeState, Name, json::Optional),
                          JSON_FIELD(VolumeState, NameSchema, json::Optional));
  }
};

// State n with its name from the table ("" for a number not in it).
VolumeState NewVolumeState(int64_t n);

// An NVMe-oF volume (namespace) carved from a set.
struct Volume {
  SCHEMA_DOC(AllowAnyHost, std::optional<bool>);
  SCHEMA_DOC(ActiveQPairs, std::optional<int64_t>);
  SCHEMA_DOC(Capacity, std::optional<int64_t>);
  SCHEMA_DOC(Connections, std::optional<int64_t>);
  SCHEMA_DOC(ConnectionIPs, std::vector<std::string>);
  SCHEMA_DOC(CreateDate, std::optional<std::string>);
  SCHEMA_DOC(Description, std::optional<std::string>);
  SCHEMA_DOC(Extendable, std::optional<bool>);
  SCHEMA_DOC(Hosts, std::vector<Host>);
  SCHEMA_DOC(LastModified, std::optional<std::string>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(NQN, std::optional<std::string>);
  SCHEMA_DOC(Manufacturer, std::optional<std::string>);
  SCHEMA_DOC(Model, std::optional<std::string>);
  SCHEMA_DOC(SerialNumber, std::optional<std::string>);
  SCHEMA_DOC(SetID, std::optional<uint64_t>);
  std::optional<VolumeState> State;
  SCHEMA_DOC(UUID, std::optional<std::string>);

  std::string String() const;

  // Needs Capacity, Name and SetID; the result is the volume with the
  // stack's NQN and UUID, AllowAnyHost always set.
  Returned<Volume> TmqCreateVolume() const;
  // Need UUID.
  Outcome TmqDeleteVolume() const;
  // Changes the volume, then extends it when Capacity is set (each a request
  // of its own; a failure of the first stops the second).
  Outcome TmqModifyVolume() const;

  static constexpr auto JSONFields() {
    return json::Describe(
        JSON_FIELD(Volume, AllowAnyHost, json::Optional), JSON_FIELD(Volume, AllowAnyHostSchema, json::Optional),
        JSON_FIELD(Volume, ActiveQPairs, json::Optional), JSON_FIELD(Volume, ActiveQPairsSchema, json::Optional),
        JSON_FIELD(Volume, Capacity, json::Optional), JSON_FIELD(Volume, CapacitySchema, json::Optional),
        JSON_FIELD(Volume, Connections, json::Optional), JSON_FIELD(Volume, ConnectionsSchema, json::Optional),
        JSON_FIELD(Volume, ConnectionIPs, json::Optional), JSON_FIELD(Volume, ConnectionIPsSchema, json::Optional),
        JSON_FIELD(Volume, CreateDate, json::Optional), JSON_FIELD(Volume, CreateDateSchema, json::Optional),
        JSON_FIELD(Volume, Description, json::Optional), JSON_FIELD(Volume, DescriptionSchema, json::Optional),
        JSON_FIELD(Volume, Extendable, json::Optional), JSON_FIELD(Volume, ExtendableSchema, json::Optional),
        JSON_FIELD(Volume, Hosts, json::Optional), JSON_FIELD(Volume, HostsSchema, json::Optional),
        JSON_FIELD(Volume, LastModified, json::Optional), JSON_FIELD(Volume, LastModifiedSchema, json::Optional),
        JSON_FIELD(Volume, Name, json::Optional), JSON_FIELD(Volume, NameSchema, json::Optional),
        JSON_FIELD(Volume, NQN, json::Optional), JSON_FIELD(Volume, NQNSchema, json::Optional),
        JSON_FIELD(Volume, Manufacturer, json::Optional), JSON_FIELD(Volume, ManufacturerSchema, json::Optional),
        JSON_FIELD(Volume, Model, json::Optional), JSON_FIELD(Volume, ModelSchema, json::Optional),
        JSON_FIELD(Volume, SerialNumber, json::Optional), JSON_FIELD(Volume, SerialNumberSchema, json::Optional),
        JSON_FIELD(Volume, SetID, json::Optional), JSON_FIELD(Volume, SetIDSchema, json::Optional),
        JSON_FIELD(Volume, State, json::Optional), JSON_FIELD(Volume, UUID, json::Optional),
        JSON_FIELD(Volume, UUIDSchema, json::Optional));
  }
};

// A volume in state 0, or with the given one's values and the state of its
// state number (0 when it has none).
Volume NewVolume(const Volume* existing = nullptr);

// Results of the create methods.
struct CreateHostResponse {
  std::optional<std::string> NQN;
  std::optional<std::string> UUID;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(CreateHostResponse, NQN, json::Optional),
                          JSON_FIELD(CreateHostResponse, UUID, json::Optional));
  }
};
struct CreateVolumeResponse {
  std::optional<std::string> NQN;
  std::optional<std::string> UUID;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(CreateVolumeResponse, NQN, json::Optional),
                          JSON_FIELD(CreateVolumeResponse, UUID, json::Optional));
  }
};
struct CreatePathResponse {
  std::optional<std::string> HostNQN;
  std::optional<std::string> VolumeNQN;
  std::optional<std::string> Warning;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(CreatePathResponse, HostNQN, json::Optional),
                          JSON_FIELD(CreatePathResponse, VolumeNQN, json::Optional),
                          json::Field("warning", &CreatePathResponse::Warning, json::Optional));
  }
};

// Input/output counters of one device; the latencies and the time stamp in
// microseconds.
struct IOStat {
  SCHEMA_DOC(BytesRead, std::optional<uint64_t>);
  SCHEMA_DOC(BytesWritten, std::optional<uint64_t>);
  SCHEMA_DOC(Device, std::optional<std::string>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(NumReadOps, std::optional<uint64_t>);
  SCHEMA_DOC(NumWriteOps, std::optional<uint64_t>);
  SCHEMA_DOC(ReadLatencyUS, std::optional<uint64_t>);
  SCHEMA_DOC(ReadMaxLatencyUS, std::optional<uint64_t>);
  SCHEMA_DOC(TimestampUS, std::optional<uint64_t>);
  SCHEMA_DOC(WriteLatencyUS, std::optional<uint64_t>);
  SCHEMA_DOC(WriteMaxLatencyUS, std::optional<uint64_t>);
  static constexpr auto JSONFields() {
    return json::Describe(
        JSON_FIELD(IOStat, BytesRead, json::Optional), JSON_FIELD(IOStat, BytesReadSchema, json::Optional),
        JSON_FIELD(IOStat, BytesWritten, json::Optional), JSON_FIELD(IOStat, BytesWrittenSchema, json::Optional),
        JSON_FIELD(IOStat, Device, json::Optional), JSON_FIELD(IOStat, DeviceSchema, json::Optional),
        JSON_FIELD(IOStat, Name, json::Optional), JSON_FIELD(IOStat, NameSchema, json::Optional),
        JSON_FIELD(IOStat, NumReadOps, json::Optional), JSON_FIELD(IOStat, NumReadOpsSchema, json::Optional),
        JSON_FIELD(IOStat, NumWriteOps, json::Optional), JSON_FIELD(IOStat, NumWriteOpsSchema, json::Optional),
        JSON_FIELD(IOStat, ReadLatencyUS, json::Optional), JSON_FIELD(IOStat, ReadLatencyUSSchema, json::Optional),
        JSON_FIELD(IOStat, ReadMaxLatencyUS, json::Optional),
        JSON_FIELD(IOStat, ReadMaxLatencyUSSchema, json::Optional), JSON_FIELD(IOStat, TimestampUS, json::Optional),
        JSON_FIELD(IOStat, TimestampUSSchema, json::Optional), JSON_FIELD(IOStat, WriteLatencyUS, json::Optional),
        JSON_FIELD(IOStat, WriteLatencyUSSchema, json::Optional), JSON_FIELD(IOStat, WriteMaxLatencyUS, json::Optional),
        JSON_FIELD(IOStat, WriteMaxLatencyUSSchema, json::Optional));
  }
};
struct IOStats {
  SCHEMA_DOC(IOStat, std::vector<spdk::IOStat>);
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(IOStats, IOStat, json::Optional),
                          JSON_FIELD(IOStats, IOStatSchema, json::Optional));
  }
};

// An outcome with a result, present only on success.
template <class T>
struct Returned : Outcome {
  std::optional<T> Value;
};

struct CreatedPath : Outcome {
  std::optional<spdk::Path> Path;
  std::optional<std::string> Warning;  // the stack's warning, when it sent one
};

struct BladeOutcome : Outcome {
  spdk::Blade Blade;
};

// The blade; the default blade (slot 255) when the stack was not read, next
// to the refusal or failure.
BladeOutcome TmqGetBlade();
// Removes every path of the host.
Outcome TmqDeleteAllPathsForHost(const std::string& hostUUID);

}  // namespace veltrane::fabric::spdk
