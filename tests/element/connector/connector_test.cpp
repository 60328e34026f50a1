/*
 * Checks how SAS connector elements of an enclosure status page become a connector collection. One
 * test sends a GET through the fixture's server and compares the entire JSON answer and its Etag.
 * The other builds elements from raw bytes, places them on a page behind an overall element and
 * calls New directly, which lets it choose names, types and a null enclosure freely.
 */
#include "element/connector/connector.h"

#include <gtest/gtest.h>

#include "../element_fixture.h"
#include "libs/netx/httpx/etag.h"

namespace veltrane::element::connector {
namespace {

using testing::ElementTest;

// Packs the four bytes handed to init: type 5, mated, gives 01 05 00 80. The brace list keeps the
// zero bytes, at which a C string would end. The name is not part of those bytes, so it is set
// afterwards.
scsi::ses::ElementSASConnector Element(const std::string& name, int type, bool mated) {
  scsi::ses::ElementSASConnector e;
  const std::string bytes = {1, static_cast<char>(type), 0, static_cast<char>(mated ? 0x80 : 0)};
  uint16_t at = 0;
  e.init(at, bytes);
  e.Description = name;
  return e;
}

// An enclosure whose status page holds these connectors (behind the
// overall element).
enclosure::SesEnclosure WithConnectors(const std::vector<scsi::ses::ElementSASConnector>& connectors) {
  enclosure::SesEnclosure enc;
  enc.SCSIEnclosureDevice = std::make_shared<scsi::Device>();
  enc.SCSIEnclosureDevice->Pages = std::make_shared<scsi::ses::Pages>();
  auto page = std::make_unique<scsi::ses::Page02>();
  // The overall element leads the list. Four connectors passed in must yield exactly four members,
  // so this one may not appear as a connector itself.
  page->ElementSASConnectors.push_back(Element("Connectors", 0, false));
  page->ElementSASConnectors.front().Overall = true;
  page->ElementSASConnectors.insert(page->ElementSASConnectors.end(), connectors.begin(), connectors.end());
  enc.SCSIEnclosureDevice->Pages->Page02 = std::move(page);
  return enc;
}

TEST_F(ElementTest, ConnectorsOfTheStatusPage) {
  http::ResponseWriter w = Serve("GET", "/Storage/Devices/ElemE5/Connectors/");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const std::string self = "http://10.0.0.5:8080/Storage/Devices/ElemE5/Connectors/";
  EXPECT_EQ(w.Body(),
            R"({"Self":")" + self + R"(","Members":[)"
            R"({"Self":")" + self + R"(Port_0/","ID":"Port_0","Name":"Port 0",)"
            R"("Status":{"State":{"ID":16,"Name":"In service"},"Health":[{"ID":5,"Name":"OK"}]},)"
            R"("ConnectorDescription":"Mini SAS HD 4x receptacle (see SAS-4 and SFF-8644)[max number of phys: 4]",)"
            R"("CablePresent":true,"Layout":{"ID":4,"Name":"PCI-E x4"}},)"
            R"({"Self":")" + self + R"(Port_1/","ID":"Port_1","Name":"Port 1",)"
            R"("Status":{"State":{"ID":16,"Name":"In service"},"Health":[{"ID":65537,"Name":"Not available"}]},)"
            R"("ConnectorDescription":"SAS virtual connector[max number of phys: 1]",)"
            R"("CablePresent":false,"Layout":{"ID":1,"Name":"PCI-E x1"}}]})");
  EXPECT_EQ(w.Header().Get("Etag"), netx::httpx::MakeEtag(w.Body()));
}

// Names from the element descriptions, the type text and the layout of its
// phy count.
TEST_F(ElementTest, ConnectorNamesAndLayouts) {
  auto enc = WithConnectors({Element("Connector_A_1", 5, true), Element("SAS_Conn_IOM_A_3", 42, false),
                             Element("SAS_Conn_IOM_B_3", 8, false), Element("Port", 0x2f, true)});
  http::Request r = http::Request::Make("GET", "/Storage/Devices/D1/Connectors/");
  r.host = "10.0.0.5:8080";
  auto c = New(r, &enc);
  ASSERT_EQ(c->Members.size(), 4u);
  struct {
    std::string name, id, self;
    bool cable;
    // Unset means the layout has no ID at all, which differs from ID 0 of the unknown layout.
    std::optional<int64_t> layout;
    std::string layoutName;
  } want[] = {
      {"Connector A 1", "Connector_A_1", "Connector_A_1", true, 4, "PCI-E x4"},
      {"SAS Conn IOM", "SAS_Conn_IOM", "SAS_Conn_IOM_A_3", false, std::nullopt, ""},  // 6 phys: not in the table
      {"SAS Conn IOM", "SAS_Conn_IOM", "SAS_Conn_IOM_B_3", false, 0, "PCI-E unknown"},  // reserved: no count
      {"Port", "Port", "Port", true, 1, "PCI-E x1"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const Connector& m = *c->Members[i];
    SCOPED_TRACE(want[i].self);
    EXPECT_EQ(m.Base->Name, want[i].name);
    EXPECT_EQ(m.Base->ID, want[i].id);
    // Self keeps the whole description while name and ID lose the _A_3 or _B_3 ending, so members
    // 1 and 2 share an ID but still have distinct URLs.
    EXPECT_EQ(m.Base->Self, "http://10.0.0.5:8080/Storage/Devices/D1/Connectors/" + want[i].self + "/");
    EXPECT_EQ(m.CablePresent, want[i].cable);
    EXPECT_FALSE(m.Base->IndicatorLED);
    ASSERT_TRUE(m.Layout);
    EXPECT_EQ(m.Layout->ID, want[i].layout);
    EXPECT_EQ(m.Layout->Name.value_or(""), want[i].layoutName);
  }
  EXPECT_EQ(c->Members[0]->ConnectorDescription, std::string(scsi::ses::ConnectorTypeText(5)));
  // The 6 phys of type 42 match no layout: the count is logged, and the Layout object is still
  // present but empty, so it marshals to {}.
  EXPECT_NE(Log().find("Connectors did not find layout for: 6"), std::string::npos);
  EXPECT_EQ(json::MarshalData(*c->Members[1]->Layout), "{}");

  EXPECT_EQ(New(r, nullptr), nullptr);
}

}  // namespace
}  // namespace veltrane::element::connector
