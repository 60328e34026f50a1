// The data form of a Full device document with every member present (every
// field set, every sub-collection with members): the record writer against
// nlohmann::json's dump of the same tree.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "account/account.h"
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

template <class C>
std::shared_ptr<C> Pending(const std::string& self, int members) {
  auto c = std::make_shared<C>();
  c->Self = self;
  for (int i = 0; i < members; ++i)
    c->Members.push_back(json::Any(nlohmann::json{{"ID", "m" + std::to_string(i)},
                                                  {"Self", self + "m" + std::to_string(i) + "/"},
                                                  {"Name", "Member " + std::to_string(i)},
                                                  {"Status", {{"State", {{"ID", 16}, {"Name", "In service"}}}}}}));
  return c;
}

// A collection of the packages that serve their own records: the head and
// the members' heads with a few of their numbers.
template <class C, class M>
std::shared_ptr<C> Served(const std::string& self, int members) {
  auto c = std::make_shared<C>();
  c->Bases = std::make_shared<component::base::Bases>();
  c->Bases->Self = self;
  for (int i = 0; i < members; ++i) {
    auto m = std::make_shared<M>();
    m->Base = std::make_shared<component::base::Base>();
    m->Base->ID = "m" + std::to_string(i);
    m->Base->Self = self + "m" + std::to_string(i) + "/";
    m->Base->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
    c->Members.push_back(m);
  }
  return c;
}

