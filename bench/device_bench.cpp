// The data form of a Full device document with every member present (every
// field set, every sub-collection with members): the record writer against
// nlohmann::json's dump of the same tree.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "analytic/analytic.h"
#include "asset/asset.h"
#include "network/connection/connection.h"
#include "network/neighbor/neighbor.h"
#include "network/transceiver/transceiver.h"
#include "network/vlan/vlan.h"
#include "notification/notification.h"
#include "policy/policy.h"
#include "report/report.h"
#include "component/base/element.h"
#include "component/systemclock/systemclock.h"
#include "applicationSettings/applicationsettings.h"
#include "processor/processor.h"
#include "device/device.h"
#include "file/files.h"
#include "informationStructure/informationstructure.h"
#include "job/jobs.h"
#include "libs/cim/location.h"
#include "libs/schema/document.h"
#include "medium/media.h"
#include "memorymodule/module.h"
#include "network/adapter/adapter.h"
#include "network/port/port.h"
#include "performance/performance.h"
#include "pool/pool.h"
#include "element/connector/connector.h"
#include "element/controller/controller.h"
#include "element/expander/expander.h"
#include "fabric/host/host.h"
#include "fabric/path/path.h"
#include "fabric/vlantag/vlantag.h"
#include "element/fan/fan.h"
#include "element/powersupply/powersupply.h"
#include "element/sensor/sensor.h"
#include "element/slot/slot.h"
#include "zoneset/zoneset.h"
#include "telemetry/telemetry.h"
#include "volume/volume.h"

