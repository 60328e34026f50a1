/*
 * Checks how an SES expander element becomes a member of the Expanders collection. One test builds
 * a description page by hand, passes it to New and compares the parts cut out of each text. The
 * other reads a single expander through the ElementTest fixture and compares the whole answer.
 */
#include "element/expander/expander.h"

#include <gtest/gtest.h>

#include "../element_fixture.h"

namespace veltrane::element::expander {
namespace {

using testing::ElementTest;

scsi::ses::ElementSASExpander Element(const std::string& name) {
  scsi::ses::ElementSASExpander e;
  // A list of chars keeps the zero bytes; a string literal would end at the first.
  const std::string bytes = {1, 0, 0, 0};
  uint16_t at = 0;
  e.init(at, bytes);
  e.Description = name;
  return e;
}

// Name, ID, version and durable name from the element description; the
// SES layer numbers a repeated text ("_01"), which becomes the last part.
TEST(Expanders, PartsOfTheDescription) {
  enclosure::SesEnclosure enc;
  enc.SCSIEnclosureDevice = std::make_shared<scsi::Device>();
  enc.SCSIEnclosureDevice->Pages = std::make_shared<scsi::ses::Pages>();
  auto page = std::make_unique<scsi::ses::Page02>();
  for (const char* d : {"Expanders", "SAS_Expander_IOMA_0213_500A0B1C2D3E4F5A", "Expander_A", "Exp_IOM_B_0300",
                        "SAS_Expander_IOMA_0213_500A0B1C2D3E4F5A_01"})
    page->ElementSASExpanders.push_back(Element(d));
  // The overall element stands for the group, so five descriptions give four members.
  page->ElementSASExpanders.front().Overall = true;
  enc.SCSIEnclosureDevice->Pages->Page02 = std::move(page);
  http::Request r = http::Request::Make("GET", "/Storage/Devices/D1/Expanders/");
  r.host = "10.0.0.5:8080";

  auto c = New(r, &enc);
  // At most the first three parts make the name; the last is the durable name in lower case and
  // the one before it the version. So in Exp_IOM_B_0300 the B serves as both name and version, and
  // a trailing _01 moves the long number into the version.
  struct {
    std::string name, id, version, durable;
  } want[] = {
      {"SAS Expander IOMA", "SAS_Expander_IOMA", "0213", "500a0b1c2d3e4f5a"},
      {"Expander A", "Expander_A", "", ""},
      {"Exp IOM B", "Exp_IOM_B", "B", "0300"},
      {"SAS Expander IOMA", "SAS_Expander_IOMA", "500A0B1C2D3E4F5A", "01"},
  };
  ASSERT_EQ(c->Members.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const Expander& m = *c->Members[i];
    EXPECT_EQ(m.Base->Name, want[i].name);
    EXPECT_EQ(m.Base->ID, want[i].id);
    EXPECT_EQ(m.Version, want[i].version);
    EXPECT_EQ(m.DurableName, want[i].durable);
    EXPECT_FALSE(m.Base->IndicatorLED);
  }
  // The link keeps the element description.
  EXPECT_EQ(c->Members[0]->Base->Self,
            "http://10.0.0.5:8080/Storage/Devices/D1/Expanders/SAS_Expander_IOMA_0213_500A0B1C2D3E4F5A/");
  EXPECT_EQ(New(r, nullptr), nullptr);
}

TEST_F(ElementTest, ExpanderWithoutVersionShowsEmptyTexts) {
  http::ResponseWriter w = Serve("GET", "/Storage/Devices/ElemE5/Expanders/Expander_A/");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The whole text is compared, so the order of the keys counts and the two empty values must be
  // written, not left out.
  EXPECT_EQ(w.Body(),
            R"({"Self":"http://10.0.0.5:8080/Storage/Devices/ElemE5/Expanders/Expander_A/","ID":"Expander_A",)"
            R"("Name":"Expander A","Status":{"State":{"ID":16,"Name":"In service"},)"
            R"("Health":[{"ID":5,"Name":"OK"}]},"Version":"","DurableName":""})");
}

}  // namespace
}  // namespace veltrane::element::expander
