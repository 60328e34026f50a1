/*
 * These tests load items from small hand-made pages and compare what comes out as bytes, text,
 * numbers and JSON. An item is built from an offset, a length and an optional mask, gets its byte
 * order from NewBE or NewLE, and takes its bytes in LoadData; the readers are checked after that.
 * Later tests write new values back into a page, then carry the JSON form through the one-line
 * rewrite, the shared record writer and ReadJSON.
 */
#include "libs/abd/item.h"

#include <gtest/gtest.h>

#include "platform/json/record.h"

#include <string>
#include <vector>

namespace veltrane::abd {
namespace {

// Takes ints so that bytes above 0x7F can be listed without a narrowing error. Zero bytes are
// kept, which a plain C string literal would lose at its first NUL.
std::string Page(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Thirty filler bytes followed by `tail`.
std::string Page30(const char* tail) {
  std::string s(30, 'x');
  s.append(tail);
  return s;
}

// AppendJSON adds to the string it is given, so this starts from an empty one to get the item's
// form alone.
std::string Json(const Item& i) {
  std::string out;
  i.AppendJSON(out);
  return out;
}

TEST(ItemLoad, FieldsAndTexts) {
  struct Case {
    const char* name;
    Item item;
    std::string page;
    std::string stringBytes;
    std::string text;
    // The length after the load, which can be less than the one asked for: 8 bytes from offset 30
    // of a 34-byte page leave 4.
    uint16_t length;
  };
  // Masked bits are not shifted down: 0xA5 under 0x30 gives 0x20, a blank and so a text, while
  // 0x95 gives 0x10, a control byte and so none. A mask shorter than the item counts as zero for
  // the remaining bytes, so AB CD under 0F loads as 0b 00.
  std::vector<Case> cases = {
      {"masked bits stay in place", Item(5, 1, {0x30}), Page({0, 0, 0, 0, 0, 0xA5}), "20", " ", 1},
      {"masked value without text", Item(0, 1, {0x30}), Page({0x95}), "10", "", 1},
      {"blank padding kept", Item(0, 8), "ATA     ", "41 54 41 20 20 20 20 20", "ATA     ", 8},
      {"NULs cut at the ends", Item(0, 4), Page({'A', 'B', 0, 0}), "41 42 00 00", "AB", 4},
      {"CR LF cut, inner kept", Item(0, 6), Page({'\n', 'A', '\r', 'B', '\r', '\n'}), "0a 41 0d 42 0d 0a",
       "A\rB", 6},
      {"control byte means no text", Item(0, 2), Page({0x41, 0x07}), "41 07", "", 2},
      {"only NULs means no text", Item(0, 3), Page({0, 0, 0}), "00 00 00", "", 3},
      {"short mask zeroes the rest", Item(0, 2, {0x0F}), Page({0xAB, 0xCD}), "0b 00", "", 2},
      {"cut by the end of the page", Item(30, 8), Page30("1234"), "31 32 33 34", "1234", 4},
      {"longer than the inline value", Item(1, 20), std::string(1, '-').append(20, 'Z'),
       "5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a", std::string(20, 'Z'), 20},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item it = c.item.NewBE();
    it.LoadData(c.page);
    EXPECT_TRUE(it.HasValue());
    EXPECT_EQ(it.StringBytes(), c.stringBytes);
    EXPECT_EQ(it.String(), c.text);
    EXPECT_EQ(it.Length, c.length);
    EXPECT_EQ(it.Value().size(), c.length);
  }
}

TEST(ItemLoad, NothingToLoad) {
  // Three ways to get nothing: a length of zero, an empty page, and an offset just past the last
  // byte (3 in a page of 3).
  for (auto [item, page] : std::vector<std::pair<Item, std::string>>{
           {Item(0, 0), "abc"}, {Item(0, 1), ""}, {Item(3, 1), "abc"}}) {
    Item it = item.NewBE();
    it.LoadData(page);
    EXPECT_FALSE(it.HasValue());
    EXPECT_EQ(Json(it), R"({"Value":null})");
    EXPECT_EQ(it.Uint64(), 0u);
    EXPECT_EQ(it.BigInt(), "0");
    EXPECT_EQ(it.StringBytes(), "");
  }
}

// Uint64 shifts the masked number down by the mask's trailing zero bits; BigInt leaves it in
// place. 0xC5 under 0xC0 is thus 3 for one and 192 for the other. The shift follows byte order: AB
// CD under 0F F0 is 0x0BC0 big-endian and becomes 0x0BC, but is 0xC00B little-endian, where the
// mask ends in a one bit and nothing moves.
TEST(ItemNumber, Uint64AndBigInt) {
  struct Case {
    Item item;
    std::string page;
    uint64_t want;
    std::string big;
  };
  std::vector<Case> cases = {
      {Item(0, 1, {0x1F}).NewBE(), Page({0xE3}), 3, "3"},
      {Item(0, 1, {0xC0}).NewBE(), Page({0xC5}), 3, "192"},
      {Item(0, 2).NewLE(), Page({0x34, 0x12}), 0x1234, "4660"},
      {Item(0, 2).NewBE(), Page({0x34, 0x12}), 0x3412, "13330"},
      {Item(0, 2, {0x0F, 0xF0}).NewBE(), Page({0xAB, 0xCD}), 0x0BC, "3008"},
      {Item(0, 2, {0x0F, 0xF0}).NewLE(), Page({0xAB, 0xCD}), 0xC00B, "49163"},
      // More than eight bytes: the low 64 bits of the number.
      {Item(0, 9).NewBE(), Page({1, 0, 0, 0, 0, 0, 0, 0, 2}), 2, "18446744073709551618"},
      {Item(0, 9).NewLE(), Page({2, 0, 0, 0, 0, 0, 0, 0, 1}), 2, "18446744073709551618"},
      {Item(0, 16).NewLE(), std::string(16, '\xff'), ~0ull, "340282366920938463463374607431768211455"},
  };
  for (auto& c : cases) {
    c.item.LoadData(c.page);
    EXPECT_EQ(c.item.Uint64(), c.want) << c.item.StringBytes();
    EXPECT_EQ(c.item.BigInt(), c.big) << c.item.StringBytes();
  }
}

TEST(ItemUpdate, WritesUnderTheMask) {
  std::vector<uint8_t> page = {0x00, 0x85};
  Item it = Item(1, 1, {0x40}).NewBE();
  it.LoadData(std::span<const uint8_t>(page));
  const std::string bytesBefore = it.StringBytes();
  // The new value is given in mask position, not shifted: 0x85 with bit 0x40 set becomes 0xC5.
  it.UpdateValueAndByteData(std::vector<uint8_t>{0x40}, page);
  EXPECT_EQ(page[1], 0xC5);
  EXPECT_EQ(it.Value()[0], 0x40);
  // The text forms keep what the load gave them.
  EXPECT_EQ(it.StringBytes(), bytesBefore);

  // Clearing a bit leaves the others.
  it.UpdateValueAndByteData(std::vector<uint8_t>{0x00}, page);
  EXPECT_EQ(page[1], 0x85);

  // A value of the wrong length changes nothing.
  it.UpdateValueAndByteData(std::vector<uint8_t>{0x40, 0x40}, page);
  EXPECT_EQ(page[1], 0x85);
  // Still the zero from the update before, so the refused value reached neither the page nor the
  // item.
  EXPECT_EQ(it.Value()[0], 0x00);

  // A string page is changed in place; no mask means whole bytes.
  std::string sp = "abcd";
  Item whole = Item(1, 2).NewBE();
  whole.LoadData(sp);
  whole.UpdateValueAndStringData(std::vector<uint8_t>{'X', 'Y'}, sp);
  EXPECT_EQ(sp, "aXYd");
  EXPECT_EQ(whole.String(), "bc");
}

TEST(ItemJson, FormAndOneLineRewrite) {
  Item v = Item(0, 8).NewBE();
  v.LoadData("ATA     ");
  EXPECT_EQ(Json(v), R"({"Value":"QVRBICAgICA=","String":"ATA     ","StringBytes":"41 54 41 20 20 20 20 20"})");
  Item named = Item(0, 1, {0x1F}).NewBE();
  named.LoadData(Page({0x0D}));
  // The name has to be set after the load. 0x0D is a control byte, so the load itself gives no
  // text.
  named.SetName("Enclosure services device");
  EXPECT_EQ(named.String(), "Enclosure services device");

  // The document is pieced together by hand at depth 1 to put four kinds of object side by side. A
  // and B fold onto one line; C, whose value is null, and D, whose text holds an escaped quote,
  // must stay as they are.
  std::string doc = "{\n  \"A\": ";
  v.AppendJSON(doc, true, 1);
  doc += ",\n  \"B\": ";
  Item bin = Item(0, 2).NewBE();
  bin.LoadData(Page({1, 2}));
  bin.AppendJSON(doc, true, 1);
  doc += ",\n  \"C\": ";
  Item none = Item(9, 1).NewBE();
  none.AppendJSON(doc, true, 1);
  doc += ",\n  \"D\": {\n    \"Value\": \"AA==\",\n    \"String\": \"a\\\"b\",\n    \"StringBytes\": \"00\"\n  }\n}";
  EXPECT_EQ(ItemJSONFormat(doc),
            "{\n  \"A\": {\"Value\": \"QVRBICAgICA=\",\"String\": \"ATA     \",\"StringBytes\": \"41 54 41 20 20 20 20 20\"},\n"
            "  \"B\": {\"Value\": \"AQI=\",\"StringBytes\": \"01 02\"},\n"
            "  \"C\": {\n    \"Value\": null\n  },\n"
            "  \"D\": {\n    \"Value\": \"AA==\",\n    \"String\": \"a\\\"b\",\n    \"StringBytes\": \"00\"\n  }\n}");
  // A member called Value is not enough to make an object an item: this one holds a number and
  // must come back unchanged.
  const std::string plain = "{\n  \"Value\": 3,\n  \"x\": \"y\"\n}";
  EXPECT_EQ(ItemJSONFormat(plain), plain);
}

// A page record holding Items is written and read by the shared record
// writer like any other record.
struct PageRecord {
  Item PageCode;
  std::optional<Item> Length;
  std::vector<Item> Descriptors;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(PageRecord, PageCode), JSON_FIELD(PageRecord, Length, json::Optional),
                          JSON_FIELD(PageRecord, Descriptors, json::Optional));
  }
};

TEST(ItemJson, HeldByDescribedRecords) {
  PageRecord p;
  p.PageCode = Item(0, 1).NewBE();
  p.PageCode.LoadData(Page({0x02}));
  // The unset Length and the empty Descriptors are left out, as both are described as optional.
  EXPECT_EQ(json::Marshal(p), R"({"PageCode":{"Value":"Ag==","StringBytes":"02"}})");
  p.Length = Item(2, 2).NewBE();
  // Offset 2 picks the bytes 00 10, which are "ABA=" in Base64.
  p.Length->LoadData(Page({0x02, 0x00, 0x00, 0x10}));
  std::string indented = json::MarshalIndent(p);
  EXPECT_NE(indented.find("\n  \"Length\": {\n    \"Value\": \"ABA=\""), std::string::npos) << indented;

  PageRecord back;
  back.PageCode = Item(0, 1);
  ASSERT_FALSE(json::Unmarshal(json::Marshal(p), back));
  EXPECT_EQ(Json(back.PageCode), Json(p.PageCode));
  ASSERT_TRUE(back.Length);
  EXPECT_EQ(Json(*back.Length), Json(*p.Length));
  // Unmarshal's result tests true on failure. A number is no valid Value here.
  EXPECT_TRUE(json::Unmarshal(R"({"PageCode":{"Value":3}})", back));
}

TEST(ItemJson, ReadsItsFormBack) {
  Item src = Item(0, 20).NewBE();
  // The final 0x01 keeps this item from having a text, so its form has no String member to read
  // back.
  src.LoadData(std::string("ABCDEFGHIJKLMNOPQRS\x01", 20));
  Item named = Item(0, 1).NewBE();
  named.LoadData(Page({0x0D}));
  named.SetName("Enclosure services device");
  // The null pointer stands for an item that was never loaded, whose form holds only a null Value.
  for (const Item* want : std::vector<const Item*>{&src, &named, nullptr}) {
    Item in = want ? *want : Item(4, 2);
    const std::string text = Json(in);
    // Offset and length differ from the sources on purpose: the JSON carries no offset, so reading
    // must leave the 7 alone.
    Item back(7, 3);
    ASSERT_FALSE(back.ReadJSON(text)) << text;
    EXPECT_EQ(Json(back), text);
    EXPECT_EQ(back.Offset, 7);
    EXPECT_EQ(back.HasValue(), in.HasValue());
  }
  Item bad;
  EXPECT_TRUE(bad.ReadJSON(R"({"Value": "Q=x="})"));
  EXPECT_TRUE(bad.ReadJSON(R"({"Value": 3})"));
  EXPECT_TRUE(bad.ReadJSON("[]"));
  EXPECT_FALSE(bad.HasValue());
}

// Twenty bytes are more than the inline value holds, so a copy that shared its storage would show
// b's update in c.
TEST(ItemValue, CopiesOwnTheirBytes) {
  Item a = Item(0, 20).NewBE();
  a.LoadData(std::string(20, 'q'));
  Item b = a;
  Item c = std::move(a);
  std::string page(20, 'r');
  b.UpdateValueAndStringData(std::vector<uint8_t>(20, 's'), page);
  EXPECT_EQ(c.String(), std::string(20, 'q'));
  EXPECT_EQ(b.Value()[0], 's');
  // An update changes the value but not the text, which still comes from the load.
  EXPECT_EQ(b.String(), std::string(20, 'q'));
  EXPECT_EQ(page, std::string(20, 's'));
  EXPECT_LE(sizeof(Item), 64u);
}

TEST(ItemFormat, PlusVShowsNames) {
  Item it = Item(5, 1, {0x30}).NewBE();
  it.LoadData(Page({0, 0, 0, 0, 0, 0x95}));
  // Mask and Value print as decimal bytes: 0x30 is 48, and 0x95 under it is 0x10, or 16.
  // StringBytes stays in hex, and String is empty because 0x10 is a control byte.
  EXPECT_EQ(fmt::Sprintf("%+v", it),
            "{Offset:5 Length:1 Mask:[48] Value:[16] String: StringBytes:10 Access:0 Autonomous:false Endianness:0}");
}

}  // namespace
}  // namespace veltrane::abd
