// Collection heads for hardware found through enclosure services: the
// elements of one SES element type (fans, sensors, slots ...) and the
// drives of a drive inventory, each member with its health and indicator
// LED from the enclosure's status page.
//
//   auto fans = base::NewSesElement(r, "Fans", base::Elements(pages.Page02->ElementFans), {}, false);
//   auto drives = base::NewStorage(r, "Media", enc.get(), das.get(), associations, {}, false);
//   for (auto& b : drives->Selected) ... b->SourceIndex ...
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "component/base/base.h"
#include "libs/das/das.h"
#include "libs/enclosure/enclosure.h"
#include "libs/scsi/ses/elements.h"

namespace veltrane::component::base {

// The element records of one type as Elementers, in page order.
template <class List>
std::vector<scsi::ses::Elementer> Elements(const List& list) {
  return std::vector<scsi::ses::Elementer>(list.begin(), list.end());
}

// The collection of the elements of one type (position 0 is the overall
// element and gets no member). A member's SourceIndex is its position in
// the list; its health follows the element status code, its LED the
// identify bit.
std::shared_ptr<Bases> NewSesElement(http::Request& r, std::string_view relativeURI,
                                     const std::vector<scsi::ses::Elementer>& sesElement,
                                     const netx::httpx::Handler& handler, bool registerRoutes);

// The collection of the drives of `media` (NVMe drives with Identify
// Controller data first, then SCSI drives). A member's SourceIndex counts
// in that order. With `enc`, a member takes health and LED from the array
// device slot that holds it (health Unknown and no LED when none does, or
// when the enclosure lacks its status or additional status page); without,
// health OK.
std::shared_ptr<Bases> NewStorage(http::Request& r, std::string_view relativeURI, const enclosure::SesEnclosure* enc,
                                  const das::Das* media, Associations associations,
                                  const netx::httpx::Handler& handler, bool registerRoutes);

// The individual array-device-slot element that additional status slot
// `slot` (0-based, as Page0A counts) describes: the slot-th element of the
// status page's list that is not an overall element; null past the end.
const scsi::ses::ElementArrayDeviceSlot* SlotElement(const scsi::ses::Page02& page, int slot);

}  // namespace veltrane::component::base
