// The device's sub-collections in the full build.
#include "chassis/internal.h"
#include "component/systemclock/systemclock.h"
#include "file/files.h"
#include "job/jobs.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"
#include "element/fan/fan.h"
#include "element/powersupply/powersupply.h"
#include "element/sensor/sensor.h"
#include "element/slot/slot.h"

namespace veltrane::chassis {

namespace {

// Adds the links of the collection's unhealthy members to the details.
template <class C>
void Unhealthy(std::vector<std::string>& details, const std::shared_ptr<C>& c, bool slots) {
  if (!c) return;
  std::vector<ElementHealth> members;
  members.reserve(c->Members.size());
  for (const auto& m : c->Members)
    if (m && m->Base) members.push_back({&m->Base->Self, m->Base->Status.get()});
  AppendUnhealthy(details, members, slots);
}

const scsi::ses::Page02* StatusPage(const enclosure::SesEnclosure& enc) {
  const auto* dev = enc.SCSIEnclosureDevice.get();
  return dev && dev->Pages ? dev->Pages->Page02.get() : nullptr;
}

}  // namespace

void addElements(http::Request& r, device::Device& dv, const enclosure::SesEnclosure& enc,
                 std::vector<std::string>& details, bool registerRoutes) {
  const scsi::ses::Page02* p2 = StatusPage(enc);
  dv.Set("Files", file::New(r, netx::httpx::JoinURIs({kDevicesURI, pkg().deviceID, "Files"}), registerRoutes));
  dv.Set("Jobs", job::New(r, registerRoutes));
  if (p2 && !p2->ElementFans.empty()) {
    auto fans = element::fan::NewSes(r, &enc);
    Unhealthy(details, fans, false);
    dv.Set("Fans", std::move(fans));
  }
  if (p2 && !p2->ElementPowerSupplies.empty()) {
    auto psus = element::powersupply::New(r, &enc);
    Unhealthy(details, psus, false);
    dv.Set("PowerSupplies", std::move(psus));
  }
  if (p2 && !p2->ElementArrayDeviceSlots.empty()) {
    auto slots = element::slot::New(r, &enc);
    Unhealthy(details, slots, true);
    dv.Set("Slots", std::move(slots));
  }
  if (p2 && (!p2->ElementTemperatureSensors.empty() || !p2->ElementVoltageSensors.empty() ||
             !p2->ElementCurrentSensors.empty())) {
    auto sensors = element::sensor::NewSes(r, &enc);
    Unhealthy(details, sensors, false);
    dv.Set("Sensors", std::move(sensors));
  }
  dv.Set("SystemClock", component::systemclock::New(
                            r, netx::httpx::JoinURIs({kDevicesURI, pkg().deviceID, "SystemClock"}), registerRoutes));
}

bool elementRoute(const std::string& route, http::ResponseWriter& w, http::Request& r, Context& ctx,
                  const fabric::Enclosure* member, const std::string& user) {
  (void)user;
  // The collections as built for this request, with the enclosure they
  // were read from.
  const device::DevicePtr dv = ctx.Devices && !ctx.Devices->Members.empty() ? ctx.Devices->Members.front() : nullptr;
  const enclosure::SesEnclosure* enc = member ? member->SesEnclosure.get() : nullptr;
  const logx::ExecSource* exs = &pkg().exs;
  if (route == "fans" && dv) {
    if (auto fans = dv->Find<element::fan::Fans>("Fans")) {
      element::fan::Handler(fans, w, r, enc, exs);
      return true;
    }
  }
  if (route == "powersupplies" && dv) {
    if (auto psus = dv->Find<element::powersupply::PowerSupplies>("PowerSupplies")) {
      element::powersupply::Handler(psus, w, r, enc, exs);
      return true;
    }
  }
  if (route == "slots" && dv) {
    if (auto slots = dv->Find<element::slot::Slots>("Slots")) {
      element::slot::Handler(slots, w, r, enc, exs);
      return true;
    }
  }
  if (route == "sensors" && dv) {
    if (auto sensors = dv->Find<element::sensor::Sensors>("Sensors")) {
      element::sensor::Handler(sensors, w, r, enc, exs);
      return true;
    }
  }
  if (route == "systemclock" && dv && dv->Has("SystemClock")) {
    component::systemclock::Handler(w, r);
    return true;
  }
  // Collections this device never builds, and those its status page did not
  // give, are answered as absent.
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"connectors", "Connectors"}, {"controllers", "Controllers"},     {"expanders", "Expanders"}, {"fans", "Fans"},
      {"powersupplies", "PowerSupplies"}, {"sensors", "Sensors"}, {"slots", "Slots"}};
  for (const auto& [lower, name] : kNames) {
    if (route != lower) continue;
    const std::string msg = fmt::Sprintf("%s is nil or %s has no instances.", name, name);
    logx::Error.Print(msg);
    netx::httpx::Page404HandlerFuncWithMessage(w, r, msg);
    return true;
  }
  return false;
}

}  // namespace veltrane::chassis
