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
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("Blade.", "Blade."), JSON_EMBED(Blade, Schema),
        JSON_DOC(Blade, Self,
                 "Self link to this Blade. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web Linking }",
                 "Self", Optional),
        JSON_DOC(Blade, ActiveQPairs, "active q pairs", "active q pairs", Optional),
        JSON_DOC(Blade, Description, "description", "description", Optional | Writable),
        JSON_DOC(Blade, FaultLed, "fault_led", "fault_led", Optional),
        JSON_DOC(Blade, FirmwareRevision, "firmware_revision", "firmware_revision", Optional),
        JSON_DOC(Blade, FNA, "FNA", "FNA", Optional),
        JSON_DOC(Blade, IdentifyLed, "identify_led", "identify_led", Optional | Writable),
        JSON_DOC(Blade, ManufactureDate, "manufacture date", "manufacture date", Optional),
        JSON_DOC(Blade, Manufacturer, "manufacturer", "manufacturer", Optional),
        JSON_DOC(Blade, MaxQPairs, "maximum q pairs", "maximum q pairs", Optional),
        JSON_DOC(Blade, Model, "model", "model", Optional),
        JSON_DOC(Blade, PartNumber, "part_number", "part_number", Optional),
        JSON_DOC(Blade, PowerOnLed, "power_on_led", "power_on_led", Optional),
        JSON_DOC(Blade, ReadyToRemoveLed, "ready_to_remove_led", "ready_to_remove_led", Optional),
        JSON_DOC(Blade, Sanicap, "sanicap", "sanicap", Optional),
        JSON_DOC(Blade, SerialNumber, "serial_number", "serial_number", Optional),
        JSON_FIELD(Blade, SlotNumber, Optional), JSON_DOC(Blade, Sets, "sets", "sets", Optional),
        JSON_DOC(Blade, Usage, "usage", "usage", Optional), JSON_DOC(Blade, UUID, "uuid", "uuid", Optional));
  }
  JSON_RECORD(Blade);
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
    using json::Optional;
    using json::Writable;
    return json::Describe(json::Own("Host.", "Host."), JSON_EMBED(Host, Schema),
                          JSON_DOC(Host, Description, "description", "description", Optional | Writable),
                          JSON_DOC(Host, Name, "name", "name", Optional | Writable),
                          JSON_DOC(Host, NQN, "nqn", "nqn", Optional | Writable),
                          JSON_DOC(Host, UUID, "uuid", "uuid", Optional));
  }
  JSON_RECORD(Host);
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
    using json::Optional;
    using json::Writable;
    return json::Describe(json::Own("Path.", "Path."), JSON_EMBED(Path, Schema),
                          JSON_DOC(Path, HostNQN, "Host nqn.", "Host nqn.", Optional | Writable),
                          JSON_DOC(Path, HostUUID, "Host uuid.", "Host uuid.", Optional | Writable),
                          JSON_DOC(Path, VolumeNQN, "Volume nqn.", "Volume nqn.", Optional | Writable),
                          JSON_DOC(Path, VolumeUUID, "Volume uuid.", "Volume uuid.", Optional | Writable),
                          JSON_DOC(Path, UUID, "uuid", "uuid", Optional));
  }
  JSON_RECORD(Path);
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
    using json::Optional;
    return json::Describe(json::Own("Volume state.", "Volume state."), JSON_EMBED(VolumeState, Schema),
                          JSON_DOC(VolumeState, ID, "Volume state numeric value.", "ID", Optional),
                          JSON_DOC(VolumeState, Name, "Volume state description.", "Name", Optional));
  }
  JSON_RECORD(VolumeState);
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
    using json::Optional;
    using json::Writable;
    return json::Describe(
        JSON_DOC(Volume, AllowAnyHost,
                 "The host connection capability of the Volume. Model correspondence:{ TMQ | Varnex| "
                 "Volumes.AllowAnyHost }",
                 "AllowAnyHost", Optional | Writable),
        JSON_DOC(Volume, ActiveQPairs, "The current number of Queue Pairs allocated to the Volume.", "ActiveQPairs",
                 Optional),
        JSON_DOC(Volume, Capacity,
                 "Storage capacity of Volume in bytes. Model correspondence:{ DMTF | CIM v2.50 | "
                 "EnabledLogicalElement.FileSystem.FileSystemSize }",
                 "Capacity", Optional),
        JSON_DOC(Volume, Connections, "The current number of Collections allocated to the Volume.", "Connections",
                 Optional),
        JSON_DOC(Volume, ConnectionIPs, "The list of remote connection IPs connected to this Volume.",
                 "ConnectionIPs", Optional),
        JSON_DOC(Volume, CreateDate,
                 "The date and time the Volume was created. Model correspondence:{ DMTF | CIM | "
                 "ManagedSystemElement.InstallDate }",
                 "CreateDate", Optional),
        JSON_DOC(Volume, Description,
                 "The user-defined description for this Volume. Model correspondence:{ DMTF | CIM | "
                 "ManagedElement.Description }",
                 "Description", Optional | Writable),
        JSON_DOC(Volume, Extendable, "Extendable", "Extendable", Optional | Writable),
        JSON_DOC(Volume, Hosts, "Hosts", "Hosts", Optional),
        JSON_DOC(Volume, LastModified,
                 "The date and time the Volume was modified. Model correspondence:{ DMTF | CIM | "
                 "LogicalElement.TimeOfLastStateChange }",
                 "LastModified", Optional),
        JSON_DOC(Volume, Name,
                 "The user-defined name of this Volume. Model correspondence:{ DMTF | CIM | ManagedSystemElement.Name }",
                 "Name", Optional | Writable),
        JSON_DOC(Volume, NQN, "The fabric name for the Volume. Model correspondence:{ TMQ | Varnex| Volumes.Nqn }",
                 "NQN", Optional | Writable),
        JSON_DOC(Volume, Manufacturer,
                 "The manufacturer name for the Volume.  Model correspondence:{ DMTF | CIM | "
                 "ManagedSystemElement.Manufacturer }",
                 "Manufacturer", Optional),
        JSON_DOC(Volume, Model,
                 "The model name or number for the Volume. Model correspondence:{ DMTF | CIM | "
                 "ManagedSystemElement.Model }",
                 "Model", Optional),
        JSON_DOC(Volume, SerialNumber,
                 "The serial number for the Volume. Model correspondence:{ DMTF | CIM | "
                 "ManagedSystemElement.SerialNumber }",
                 "SerialNumber", Optional),
        JSON_DOC(Volume, SetID,
                 "The Pool identifier that this Volume is created from. Model correspondence:{ DMTF | CIM | "
                 "LogicalElement.DeviceID }",
                 "SetID", Optional),
        JSON_FIELD(Volume, State, Optional),
        JSON_DOC(Volume, UUID, "UUID. Model correspondence:{ DMTF | CIM v2.50 | LogicalElement.DeviceID }", "UUID",
                 Optional));
  }
  JSON_RECORD(Volume);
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
    using json::Optional;
    return json::Describe(
        JSON_DOC(IOStat, BytesRead, "Bytes read from the device.", "BytesRead", Optional),
        JSON_DOC(IOStat, BytesWritten, "Bytes written to the device.", "BytesWritten", Optional),
        JSON_DOC(IOStat, Device, "The device the counters belong to.", "Device", Optional),
        JSON_DOC(IOStat, Name, "Name of the device.", "Name", Optional),
        JSON_DOC(IOStat, NumReadOps, "Number of read operations.", "NumReadOps", Optional),
        JSON_DOC(IOStat, NumWriteOps, "Number of write operations.", "NumWriteOps", Optional),
        JSON_DOC(IOStat, ReadLatencyUS, "Read latency in microseconds.", "ReadLatencyUS", Optional),
        JSON_DOC(IOStat, ReadMaxLatencyUS, "Longest read latency in microseconds.", "ReadMaxLatencyUS", Optional),
        JSON_DOC(IOStat, TimestampUS, "Time of the sample in microseconds.", "TimestampUS", Optional),
        JSON_DOC(IOStat, WriteLatencyUS, "Write latency in microseconds.", "WriteLatencyUS", Optional),
        JSON_DOC(IOStat, WriteMaxLatencyUS, "Longest write latency in microseconds.", "WriteMaxLatencyUS",
                 Optional));
  }
  JSON_RECORD(IOStat);
};
// The counters of every device, under "IOStats" (at the top level of the
// document that embeds it).
struct IOStats {
  std::vector<spdk::IOStat> Stats;
  schema::SchemaPtr StatsSchema;
  static constexpr auto JSONFields() {
    return json::Describe(json::DocField("IOStats", &IOStats::Stats, "Input/output counters per device.", "IOStats",
                                         json::Optional),
                          json::Companion("IOStatsSchema", &IOStats::StatsSchema));
  }
  JSON_RECORD(IOStats);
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
