/*
 * Feeds hand-built four-byte status elements to the record types and checks the fields, names and
 * codes that come out. Decode places the bytes inside a page and runs init on a fresh record; the
 * short-page test calls init itself, and the CIM table is called without a page. The
 * static_asserts fix at compile time which records can be viewed through Elementer.
 */
#include "libs/scsi/ses/elements.h"
#include "libs/scsi/ses/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::scsi::ses {
namespace {

// A record of type E made from one status element placed at byte 8 of a
// page; the walk position must end 4 bytes further on.
template <class E>
E Decode(std::vector<uint8_t> element) {
  // Zeros in front make the offset matter: a read from byte 0 would miss the element.
  std::string page(8, '\0');
  page.append(element.begin(), element.end());
  E e;
  uint16_t at = 8;
  e.init(at, page);
  // EXPECT, because ASSERT returns without a value and does not compile in a function returning E.
  EXPECT_EQ(at, 12);
  return e;
}

TEST(SesElements, TypedFieldsFromStatusBytes) {
  auto psu = Decode<ElementPowerSupply>({0x00, 0x80, 0x08, 0xA0});
  EXPECT_EQ(psu.GetIdent(), 1u);
  EXPECT_EQ(psu.DcOverVoltage.Uint64(), 1u);
  EXPECT_EQ(psu.HotSwap.Uint64(), 1u);
  EXPECT_EQ(psu.RequestOn.Uint64(), 1u);
  for (const abd::Item* f : {&psu.DoNotRemove, &psu.DcUnderVoltage, &psu.DcOverCurrent, &psu.Off, &psu.OverTmpFail,
                             &psu.TempWarn, &psu.AcFail, &psu.DcFail})
    EXPECT_EQ(f->Uint64(), 0u);
  // Set bits are reserved for control: 0x9F leaves bits 6 and 5 of the last byte open, so HotSwap,
  // bit 7 in status, is masked.
  EXPECT_EQ(psu.ReservedControlBitMask.Bytes, (std::array<uint8_t, 4>{0x00, 0x3F, 0xFF, 0x9F}));

  auto fan = Decode<ElementFan>({0x01, 0x45, 0x2C, 0xA0});
  // Three low bits of byte 1, then byte 2: (0x45 & 0x07) << 8 is 1280, plus 0x2C = 44.
  EXPECT_EQ(fan.ActualFanSpeed.Uint64(), 1324u);
  EXPECT_EQ(fan.DoNotRemove.Uint64(), 1u);
  EXPECT_EQ(fan.HotSwap.Uint64(), 1u);
  EXPECT_EQ(fan.RequestOn.Uint64(), 1u);
  EXPECT_EQ(fan.GetIdent(), 0u);
  EXPECT_EQ(fan.ActualFanSpeed.Access, abd::ReadWrite);

  // Status and control fields share bits. 0x0E >> 2 gives TimeUntilPowerCycle 3, while the control
  // view splits the same byte into request 0 (top two bits) and delay 14 (low six).
  auto enc = Decode<ElementEnclosure>({0x01, 0x00, 0x0E, 0x0C});
  EXPECT_EQ(enc.TimeUntilPowerCycle.Uint64(), 3u);
  EXPECT_EQ(enc.RequestedPowerOffDuration.Uint64(), 3u);
  EXPECT_EQ(enc.PowerCycleRequest.Uint64(), 0u);
  EXPECT_EQ(enc.PowerCycleDelay.Uint64(), 14u);
  EXPECT_EQ(enc.PowerOffDuration.Uint64(), 3u);
  EXPECT_EQ(enc.PowerCycleDelay.Access, abd::WriteOnly);

  // The slot keeps its identify bit in byte 2.
  auto slot = Decode<ElementArrayDeviceSlot>({0x01, 0x00, 0x02, 0x10});
  EXPECT_EQ(slot.GetIdent(), 1u);
  EXPECT_EQ(slot.DeviceOff.Uint64(), 1u);

  auto temp = Decode<ElementTemperatureSensor>({0x01, 0x00, 0x2D, 0x00});
  EXPECT_EQ(temp.Temperature.Uint64(), 45u);
  EXPECT_EQ(temp.ReservedControlBitMask.Bytes, (std::array<uint8_t, 4>{0x00, 0x00, 0xFF, 0x7F}));

  auto volts = Decode<ElementVoltageSensor>({0x01, 0x80, 0x04, 0xB0});
  EXPECT_EQ(volts.Voltage.Uint64(), 1200u);
  EXPECT_EQ(volts.GetIdent(), 1u);
}

TEST(SesElements, StatusByte) {
  struct Case {
    uint8_t byte;
    uint64_t code;
    std::string_view text;
    uint64_t swap;
  };
  // The code is the low four bits, Swap is bit 4: 0x28 gives 8 and no Swap, as bit 5 belongs to
  // neither.
  const Case cases[] = {
      {0x11, 1, "OK", 1}, {0x09, 9, "", 0}, {0x0F, 15, "", 0}, {0x00, 0, "Unsupported", 0},
      {0x05, 5, "Not Installed", 0}, {0x28, 8, "No Access Allowed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte);
    auto e = Decode<ElementDoor>({c.byte, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(e.GetElementStatusCode(), c.code);
    EXPECT_EQ(e.ElementStatusCode.String(), c.text);
    EXPECT_EQ(e.Swap.Uint64(), c.swap);
    EXPECT_FALSE(e.Ident.has_value());  // plain records have no identify field
    EXPECT_EQ(e.GetIdent(), 0u);
  }
}

TEST(SesElements, StatusCodeAsCimStateAndHealth) {
  struct Case {
    std::string_view code;
    int64_t state, health;
  };
  // The key is the two-digit string, so "1" does not match "01". Unknown codes share the pair 0, 0
  // with "06".
  const Case cases[] = {
      {"00", 1, 65537}, {"01", 16, 5},  {"02", 16, 25}, {"03", 16, 10}, {"04", 16, 30}, {"05", 65543, 65536},
      {"06", 0, 0},     {"07", 1, 65537}, {"08", 1, 65538}, {"09", 0, 0}, {"0f", 0, 0},   {"1", 0, 0},
      {"0A", 0, 0},     {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertSesStatusToCimHealth(c.code), std::make_pair(c.state, c.health)) << c.code;
  }
}

TEST(SesElements, ConnectorTypes) {
  struct Case {
    uint8_t type;
    std::string name;
    int phys;
  };
  const Case cases[] = {
      {0x05, "Mini SAS HD 4x receptacle (see SAS-4 and SFF-8644)[max number of phys: 4]", 4},
      {0x06, "Mini SAS HD 8x receptacle (see SAS-4 and SFF-8644)[max number of phys: 8]", 8},
      {0x0F, "Vendor specific[max number of phys: 4]", 4},
      {0x2F, "SAS virtual connector[max number of phys: 1]", 1},
      {0x30, "Reserved for internal connectors", 0},
      {0x00, "No information", 0},
      {0x42, "Reserved[", 0},
      {0x7F, "Reserved", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Ident set beside the type code in the same byte.
    auto e = Decode<ElementSASConnector>({0x01, static_cast<uint8_t>(0x80 | c.type), 0x00, 0x80});
    // For type 0x05 the byte is 0x85; the low seven bits are the type.
    EXPECT_EQ(e.ConnectorType.Uint64(), c.type);
    EXPECT_EQ(e.ConnectorType.String(), c.name);
    EXPECT_EQ(e.NumberOfPciePhys, c.phys);
    EXPECT_EQ(e.GetIdent(), 1u);
    EXPECT_EQ(e.Mated.Uint64(), 1u);
  }
  int withPhys = 0;
  // Covers the whole seven-bit range; the total below changes when a name gains or loses its phy
  // count.
  for (int code = 0; code < 128; ++code) {
    EXPECT_FALSE(ConnectorTypeText(code).empty()) << code;
    withPhys += PhysInConnectorTypeText(ConnectorTypeText(code)) > 0;
  }
  EXPECT_EQ(withPhys, 34);
}

TEST(SesElements, ShortPageLeavesFieldsEmpty) {
  // The page ends inside the element: the fan speed keeps one byte, the
  // last byte's fields have no value.
  std::string page = {0x01, 0x45};
  ElementFan fan;
  uint16_t at = 0;
  fan.init(at, page);
  // The walk moves on by a whole element even though the page holds two bytes.
  EXPECT_EQ(at, 4);
  EXPECT_EQ(fan.ActualFanSpeed.Value().size(), 1u);
  // Uint64 gives 0 for a missing field too; HasValue tells absent from clear.
  EXPECT_FALSE(fan.HotSwap.HasValue());
  EXPECT_EQ(fan.HotSwap.Uint64(), 0u);
}

// Which records the element collections and the controls can take.
static_assert(ElementRecord<ElementFan> && HasDescriptorHeader<ElementFan>);
// The two traits are independent: the enclosure has just the header, the expander is just an
// element record.
static_assert(!ElementRecord<ElementEnclosure> && HasDescriptorHeader<ElementEnclosure>);
static_assert(ElementRecord<ElementSASExpander> && !HasDescriptorHeader<ElementSASExpander>);
static_assert(!ElementRecord<ElementDoor> && !HasDescriptorHeader<ElementDoor>);
static_assert(std::is_convertible_v<const ElementTemperatureSensor&, Elementer>);
static_assert(!std::is_convertible_v<const ElementEnclosure&, Elementer>);

TEST(SesElements, ElementerView) {
  auto fan = Decode<ElementFan>({0x02, 0x80, 0, 0});
  fan.Description = "Fan_1";
  Elementer e = fan;
  EXPECT_EQ(e.GetType(), "fan");
  EXPECT_EQ(e.GetDescription(), "Fan_1");
  EXPECT_EQ(e.GetElementStatusCode(), 2u);
  EXPECT_EQ(e.GetIdent(), 1u);
  // With no status bytes at all the type name still comes out, as it depends on the record type.
  EXPECT_EQ(Elementer(Decode<ElementSASConnector>({})).GetType(), "connector");
}

}  // namespace
}  // namespace veltrane::scsi::ses