device::DevicePtr FullDevice() {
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
  d->FactoryReset = d->FirmwareActivate = d->Reboot = d->Shutdown = d->AllLog = false;
  d->Architecture = "x86_64";
  d->Bios = cim::NewBios();
  d->Bios->Manufacturer = "Maker";
  d->Bios->Version = "2.1.4";
  d->Bios->ReleaseDate = "01/02/2024";
  d->ChassisPackageType = cim::NewChassisPackageType("Rack Mount Chassis");
  d->Rackmountable = cim::NewRackmountChassisPackageType("Rack Mount Chassis");
  d->InformationStructure = std::make_shared<informationStructure::InformationStructure>();
  d->InformationStructure->Self = self + "InformationStructure/";
  d->ApplicationSettings = std::make_shared<applicationSettings::ApplicationSettings>();
  d->ApplicationSettings->Self = self + "ApplicationSettings/";
  d->ApplicationSettings->Name = "Orbeline Data Center";
  d->Domain = "example";
  d->Memory = int64_t{549755813888};
  d->RemainingMemory = int64_t{274877906944};
  d->PredictedLifeLeftPercent = 97;
  d->PowerState = cim::NewPowerState(2, {2, 8});
  d->PowerThrottled = false;
  d->RemainingCapacity = device::BigInt{static_cast<__int128>(1) << 70};
  d->SlotNumber = 3;
  d->TotalCapacity = device::BigInt{static_cast<__int128>(3) << 70};
  d->RemainingBandwidth = device::BigInt{25000000000};
  d->MaximumBandwidth = device::BigInt{100000000000};
  d->EnclosureCover = "Closed";
  d->Location = cim::NewLocation(self + "Location/");
  d->Location->City = "Springfield";
  d->IndicatorLED = cim::NewIndicatorLed(4, false);
  d->Accounts = std::make_shared<account::Accounts>();
  d->Accounts->Self = self + "Accounts/";
  for (int i = 0; i < 4; ++i) {
    auto a = account::NewAccount("user" + std::to_string(i), account::RoleReadOnlyN);
    d->Accounts->Members.push_back(a);
  }
  d->Jobs = std::make_shared<job::Jobs>();
  d->Jobs->Bases = std::make_shared<component::base::Bases>();
  d->Jobs->Bases->Self = self + "Jobs/";
  for (const char* id : {"Reboot", "FirmwareUpdate", "FactoryReset"}) {
    auto j = std::make_shared<job::Job>();
    j->Base = std::make_shared<component::base::Base>();
    j->Base->ID = id;
    j->Base->Self = self + "Jobs/" + id + "/";
    j->StartTime = j->ElapsedTime = "05-Mar-2024 14:07:09 UTC";
    j->PercentComplete = 100;
    j->Status = cim::NewStatus(cim::SystemStateCompletedN, cim::HealthOkN);
    d->Jobs->Members.push_back(j);
  }
  d->Support = device::NewSupport();
  d->Support->Self = self + "Support/";
  d->Support->RemoteDebug = false;
  d->Connections = Pending<network::connection::Connections>(self + "Connections/", 4);
  d->Neighbors = Pending<network::neighbor::Neighbors>(self + "Neighbors/", 4);
  d->Transceivers = Pending<network::transceiver::Transceivers>(self + "Transceivers/", 4);
  d->Adapters = Served<network::adapter::Adapters, network::adapter::Adapter>(self + "Adapters/", 2);
  d->Connectors = Served<element::connector::Connectors, element::connector::Connector>(self + "Connectors/", 4);
  d->Controllers = Served<element::controller::Controllers, element::controller::Controller>(self + "Controllers/", 2);
  d->Expanders = Served<element::expander::Expanders, element::expander::Expander>(self + "Expanders/", 2);
  d->Fans = Served<element::fan::Fans, element::fan::Fan>(self + "Fans/", 6);
  d->Files = Served<file::Files, file::File>(self + "Files/", 8);
  d->Hosts = Served<fabric::host::Hosts, fabric::host::Host>(self + "Hosts/", 4);
  d->Media = Served<medium::Media, medium::Medium>(self + "Media/", 24);
  d->Paths = Served<fabric::path::Paths, fabric::path::Path>(self + "Paths/", 8);
  d->Performance = std::make_shared<performance::Performance>();
  d->Performance->Self = self + "Performance/";
  d->Pools = Served<pool::Pools, pool::Pool>(self + "Pools/", 2);
  d->Ports = Served<network::port::Ports, network::port::Port>(self + "Ports/", 4);
  d->PowerSupplies = Served<element::powersupply::PowerSupplies, element::powersupply::PowerSupply>(self + "PowerSupplies/", 2);
  d->Processors = std::make_shared<processor::Processors>();
  d->Processors->Bases = std::make_shared<component::base::Bases>();
  d->Processors->Bases->Self = self + "Processors/";
  for (int i = 0; i < 2; ++i) {
    auto cpu = std::make_shared<processor::Processor>();
    cpu->Self = self + "Processors/CPU" + std::to_string(i) + "/";
    cpu->ID = cpu->Name = "CPU" + std::to_string(i);
    cpu->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
    cpu->Cores = 16;
    d->Processors->Members.push_back(cpu);
  }
  d->Sensors = Served<element::sensor::Sensors, element::sensor::Sensor>(self + "Sensors/", 24);
  d->Slots = Served<element::slot::Slots, element::slot::Slot>(self + "Slots/", 24);
  d->SystemClock = std::make_shared<component::systemclock::SystemClock>();
  d->SystemClock->Self = self + "SystemClock/";
  d->VLANs = Pending<network::vlan::VLANs>(self + "VLANs/", 4);
  d->VLANTags = Served<fabric::vlantag::VLANTags, fabric::vlantag::VLANTag>(self + "VLANTags/", 4);
  d->Volumes = Served<volume::Volumes, volume::Volume>(self + "Volumes/", 16);
  d->Modules = Served<memorymodule::Modules, memorymodule::Module>(self + "Modules/", 16);
  d->ZoneSets = std::make_shared<zoneset::ZoneSets>();
  d->ZoneSets->Self = self + "ZoneSets/";
  d->ZoneSets->Type = zoneset::NewType(0);
  d->ZoneSets->Members = zoneset::getZoneSets102("2", "E1");
  d->Assets = Pending<asset::Assets>(self + "Assets/", 4);
  d->Analytics = Pending<analytic::Analytics>(self + "Analytics/", 4);
  d->Notifications = Pending<notification::Notifications>(self + "Notifications/", 4);
  d->Policies = Pending<policy::Policies>(self + "Policies/", 4);
  d->Reports = Pending<report::Reports>(self + "Reports/", 4);
  d->Subscriptions = Pending<subscription::Subscriptions>(self + "Subscriptions/", 4);
  d->Alerts = Pending<alert::Alerts>(self + "Alerts/", 4);
  d->Telemetry = std::make_shared<telemetry::Telemetry>();
  d->Telemetry->Self = self + "Telemetry/";
  d->Telemetry->LastAccessed = "05-Mar-2024 14:07:09 UTC";
  d->Telemetry->Members = telemetry::RawJSON{R"({"Devices":[{"ID":"m0"},{"ID":"m1"},{"ID":"m2"},{"ID":"m3"}]})"};
  return d;
}

const device::DevicePtr& Doc() {
  static const device::DevicePtr d = FullDevice();
  return d;
}

void BM_DeviceDataForm(benchmark::State& state) {
  const schema::Document doc(Doc());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.Data();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DeviceDataForm);

void BM_DeviceNlohmannDump(benchmark::State& state) {
  static const nlohmann::json tree = nlohmann::json::parse(schema::Document(Doc()).Data());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = tree.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DeviceNlohmannDump);

}  // namespace

BENCHMARK_MAIN();
