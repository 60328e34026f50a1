/*
 * Builds collections of enclosure elements and of drives and gives their members health and LED
 * from the enclosure's status page. Both builders take the same path: they fill ids and
 * associations, call newCommon and keep the positions it returns, decorate Selected by position,
 * and only then remove the unwanted members. Until that removal a position means the same thing in
 * Selected and in the source list, which SourceIndex and the slot lookup depend on.
 */
#include "component/base/storage.h"

#include <algorithm>

#include "libs/cim/tables.h"
#include "libs/logx/log.h"

namespace veltrane::component::base {

namespace {

std::shared_ptr<Bases> Make(std::string_view relativeURI, Associations associations) {
  auto bss = std::make_shared<Bases>();
  bss->RelativeURI = relativeURI;
  bss->associations = std::move(associations);
  return bss;
}

// Removes the members at the given positions (each once), keeping the
// order of the others.
void Remove(Bases& bss, std::vector<int> drop) {
  // Positions go from highest to lowest so that an erase shifts only members already dealt with:
  // {1, 3, 1} becomes 3, 1. unique sees only neighbours, so it needs the sort; a repeated 1 would
  // also erase the member that had moved into its place.
  std::sort(drop.begin(), drop.end(), std::greater<>());
  drop.erase(std::unique(drop.begin(), drop.end()), drop.end());
  for (int i : drop)
    if (i >= 0 && static_cast<std::size_t>(i) < bss.Selected.size()) bss.Selected.erase(bss.Selected.begin() + i);
}

std::shared_ptr<cim::Health> HealthOf(uint64_t statusCode) {
  return cim::NewHealth(cim::SesEscToCimHealthState.Health(statusCode));
}

std::shared_ptr<cim::IndicatorLed> LedOf(uint64_t ident) {
  return cim::NewIndicatorLed(ident != 0 ? cim::LedActivationStateLitN : cim::LedActivationStateOffN, false);
}

}  // namespace

const scsi::ses::ElementArrayDeviceSlot* SlotElement(const scsi::ses::Page02& page, int slot) {
  if (slot < 0) return nullptr;
  int k = 0;
  for (const auto& e : page.ElementArrayDeviceSlots) {
    // Overall entries take no number: in the list overall, A, B, slot 1 is B. The pointer returned
    // points into the page and is good only as long as the page is.
    if (e.Overall) continue;
    if (k++ == slot) return &e;
  }
  return nullptr;
}

std::shared_ptr<Bases> NewSesElement(http::Request& r, std::string_view relativeURI,
                                     const std::vector<scsi::ses::Elementer>& sesElement,
                                     const netx::httpx::Handler& handler, bool registerRoutes) {
  Associations associations;
  std::vector<std::string> ids;
  ids.reserve(sesElement.size());
  for (const auto& e : sesElement) {
    ids.push_back(e.GetDescription());
    // Keyed by description, so elements with the same description share one entry, while ids keeps
    // one per element and stays in step with the list.
    associations[e.GetDescription()] = {{"type", {std::string(e.GetType())}}};
  }
  auto bss = Make(relativeURI, std::move(associations));
  bss->ids = std::move(ids);
  std::vector<int> drop = bss->newCommon(r, true, handler, registerRoutes);

  for (std::size_t i = 1; i < sesElement.size() && i < bss->Selected.size(); ++i) {
    auto& b = bss->Selected[i];
    if (!b) continue;
    b->SourceIndex = static_cast<int>(i);
    b->IndicatorLED = LedOf(sesElement[i].GetIdent());
    b->Status = cim::NewStatus(cim::SystemStateInServiceN,
                               cim::SesEscToCimHealthState.Health(sesElement[i].GetElementStatusCode()));
  }
  // The overall element goes last, once SourceIndex is set: if nothing else is dropped, the first
  // member left has SourceIndex 1. Remove copes with a 0 that is already listed.
  drop.push_back(0);
  Remove(*bss, std::move(drop));
  return bss;
}

std::shared_ptr<Bases> NewStorage(http::Request& r, std::string_view relativeURI, const enclosure::SesEnclosure* enc,
                                  const das::Das* media, Associations associations,
                                  const netx::httpx::Handler& handler, bool registerRoutes) {
  // An enclosure without its status or additional status page places no
  // drive in a slot.
  const scsi::ses::Page02* status = nullptr;
  const scsi::ses::Page0A* additional = nullptr;
  if (enc) {
    const auto* dev = enc->SCSIEnclosureDevice.get();
    // Both pages are needed together: Page0A turns a drive's ID into a slot number, Page02 holds
    // that slot's state.
    if (dev && dev->Pages && dev->Pages->Page02 && dev->Pages->Page0A) {
      status = dev->Pages->Page02.get();
      additional = dev->Pages->Page0A.get();
    } else {
      logx::Error.Print("media.New called without proper Pages.");
    }
  }

  auto bss = Make(relativeURI, std::move(associations));
  if (media) {
    // Skipped NVMe drives take no position: with three NVMe drives, the second lacking Identify
    // Controller data, the first SCSI drive has position 2.
    for (const auto& d : media->AttachedNvmeDevices.List)
      if (d->IdentifyController) bss->ids.push_back(d->ID());
    for (const auto& d : media->AttachedSCSIDevices) {
      std::string id = d->ID();
      bss->ids.push_back(id.empty() ? "Unknown" : std::move(id));
    }
  }
  std::vector<int> drop = bss->newCommon(r, false, handler, registerRoutes);
  if (!media) return bss;

  for (std::size_t i = 0; i < bss->Selected.size(); ++i) {
    auto& b = bss->Selected[i];
    if (!b) continue;
    b->SourceIndex = static_cast<int>(i);
    if (!b->Status) b->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthUnknownN);
    auto& health = b->Status->Health;
    // A Status that is already there keeps its state; its health is emptied so that exactly one
    // entry is pushed below.
    health.clear();
    if (!enc) {
      health.push_back(cim::NewHealth(cim::HealthOkN));
      continue;
    }
    const std::string& id = bss->ids[i];
    // additional is set whenever status is, so one test covers both. A negative slot number comes
    // back from SlotElement as null and ends in health Unknown.
    const auto* slot =
        status ? SlotElement(*status, additional->ArrayDeviceSlotIndexForSnOrSASAddress(id, true)) : nullptr;
    if (slot) {
      b->IndicatorLED = LedOf(slot->GetIdent());
      health.push_back(HealthOf(slot->GetElementStatusCode()));
    } else {
      health.push_back(cim::NewHealth(cim::HealthUnknownN));
      logx::Warning.Printf("No slot found for device ID:%v", id);
    }
  }
  Remove(*bss, std::move(drop));
  return bss;
}

}  // namespace veltrane::component::base
