// Enclosure controls through page 0x02, and the enclosure's health.
#include "libs/cim/records.h"
#include "libs/scsi/ses/internal.h"
#include "platform/fmt/fmt.h"

namespace veltrane::scsi::ses {

using namespace internal;

// Turns the element's status bytes into a control: bits set in ReservedControlBitMask are cleared,
// then the select bit is added to the first byte. With mask 0x21 a byte 0xFF becomes 0xDE. Returns
// false and leaves the page as it was when there is no data or the element does not fit.
bool Page02::ClearReservedSetSelect(const DescriptorHeader& d) {
  if (!Data) return false;
  const std::size_t e = d.Select.Offset;
  if (e + descriptorLengthBytes > Data->size()) return false;
  for (std::size_t i = 0; i < descriptorLengthBytes; ++i)
    (*Data)[e + i] = static_cast<char>(static_cast<uint8_t>((*Data)[e + i]) & ~d.ReservedControlBitMask.Bytes[i]);
  (*Data)[e] = static_cast<char>(static_cast<uint8_t>((*Data)[e]) + d.Select.Mask()[0]);
  return true;
}

// The checks all come before the first write, so a refused control leaves the page bytes
// unchanged. The new value must have exactly the item's length, and both the element and the item
// must lie inside the page.
logx::CmdError Pages::ModifyPage02Item(DescriptorHeader& header, abd::Item& item, const std::string& deviceHandle,
                                       std::span<const uint8_t> newValue, const logx::ExecSource* execSource) {
  if (!Page02 || !Page02->Data) return Refused("SES control refused: the enclosure status page was not read");
  const std::size_t size = Page02->Data->size();
  if (static_cast<std::size_t>(header.Select.Offset) + descriptorLengthBytes > size)
    return Refused(fmt::Sprintf("SES control refused: the element at byte %d lies outside the page of %d bytes",
                                header.Select.Offset, size));
  if (newValue.size() != item.Length || item.Offset + item.Length > size)
    return Refused(fmt::Sprintf("SES control refused: a value of %d bytes for the field of %d bytes at byte %d",
                                newValue.size(), item.Length, item.Offset));
  if (auto refusal = CheckSendable(deviceHandle, execSource)) return *refusal;

  // Must come before the value is written: the mask may cover the item's own bits, as it does for
  // a fan's ActualFanSpeed, and would wipe them.
  Page02->ClearReservedSetSelect(header);
  if (logx::Debug.Enabled()) {
    std::string bytes = "[";
    for (std::size_t i = 0; i < newValue.size(); ++i) bytes += (i ? " " : "") + std::to_string(newValue[i]);
    logx::Debug.Printf("Item newValue:%s]", bytes);
  }
  item.UpdateValueAndStringData(newValue, *Page02->Data);
  return PutPage(2, deviceHandle, execSource);
}

// Accepts states 2 (lit) and 4 (off). A missing state becomes -1 and is reported as unsupported,
// as is an element without an identify bit.
logx::CmdError Pages::IndicatorLEDControl(DescriptorHeader& header, const cim::IndicatorLed& led,
                                          const std::string& deviceHandle, const logx::ExecSource* execSource) {
  constexpr int64_t kLit = 2;
  constexpr int64_t kOff = 4;
  const int64_t state = led.ActivationState && led.ActivationState->ID ? *led.ActivationState->ID : -1;
  if (state != kLit && state != kOff)
    return {fmt::Sprintf("SES indicator state %d is not supported; nothing sent", state), ReturnCodeUnsupported};
  if (!header.Ident) return {"SES element has no identify indicator; nothing sent", ReturnCodeUnsupported};
  abd::Item& ident = *header.Ident;
  // All zeros means off. For lit, the item's mask itself is the value, so exactly the indicator's
  // bits are set, for example 0x80 for a mask of 0x80.
  std::vector<uint8_t> value(ident.Length, 0);
  if (state == kLit)
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = ident.Mask()[i];
  return ModifyPage02Item(header, ident, deviceHandle, value, execSource);
}

// Tests the worst condition first, since several bits may be set together: critical with
// noncritical gives 25, not 10. A page that was not read gives 0, which differs from the 5 of a
// page with none of the bits set.
int64_t EnclosureStatusAsCimHealth(const ses::Page02* page) {
  if (page == nullptr) return 0;
  if (ValueOf(page->Unrecov) != 0) return 30;
  if (ValueOf(page->Crit) != 0) return 25;
  if (ValueOf(page->NonCrit) != 0) return 10;
  return 5;
}

// The ses:: qualifier is needed: the bare name would find this member, which takes no argument.
int64_t Page02::EnclosureStatusAsCimHealth() const { return ses::EnclosureStatusAsCimHealth(this); }

}  // namespace veltrane::scsi::ses
