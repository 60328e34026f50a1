/*
 * Supplies the state tables, default values, copies and JSON text behind the storage records. The
 * New functions build records that the operations start from or return: TmqGetBlade falls back on
 * the default blade, and the create methods for hosts and volumes copy the caller's record before
 * putting the stack's identifiers in. Volume states are looked up by number in one table, which
 * also feeds the schema enumerations.
 */
#include "libs/fabric/spdk/records.h"

#include "libs/goutil/goutil.h"

namespace veltrane::fabric::spdk {

const std::map<int64_t, std::string> StateMap = {{0, "Unknown"}, {1, "OK"}, {2, "Warning"}, {3, "Critical"}};
// The numbering differs from StateMap: OK is 1 there but 2 here, so a number must be looked up in
// its own table.
const std::map<int64_t, std::string> VolumeStateMap = {
    {0, "Unknown"}, {1, "Uninitialized"}, {2, "OK"}, {3, "Inoperative"}, {4, "Write protected"}};
// The four lists are computed at start-up from the maps above. Objects in one source file are
// initialised from top to bottom, so the maps must stay ahead of them.
const std::vector<int64_t> StateIdsEnum = goutil::EnumsFromMapIntString(StateMap).first;
const std::vector<std::string> StateNamesEnum = goutil::EnumsFromMapIntString(StateMap).second;
const std::vector<int64_t> VolumeStateIdsEnum = goutil::EnumsFromMapIntString(VolumeStateMap).first;
const std::vector<std::string> VolumeStateNamesEnum = goutil::EnumsFromMapIntString(VolumeStateMap).second;

std::pair<BigInt, BigInt> Set::Capacity() const { return {TotalBytes.value_or(0), FreeBytes.value_or(0)}; }

std::pair<BigInt, BigInt> Capacity(const Sets& sets) {
  std::pair<BigInt, BigInt> sum{0, 0};
  for (const Set& s : sets) {
    // For example, a set with 100 total and 40 free plus one with 50 total and no free count give
    // (150, 40).
    auto [total, free] = s.Capacity();
    sum.first += total;
    sum.second += free;
  }
  return sum;
}

// FNA and Sanicap stay absent, so both support lists below come out empty for a default blade.
Blade NewBlade() {
  Blade b;
  b.ActiveQPairs = 0;
  b.Description = "Unknown";
  b.FaultLed = 0;
  b.FirmwareRevision = "Unknown";
  b.IdentifyLed = 0;
  b.ManufactureDate = "Unknown";
  b.Manufacturer = "Unknown";
  b.MaxQPairs = 0;
  b.Model = "Unknown";
  b.PartNumber = "Unknown";
  b.PowerOnLed = 0;
  b.ReadyToRemoveLed = 0;
  b.SerialNumber = "Unknown";
  b.SlotNumber = 255;
  b.Usage = 0;
  b.UUID = "Unknown";
  return b;
}

std::vector<int64_t> Blade::FNAToSupportedSecureErase() const {
  if (!FNA) return {};
  // The mask 4 is bit 2: FNA 5 gives {2, 1}, while 3 gives {1}. A reported 0 also gives {1},
  // unlike an absent FNA.
  if (*FNA & 4) return {2, 1};
  return {1};
}

std::vector<int64_t> Blade::SanicapToSupportedSanitize() const {
  // Only bit 0 counts: Sanicap 3 gives {2}, 2 gives an empty list.
  if (Sanicap && (*Sanicap & 1)) return {2};
  return {};
}

Host NewHost(const Host* existing) {
  Host h;
  if (existing) {
    h.Description = existing->Description;
    h.Name = existing->Name;
    h.NQN = existing->NQN;
    h.UUID = existing->UUID;
  }
  return h;
}

Path NewPath(const Path* existing) {
  Path p;
  if (existing) {
    p.HostNQN = existing->HostNQN;
    p.HostUUID = existing->HostUUID;
    p.VolumeNQN = existing->VolumeNQN;
    p.VolumeUUID = existing->VolumeUUID;
  }
  return p;
}

VolumeState NewVolumeState(int64_t n) {
  VolumeState s;
  s.ID = n;
  // A number outside the table is still kept in ID: 9 gives ID 9 with an empty name.
  auto it = VolumeStateMap.find(n);
  s.Name = it == VolumeStateMap.end() ? std::string() : it->second;
  return s;
}

Volume NewVolume(const Volume* existing) {
  Volume v;
  // Set first so that a null argument also yields a state. The name is always rebuilt from the
  // number, never copied from the existing volume.
  v.State = NewVolumeState(0);
  if (!existing) return v;
  // A volume that carries no state (or no state number) takes state 0.
  if (existing->State && existing->State->ID) v.State = NewVolumeState(*existing->State->ID);
  // Copied field by field, so a field added to Volume has to be added here too, or
  // TmqCreateVolume's result will lack it.
  v.AllowAnyHost = existing->AllowAnyHost;
  v.ActiveQPairs = existing->ActiveQPairs;
  v.Connections = existing->Connections;
  v.ConnectionIPs = existing->ConnectionIPs;
  v.Capacity = existing->Capacity;
  v.CreateDate = existing->CreateDate;
  v.Description = existing->Description;
  v.Extendable = existing->Extendable;
  v.Hosts = existing->Hosts;
  v.LastModified = existing->LastModified;
  v.Manufacturer = existing->Manufacturer;
  v.Model = existing->Model;
  v.Name = existing->Name;
  v.NQN = existing->NQN;
  v.SerialNumber = existing->SerialNumber;
  v.SetID = existing->SetID;
  v.UUID = existing->UUID;
  return v;
}

void VolumeState::Documented() {
  // Each list is filled in only where its schema object exists; assign replaces what the list held
  // before.
  if (IDSchema) IDSchema->SchemaEnum.assign(VolumeStateIdsEnum.begin(), VolumeStateIdsEnum.end());
  if (NameSchema) NameSchema->SchemaEnum.assign(VolumeStateNamesEnum.begin(), VolumeStateNamesEnum.end());
}

std::string Blade::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }
std::string Host::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }
std::string Path::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }
std::string Volume::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

JSON_RECORD_DEFINE(Blade)
JSON_RECORD_DEFINE(Host)
JSON_RECORD_DEFINE(Path)
JSON_RECORD_DEFINE(VolumeState)
JSON_RECORD_DEFINE(Volume)
JSON_RECORD_DEFINE(IOStat)
JSON_RECORD_DEFINE(IOStats)

}  // namespace veltrane::fabric::spdk
