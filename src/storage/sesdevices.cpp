// The device documents of the host's SCSI enclosures, built from their
// enclosure pages for one request: the summary form (identity, status and
// its explanations) for the collection, the full form (every sub-resource
// the enclosure's status page lists) for a request that names a device or
// "Full".
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/element.h"
#include "component/base/call.h"
#include "global/devicetype.h"
#include "global/context.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/cim/location.h"
#include "libs/logx/log.h"
#include "libs/logx/parallel.h"
#include "libs/netx/httpx/uri.h"
#include "libs/scsi/ses/pages.h"
#include "libs/scsi/spc/inquiry.h"
#include "platform/fmt/fmt.h"
#include "element/connector/connector.h"
#include "element/controller/controller.h"
#include "element/expander/expander.h"
#include "element/fan/fan.h"
#include "element/powersupply/powersupply.h"
#include "element/sensor/sensor.h"
#include "element/slot/slot.h"
#include "storage/collections.h"
#include "storage/storage.h"

namespace veltrane::storage {

namespace httpx = netx::httpx;
namespace ses = scsi::ses;

namespace {

// The pages the full form reads, when the enclosure lists them as supported.
constexpr uint8_t kNeededPages[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x0A};

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
bool Has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
std::string ItemText(const ses::ItemRef& i) { return i ? std::string(TrimSpace(i->String())) : std::string(); }

std::shared_ptr<cim::Capabilities> CapabilitiesOf(std::initializer_list<int64_t> ids) {
  std::vector<std::shared_ptr<cim::Capability>> members;
  for (int64_t id : ids) members.push_back(cim::NewCapability(id));
  return cim::NewCapabilities(std::move(members));
}

// The capability list by maker and model; each matching row replaces the
// list, so the last one wins.
std::shared_ptr<cim::Capabilities> EnclosureCapabilities(std::string_view manufacturer, std::string_view model) {
  auto caps = CapabilitiesOf({3, 15, 31, 47202});
  if (!Has(manufacturer, "LSI") && !Has(manufacturer, "MSCC")) return caps;
  if (Has(model, "SAS3")) caps = CapabilitiesOf({3, 15, 31, 37001, 47202});
  if (Has(model, "VirtualSES")) caps = CapabilitiesOf({3, 15, 31, 37002, 47202});
  if (Has(model, "MegaRAID") || Has(model, "1100-8e")) caps = CapabilitiesOf({3, 15, 30, 31, 47202});
  return caps;
}

// The overall element of a type is its list's first entry.
template <class List>
uint64_t OverallCode(const List& list) {
  return list.empty() ? ses::EscUnsupported : list.front().GetElementStatusCode();
}

// The summary's explanations: the enclosure health, then per element type
// the state of its overall element.
void SummaryDetails(const ses::Page02* p2, int64_t health, std::vector<std::string>& details) {
  if (health == cim::HealthDegradedWarningN) details.emplace_back("Warning: One or more components have Warning status.");
  if (health == cim::HealthCriticalFailureN) details.emplace_back("Critical: One or more components have Critical status.");
  if (!p2) return;
  auto add = [&](uint64_t code, std::string_view what) {
    if (code == ses::EscCritical) details.push_back(fmt::Sprintf("Critical: %s in critical condition", what));
    if (code == ses::EscNoncritical) details.push_back(fmt::Sprintf("Warning: %s in degraded condition", what));
  };
  add(OverallCode(p2->ElementEnclosures), "Enclosure");
  add(OverallCode(p2->ElementSASExpanders), "Expander");
  add(OverallCode(p2->ElementEsces), "Controller");
  add(OverallCode(p2->ElementFans), "Fan");
  add(OverallCode(p2->ElementSASConnectors), "Connector");
  add(OverallCode(p2->ElementPowerSupplies), "Power Supply");
  add(OverallCode(p2->ElementArrayDeviceSlots), "Media Slot");
  add(OverallCode(p2->ElementTemperatureSensors), "Temperature Sensor");
  add(OverallCode(p2->ElementVoltageSensors), "Voltage Sensor");
  add(OverallCode(p2->ElementCurrentSensors), "Current Sensor");
  add(OverallCode(p2->ElementDoors), "Cover Sensor");
}

// The power state a "-J" model reports in byte 24 of its String In page.
cim::PowerStateN JPowerState(const ses::Page04* p4) {
  if (!p4 || !p4->PrimarySubenclosureStringIOData) return cim::PowerStateUnknownN;
  const std::string bytes = p4->PrimarySubenclosureStringIOData->StringBytes();
  std::vector<std::string_view> tokens;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find(' ', pos);
    if (end == std::string::npos) end = bytes.size();
    tokens.emplace_back(std::string_view(bytes).substr(pos, end - pos));
    pos = end + 1;
  }
  if (tokens.size() <= 23) return cim::PowerStateUnknownN;
  if (Has(tokens[23], "03")) return cim::PowerStateOnN;
  if (Has(tokens[23], "00")) return cim::PowerStateSleepDeepN;
  return cim::PowerStateUnknownN;
}

// Appends the link of every member of `c` whose first health is none of
// `healthy` (and, with `skipPairs`, whose link has no "__") to `details`.
template <class C>
void AppendUnhealthy(const std::shared_ptr<C>& c, std::vector<std::string>& details,
                     std::initializer_list<int64_t> healthy = {cim::HealthOkN}, bool skipPairs = false) {
  if (!c) return;
  for (const auto& m : c->Members) {
    if (!m || !m->Base || !m->Base->Self || !m->Base->Status || m->Base->Status->Health.empty()) continue;
    const auto& first = m->Base->Status->Health.front();
    const int64_t h = first && first->ID ? *first->ID : 0;
    if (std::find(healthy.begin(), healthy.end(), h) != healthy.end()) continue;
    const std::string& self = *m->Base->Self;
    if (skipPairs && self.find("__") != std::string::npos) continue;
    details.push_back(self);
  }
}

// The members of the element collections that are not OK name themselves
// in the details, by element type (an empty slot or a disabled one is no
// fault; a sensor pair is not listed).
void AppendUnhealthyElements(const device::Device& dv, std::vector<std::string>& details) {
  AppendUnhealthy(dv.Find<element::expander::Expanders>("Expanders"), details);
  AppendUnhealthy(dv.Find<element::controller::Controllers>("Controllers"), details);
  AppendUnhealthy(dv.Find<element::fan::Fans>("Fans"), details);
  AppendUnhealthy(dv.Find<element::connector::Connectors>("Connectors"), details);
  AppendUnhealthy(dv.Find<element::powersupply::PowerSupplies>("PowerSupplies"), details);
  AppendUnhealthy(dv.Find<element::slot::Slots>("Slots"), details, {cim::HealthOkN, 65536, 65539});
  AppendUnhealthy(dv.Find<element::sensor::Sensors>("Sensors"), details, {cim::HealthOkN}, true);
}

struct Identity {
  std::string id, name, serial, model, manufacturer, firmware, encID;
  bool known = false;  // page 0x01 has an enclosure descriptor
};

Identity IdentityOf(const enclosure::SesEnclosure& enc) {
  Identity out;
  const ses::Pages* pages = enc.SCSIEnclosureDevice ? enc.SCSIEnclosureDevice->Pages.get() : nullptr;
  if (!pages || !pages->Page01 || pages->Page01->EnclosureDescriptors.empty()) return out;
  const ses::EnclosureDescriptor& d = pages->Page01->EnclosureDescriptors.front();
  out.known = true;
  out.firmware = ItemText(d.ProductRevisionLevel);
  out.model = ItemText(d.ProductIdentification);
  out.manufacturer = ItemText(d.EnclosureVendorIdentification);
  out.encID = httpx::MakeID(enc.ID());
  std::string text;
  auto [index, err] = pages->Page01->ElementTypeDescriptorIndex(ses::SesElementCodeEnclosure);
  if (!err && pages->Page07) text = pages->Page07->DescriptorString(index, 1, false);
  out.id = out.name = out.serial = out.encID;
  if (text.empty()) return out;
  if (!Has(text, ",")) {
    out.name = out.serial = text;
    return out;
  }
  // "<a>,<b>,<serial>": a serial number with "-A" or "-B" names one half of
  // a multi-tenant enclosure.
  std::vector<std::string_view> fields;
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    fields.emplace_back(std::string_view(text).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // A descriptor with fewer fields names no serial number.
  out.serial = fields.size() > 2 ? std::string(TrimSpace(fields[2])) : std::string();
  if (Has(out.serial, "-A")) out.id = out.encID + "-A";
  else if (Has(out.serial, "-B")) out.id = out.encID + "-B";
  out.name = out.id;
  return out;
}

using element::controller::Controllers;

// The enclosure's modules as their collection reads them. The summary only
// looks at them: the log bundles a "telemetry=true" request has the
// collection collect are left to the full form, which links it.
std::shared_ptr<Controllers> ModulesOf(http::Request& r, const enclosure::SesEnclosure& enc, bool summary) {
  if (!summary) return element::controller::NewSes(r, &enc);
  const ses::Page02* p2 = component::base::StatusPage(&enc);
  if (!p2 || p2->ElementEsces.empty()) return nullptr;
  auto c = component::base::NewElements<element::controller::Controller>(
      r, element::controller::kControllers, &enc, component::base::Elements(p2->ElementEsces));
  element::controller::Load(*c, r);
  return c;
}

// The SAS address the enclosure answers on: the NAA designator that opens
// its identification page, as lower-case hex (the modules' durable names
// are written the same way), or "".
std::string ConnectedAddress(const scsi::Device& dev) {
  const scsi::spc::StandardInquiry* inq = dev.StandardInquiry.get();
  if (!inq || !inq->VPDPages || !inq->VPDPages->StandardInquiryVPD83) return {};
  const auto& designators = inq->VPDPages->StandardInquiryVPD83->DesignationDescriptors;
  if (designators.empty() || !designators.front().NaaSpecificData) return {};
  return designators.front().NaaSpecificData->Hex();
}

// The I/O module (1: A, 2: B) the host reaches the enclosure through, the
// module whose durable name is the connected address, and the firmware
// version: the module's own when it reports one. With host expansion
// modules the modules stand IOM A, HEM A, IOM B, HEM B, and the address is
// that of the expansion module behind the I/O module.
struct InBand {
  std::optional<int64_t> slot;
  std::string version;
};
InBand InBandModule(const Controllers& modules, bool hemModules, std::string_view address, std::string firmware) {
  InBand out{.version = std::move(firmware)};
  const auto& m = modules.Members;
  auto durable = [&](size_t i) { return m[i] && m[i]->DurableName == address; };
  auto named = [&](size_t i, std::string_view id) {
    return m[i] && m[i]->Base && m[i]->Base->Name && Has(*m[i]->Base->Name, id);
  };
  auto take = [&](int64_t slot, size_t i) {
    out.slot = slot;
    if (m[i] && m[i]->Version && !m[i]->Version->empty()) out.version = *m[i]->Version;
  };
  if (hemModules) {
    if (durable(1) && named(0, "IOModuleAFRU")) take(1, 0);
    else if (durable(1) && named(0, "IOModuleBFRU")) take(2, 0);
    else if (m.size() >= 4 && durable(3) && named(2, "IOModuleBFRU")) take(2, 2);
    return out;
  }
  // A later match overrides an earlier one.
  for (size_t i = 0; i < m.size(); ++i) {
    if (!durable(i)) continue;
    if (i == 0 && named(0, "IOModuleAFRU")) take(1, 0);
    if (i == 1 || (i == 0 && named(0, "IOModuleBFRU"))) take(2, i);
  }
  return out;
}

// The device document of one enclosure.
device::DevicePtr SesDevice(http::Request& r, Context& ctx, enclosure::SesEnclosure& enc, bool summary,
                            bool registerRoutes) {
  const logx::ExecSource& exs = ExecSource();
  scsi::Device& sesDev = *enc.SCSIEnclosureDevice;

  // The drives the enclosure holds, with their namespaces and partitions,
  // one entry per drive.
  if (!ctx.blockDevices) ctx.blockDevices = osx::BlockDevices(exs);
  enc.AttachedNvmeDevices.AddNamespacesAndPartitions(exs, *ctx.blockDevices, false);
  enc.AttachedSCSIDevices.GetPartitions(exs, *ctx.blockDevices, std::nullopt);
  enc.AttachedNvmeDevices.ConsolidateDuplicates();
  enc.AttachedSCSIDevices.ConsolidateDuplicates();

  if (!summary) {
    // The pages this request's inventory read are used again (read once per
    // request); the others the document needs are read now, and a page the
    // enclosure does not list is left out as from a fresh read.
    std::shared_ptr<ses::Pages> pages = sesDev.Pages;
    if (!pages || !pages->Page00 || !pages->Page00->SupportedPageList) {
      pages = std::make_shared<ses::Pages>();
      pages->DeviceHandle = sesDev.DeviceHandle;
      pages->Page00 = std::make_unique<ses::Page00>();
      (void)pages->GetPage00(&exs);
    }
    std::vector<uint8_t> wanted;
    if (pages->Page00->SupportedPageList) {
      auto supported = pages->Page00->SupportedPageList->Value();
      for (uint8_t code : kNeededPages)
        if (std::find(supported.begin(), supported.end(), code) != supported.end()) wanted.push_back(code);
    }
    auto unwanted = [&](uint8_t code) { return std::find(wanted.begin(), wanted.end(), code) == wanted.end(); };
    if (unwanted(0x01)) pages->Page01.reset();
    if (unwanted(0x02)) pages->Page02.reset();
    if (unwanted(0x03)) pages->Page03.reset();
    if (unwanted(0x04)) pages->Page04.reset();
    if (unwanted(0x05)) pages->Page05.reset();
    if (unwanted(0x07)) pages->Page07.reset();
    if (unwanted(0x0A)) pages->Page0A.reset();
    if (!wanted.empty()) (void)pages->GetSesSupportedPages(&exs, wanted);
    sesDev.Pages = std::move(pages);
  }
  const ses::Pages* pages = sesDev.Pages.get();
  const ses::Page02* p2 = pages ? pages->Page02.get() : nullptr;

  device::DevicePtr dv = device::New({}, {});
  dv->ownDescription = "SCSI/SES Device instance.";
  dv->ownTitle = "SCSI/SES Device";
  dv->offered.Reboot = dv->offered.FirmwareActivate = dv->offered.AllLog = true;
  dv->HTTPInformationSchema = instanceHTTPInformationSchema();

  Identity id = IdentityOf(enc);

  // The modules; the second names host expansion modules when the
  // enclosure has them, which the request keeps.
  std::shared_ptr<Controllers> modules = ModulesOf(r, enc, summary);
  const bool hemModules = modules && modules->Members.size() >= 2 && modules->Members[1] &&
                          modules->Members[1]->Base && modules->Members[1]->Base->ID &&
                          Has(*modules->Members[1]->Base->ID, "HEM");
  if (hemModules) ctx.hemPresent = true;
  std::optional<int64_t> slotNumber;
  if (modules && modules->Members.size() >= 2 && p2 && !p2->ElementEsces.empty()) {
    if (const std::string address = ConnectedAddress(sesDev); !address.empty()) {
      InBand in = InBandModule(*modules, hemModules, address, std::move(id.firmware));
      slotNumber = in.slot;
      id.firmware = std::move(in.version);
    }
  }

  dv->Capabilities = id.known ? EnclosureCapabilities(id.manufacturer, id.model) : CapabilitiesOf({3, 15, 31, 47202});
  dv->Model = id.model;
  dv->Manufacturer = id.manufacturer;
  dv->SerialNumber = id.serial;
  if (id.known) {
    dv->ID = id.id;
    dv->Name = id.name;
  }
  const int64_t health = id.known ? ses::EnclosureStatusAsCimHealth(p2) : 0;
  const std::string self =
      dv->ID ? httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {kDevicesURI, *dv->ID}) : std::string();
  dv->Self = self;
  dv->SystemType = global::NewSystemType(global::SystemTypeStorageN);
  dv->OperatingSystem =
      cim::NewOperatingSystem(httpx::JoinURLAndURI(self, {"OperatingSystem"}), "Vendor Firmware", id.firmware,
                              "Dedicated", true);
  dv->Status = cim::NewStatus(cim::SystemStateInServiceN, health);
  dv->SlotNumber = slotNumber;
  dv->IPAddresses = device::NewIPAddresses(global::HostIPCopy());
  std::vector<std::string>& details = dv->Status->Details;

  if (summary) {
    SummaryDetails(p2, health, details);
  } else {
    dv->DeviceHandle = sesDev.DeviceHandle;
    dv->DurableName = id.encID;
    if (Error err = cim::LoadLocations()) logx::Error.Printf("Error loading locations:%v", err.Message());
    // The locate indicator of the first enclosure element.
    constexpr int64_t kLit = 2, kOff = 4;
    int64_t led = kOff;
    if (p2 && p2->ElementEnclosures.size() > 1 && p2->ElementEnclosures[1].GetIdent()) led = kLit;
    dv->IndicatorLED = cim::NewIndicatorLed(led, false);
    if (Has(id.model, "-J")) {
      dv->PowerState = cim::NewPowerState(JPowerState(pages ? pages->Page04.get() : nullptr),
                                          {cim::PowerStateUnknownN, cim::PowerStateOnN, cim::PowerStateOffHardN,
                                           cim::PowerStateSleepDeepN});
    }

    dv->Order(component::base::Names(Parts()));
    Build b{.dv = *dv,
            .r = r,
            .ctx = ctx,
            .enc = enc,
            .pages = pages,
            .p2 = p2,
            .self = self,
            .model = id.model,
            .manufacturer = id.manufacturer,
            .controllers = std::move(modules),
            .hemModules = hemModules,
            .registerRoutes = registerRoutes};
    component::base::Fill(Parts(), b);
    AppendUnhealthyElements(*dv, details);
    if (p2 && !p2->ElementDoors.empty()) {
      const std::string cover(ses::ElementStatusCodeText(p2->ElementDoors.front().GetElementStatusCode()));
      dv->EnclosureCover = cover;
      if (cover != "OK") details.push_back(fmt::Sprintf("Enclosure Cover Sensor: %+v Status", cover));
    }
    device::BigInt total;
    (void)total.ReadJSON(enc.TotalBytes.String());
    dv->TotalCapacity = total;
  }
  if (details.empty()) details.emplace_back("None");
  return dv;
}

}  // namespace