namespace {

using namespace veltrane;

// A collection of the packages that serve their own records: the head and
// the members' heads with a few of their numbers.
template <class C, class M>
std::shared_ptr<C> Served(const std::string& self, int members) {
  // C needs a Bases pointer and a Members list of shared pointers, M a Base pointer. Both heads
  // are allocated here before anything is written through them.
  auto c = std::make_shared<C>();
  c->Bases = std::make_shared<component::base::Bases>();
  c->Bases->Self = self;
  for (int i = 0; i < members; ++i) {
    auto m = std::make_shared<M>();
    m->Base = std::make_shared<component::base::Base>();
    m->Base->ID = "m" + std::to_string(i);
    // self has to end in a slash: ".../Fans/" with i = 0 gives ".../Fans/m0/".
    m->Base->Self = self + "m" + std::to_string(i) + "/";
    m->Base->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
    c->Members.push_back(m);
  }
  return c;
}

// Fills the plain fields first, then builds the sub-documents as locals, and links them into the
// device in one block at the end. Building order therefore doesn't matter; the order of the Set
// calls does.
device::DevicePtr FullDevice() {
  // Prefix of the links built below; the trailing slash is needed because names are appended
  // directly.
  const std::string self = "https://192.168.0.10:8443/Compute/Devices/4c4c4544004a/";
  device::DevicePtr d = device::New({0, 1, 2}, {2, 4});
  d->Self = self;
  d->SelfAliases = {"https://10.0.0.2:8443/Compute/Devices/4c4c4544004a/"};
  d->SystemType = global::NewSystemType(global::SystemTypeComputeN);
  d->Name = "node-17";
  d->ActiveQPairs = 12;
  d->Description = "rack 4, shelf 2";
  d->ID = "4c4c4544004a";
  d->OperatingSystem = cim::NewOperatingSystem(self + "OperatingSystem/", "Linux", "Debian 12", "Linux", false);
  d->ManagementPath = "/mgmt";
  d->SerialNumber = "SN123456";
  d->Model = "R760";
  d->Manufacturer = "Maker";
  d->MaxQPairs = 128;
  d->Capabilities = cim::NewCapabilities({cim::NewCapability(14), cim::NewCapability(16), cim::NewCapability(39)});
  d->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
  d->Status->Details = {"None"};
  d->Hostname = "node-17.example";
  d->DurableName = "naa.5000";
  d->DeviceHandle = "/dev/sda";
  d->IPAddresses = device::NewIPAddresses({"192.168.0.10", "10.0.0.2", "fe80::1"});
  // The assignments run right to left, so all five get false. They are set explicitly so that the
  // fields count as present.
  d->FactoryReset = d->FirmwareActivate = d->Reboot = d->Shutdown = d->AllLog = false;
  d->Architecture = "x86_64";
  // The Bios record must exist before its members can be written through the pointer.
  d->Bios = cim::NewBios();
  d->Bios->Manufacturer = "Maker";
  d->Bios->Version = "2.1.4";
  d->Bios->ReleaseDate = "01/02/2024";
  d->ChassisPackageType = cim::NewChassisPackageType("Rack Mount Chassis");
  d->Rackmountable = cim::NewRackmountChassisPackageType("Rack Mount Chassis");
  // Only created here; it becomes part of the device with the Set call further down. The same
  // holds for the other locals whose names begin with l.
  auto lInformationStructure = std::make_shared<informationStructure::InformationStructure>();
  lInformationStructure->Self = self + "InformationStructure/";
  auto lApplicationSettings = std::make_shared<applicationSettings::ApplicationSettings>();
  lApplicationSettings->Self = self + "ApplicationSettings/";
  lApplicationSettings->Name = "Orbeline Data Center";
  d->Domain = "example";
  // 512 GiB in total and 256 GiB remaining, both beyond the range of a 32-bit integer.
  d->Memory = int64_t{549755813888};
  d->RemainingMemory = int64_t{274877906944};
  d->PredictedLifeLeftPercent = 97;
  d->PowerState = cim::NewPowerState(2, {2, 8});
  d->PowerThrottled = false;
  // The cast comes before the shift, because shifting a plain int by 70 would be undefined. The
  // result, 1180591620717411303424, doesn't fit in 64 bits, so the writer's wide-number path is
  // exercised.
  d->RemainingCapacity = device::BigInt{static_cast<__int128>(1) << 70};
  d->SlotNumber = 3;
  // Three times the remaining capacity, so a third of the total is left.
  d->TotalCapacity = device::BigInt{static_cast<__int128>(3) << 70};
  // These two fit in 64 bits but not in 32, and go through the same BigInt type as the capacities.
  d->RemainingBandwidth = device::BigInt{25000000000};
  d->MaximumBandwidth = device::BigInt{100000000000};
  d->EnclosureCover = "Closed";
  auto lLocation = cim::NewLocation(self + "Location/");
  lLocation->City = "Springfield";
  d->IndicatorLED = cim::NewIndicatorLed(4, false);
  // Accounts carries Self directly instead of through a Bases head, and its members come from
  // NewAccount, so Served can't build it.
  auto lAccounts = std::make_shared<account::Accounts>();
  lAccounts->Self = self + "Accounts/";
  for (int i = 0; i < 4; ++i) {
    auto a = account::NewAccount("user" + std::to_string(i), account::RoleReadOnlyN);
    lAccounts->Members.push_back(a);
  }
  // Built by hand because jobs have fixed names as IDs, plus times, a percentage and a completed
  // status that Served doesn't set.
  auto lJobs = std::make_shared<job::Jobs>();
  lJobs->Bases = std::make_shared<component::base::Bases>();
  lJobs->Bases->Self = self + "Jobs/";
  for (const char* id : {"Reboot", "FirmwareUpdate", "FactoryReset"}) {
    auto j = std::make_shared<job::Job>();
    j->Base = std::make_shared<component::base::Base>();
    j->Base->ID = id;
    // self is a std::string, so the chain concatenates even though id is a plain character
    // pointer: ".../Jobs/Reboot/".
    j->Base->Self = self + "Jobs/" + id + "/";
    j->StartTime = j->ElapsedTime = "05-Mar-2024 14:07:09 UTC";
    j->PercentComplete = 100;
    j->Status = cim::NewStatus(cim::SystemStateCompletedN, cim::HealthOkN);
    lJobs->Members.push_back(j);
  }
  auto lSupport = device::NewSupport();
  lSupport->Self = self + "Support/";
  lSupport->RemoteDebug = false;
  // The second argument is the number of members and so sets how much each collection adds to the
  // document. The 21 collections made by Served hold 168 members in all; Media, Sensors and Slots
  // supply 72 of them. Changing a count changes the byte counter and the times of both benchmarks,
  // so earlier results are no longer comparable.
  auto lConnections = Served<network::connection::Connections, network::connection::Connection>(self + "Connections/", 4);
  auto lNeighbors = Served<network::neighbor::Neighbors, network::neighbor::Neighbor>(self + "Neighbors/", 4);
  auto lTransceivers = Served<network::transceiver::Transceivers, network::transceiver::Transceiver>(self + "Transceivers/", 4);
  auto lAdapters = Served<network::adapter::Adapters, network::adapter::Adapter>(self + "Adapters/", 2);
  auto lConnectors = Served<element::connector::Connectors, element::connector::Connector>(self + "Connectors/", 4);
  auto lControllers = Served<element::controller::Controllers, element::controller::Controller>(self + "Controllers/", 2);
  auto lExpanders = Served<element::expander::Expanders, element::expander::Expander>(self + "Expanders/", 2);
  auto lFans = Served<element::fan::Fans, element::fan::Fan>(self + "Fans/", 6);
  auto lFiles = Served<file::Files, file::File>(self + "Files/", 8);
  auto lHosts = Served<fabric::host::Hosts, fabric::host::Host>(self + "Hosts/", 4);
  auto lMedia = Served<medium::Media, medium::Medium>(self + "Media/", 24);
  auto lPaths = Served<fabric::path::Paths, fabric::path::Path>(self + "Paths/", 8);
  auto lPerformance = std::make_shared<performance::Performance>();
  lPerformance->Self = self + "Performance/";
  auto lPools = Served<pool::Pools, pool::Pool>(self + "Pools/", 2);
  auto lPorts = Served<network::port::Ports, network::port::Port>(self + "Ports/", 4);
  auto lPowerSupplies = Served<element::powersupply::PowerSupplies, element::powersupply::PowerSupply>(self + "PowerSupplies/", 2);
  // The collection has a Bases head as in Served, but each processor takes Self, ID and Status on
  // itself rather than through a Base, so the loop is written out.
  auto lProcessors = std::make_shared<processor::Processors>();
  lProcessors->Bases = std::make_shared<component::base::Bases>();
  lProcessors->Bases->Self = self + "Processors/";
  for (int i = 0; i < 2; ++i) {
    auto cpu = std::make_shared<processor::Processor>();
    cpu->Self = self + "Processors/CPU" + std::to_string(i) + "/";
    // ID and Name get the same text, "CPU0" and "CPU1", which also ends the link above.
    cpu->ID = cpu->Name = "CPU" + std::to_string(i);
    cpu->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
    cpu->Cores = 16;
    lProcessors->Members.push_back(cpu);
  }
  auto lSensors = Served<element::sensor::Sensors, element::sensor::Sensor>(self + "Sensors/", 24);
  auto lSlots = Served<element::slot::Slots, element::slot::Slot>(self + "Slots/", 24);
  auto lSystemClock = std::make_shared<component::systemclock::SystemClock>();
  lSystemClock->Self = self + "SystemClock/";
  auto lVLANs = Served<network::vlan::VLANs, network::vlan::VLAN>(self + "VLANs/", 4);
  auto lVLANTags = Served<fabric::vlantag::VLANTags, fabric::vlantag::VLANTag>(self + "VLANTags/", 4);
  auto lVolumes = Served<volume::Volumes, volume::Volume>(self + "Volumes/", 16);
  auto lModules = Served<memorymodule::Modules, memorymodule::Module>(self + "Modules/", 16);
  auto lZoneSets = std::make_shared<zoneset::ZoneSets>();
  lZoneSets->Self = self + "ZoneSets/";
  lZoneSets->Type = zoneset::NewType(0);
  // The members come from the zoneset package's own table function rather than from a loop here.
  lZoneSets->Members = zoneset::getZoneSets102("2", "E1");
  auto lAssets = std::make_shared<asset::Assets>();  // the link alone
  auto lAnalytics = std::make_shared<analytic::Analytics>();  // the link alone
  auto lNotifications = std::make_shared<notification::Notifications>();  // the link alone
  auto lPolicies = std::make_shared<policy::Policies>();  // the link alone
  auto lReports = std::make_shared<report::Reports>();  // the link alone
  auto lTelemetry = std::make_shared<telemetry::Telemetry>();
  lTelemetry->Self = self + "Telemetry/";
  lTelemetry->LastAccessed = "05-Mar-2024 14:07:09 UTC";
  // Handed over as JSON text instead of records. It must be well formed, because the dump
  // benchmark parses the complete document.
  lTelemetry->Members = telemetry::RawJSON{R"({"Devices":[{"ID":"m0"},{"ID":"m1"},{"ID":"m2"},{"ID":"m3"}]})"};
  // Linked in the order the document shows them.
  d->Set("InformationStructure", lInformationStructure, device::Place::AfterChassisPackageType);
  d->Set("ApplicationSettings", lApplicationSettings, device::Place::AfterChassisPackageType);
  d->Set("Connections", lConnections, device::Place::BeforeIndicatorLED);
  d->Set("Neighbors", lNeighbors, device::Place::BeforeIndicatorLED);
  d->Set("Transceivers", lTransceivers, device::Place::BeforeIndicatorLED);
  d->Set("Location", lLocation, device::Place::BeforeIndicatorLED);
  // From here on no Place is given, so Set's default position applies to all the remaining
  // sub-documents, again in call order.
  d->Set("Accounts", lAccounts);
  d->Set("Adapters", lAdapters);
  d->Set("Connectors", lConnectors);
  d->Set("Controllers", lControllers);
  d->Set("Expanders", lExpanders);
  d->Set("Fans", lFans);
  d->Set("Files", lFiles);
  d->Set("Hosts", lHosts);
  d->Set("Jobs", lJobs);
  d->Set("Media", lMedia);
  d->Set("Paths", lPaths);
  d->Set("Performance", lPerformance);
  d->Set("Pools", lPools);
  d->Set("Ports", lPorts);
  d->Set("PowerSupplies", lPowerSupplies);
  d->Set("Processors", lProcessors);
  d->Set("Sensors", lSensors);
  d->Set("Slots", lSlots);
  d->Set("Support", lSupport);
  d->Set("SystemClock", lSystemClock);
  d->Set("VLANs", lVLANs);
  d->Set("VLANTags", lVLANTags);
  d->Set("Volumes", lVolumes);
  d->Set("Modules", lModules);
  d->Set("ZoneSets", lZoneSets);
  d->Set("Assets", lAssets);
  d->Set("Analytics", lAnalytics);
  d->Set("Notifications", lNotifications);
  d->Set("Policies", lPolicies);
  d->Set("Reports", lReports);
  d->Set("Telemetry", lTelemetry);
  return d;
}

// Built on the first call and kept for the whole process, so both benchmarks work from the same
// device. Neither may change it, or the two would no longer measure the same content.
const device::DevicePtr& Doc() {
  static const device::DevicePtr d = FullDevice();
  return d;
}

void BM_DeviceDataForm(benchmark::State& state) {
  // The document wrapper is made once, outside the loop; the timed part is the rendering and the
  // string it allocates.
  const schema::Document doc(Doc());
  size_t bytes = 0;
  for (auto _ : state) {
    // A new string in each iteration, as in the dump benchmark, so both pay for growing and
    // freeing their output.
    std::string out = doc.Data();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DeviceDataForm);

void BM_DeviceNlohmannDump(benchmark::State& state) {
  // Parsing the record writer's own output gives nlohmann the same content to write. The tree is
  // static because the library may call this function several times while it settles on an
  // iteration count, and the parse is needed only once.
  static const nlohmann::json tree = nlohmann::json::parse(schema::Document(Doc()).Data());
  size_t bytes = 0;
  for (auto _ : state) {
    // dump without arguments writes compact text, with keys in sorted order rather than the
    // device's. An integer too large for 64 bits would have been parsed as a double and come out
    // in another form, so the byte counters of the two benchmarks need not be equal.
    std::string out = tree.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // The size of the last output; it is the same in each iteration, since the tree doesn't change.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DeviceNlohmannDump);

}  // namespace

BENCHMARK_MAIN();