std::vector<device::DevicePtr> getSesDevices(http::Request& r, Context& ctx, bool registerRoutes) {
  std::vector<device::DevicePtr> out;
  ctx.sesEncs = enclosure::New(ExecSource());
  std::vector<std::shared_ptr<enclosure::SesEnclosure>> chosen;
  if (auto one = requestedSesEnclosure(r, ctx)) {
    logx::Debug.Printf("Single enclosure requested; ID:%v, device handle:%v", component::base::RouteOf(r, kDevicesURI).reqID,
                       one->SCSIEnclosureDevice ? one->SCSIEnclosureDevice->DeviceHandle : std::string());
    chosen.push_back(std::move(one));
  } else {
    chosen = *ctx.sesEncs;
  }
  const bool summary = returnSummary(r);
  std::erase_if(chosen, [](const auto& enc) {
    return !enc || !enc->SCSIEnclosureDevice || Has(enc->SCSIEnclosureDevice->DeviceHandle, "/nvme");
  });
  // The enclosures' unit serial number and identification pages (the
  // latter names the SAS address the host reaches each through), read once
  // per request: what a "SlotNumber" query has read is kept.
  const logx::ExecSource& exs = ExecSource();
  logx::ForEachBounded(chosen.size(), exs, [&](size_t i) {
    scsi::Device& dev = *chosen[i]->SCSIEnclosureDevice;
    if (!dev.StandardInquiry) dev.StandardInquiry = scsi::spc::NewStandardInquiry(exs, dev.DeviceHandle);
    dev.StandardInquiry->GetVPDPages(exs, dev.DeviceHandle, {0x80, 0x83});
  });
  for (const auto& enc : chosen) out.push_back(SesDevice(r, ctx, *enc, summary, registerRoutes));
  return out;
}

}  // namespace veltrane::storage
