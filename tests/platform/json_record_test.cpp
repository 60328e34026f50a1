#include "platform/json/record.h"

#include <gtest/gtest.h>

namespace veltrane::json {
namespace {

struct Doc {
  std::optional<std::string> Description;
  std::optional<bool> ReadOnly;
  std::map<std::string, Any> Properties;
  static constexpr auto JSONFields() {
    return DescribeSchema(JSON_FIELD(Doc, Description, Optional), JSON_FIELD(Doc, ReadOnly, Optional),
                          JSON_FIELD(Doc, Properties, Optional));
  }
};
using DocPtr = std::shared_ptr<Doc>;

struct Inner {
  DocPtr Schema;
  std::string Name;
  static constexpr auto JSONFields() { return Describe(JSON_EMBED(Inner, Schema), JSON_FIELD(Inner, Name)); }
};

struct Outer {
  DocPtr Schema;
  std::string ID;
  DocPtr IDSchema;
  uint32_t Count = 0;
  std::optional<int64_t> Speed;
  int Zero = 0;
  std::vector<std::string> Tags;
  std::map<std::string, int> Table;
  std::shared_ptr<Inner> Child;
  std::vector<std::shared_ptr<Inner>> Members;
  std::variant<int64_t, std::string> Either;
  nlohmann::json Free;
  std::string Hidden = "hidden";
  std::string scratch;
  static constexpr auto JSONFields() {
    return Describe(JSON_EMBED(Outer, Schema), JSON_DOC(Outer, ID, "Identifier.", "ID"), JSON_FIELD(Outer, Count),
                    JSON_FIELD(Outer, Speed, Optional), JSON_FIELD(Outer, Zero, Optional), JSON_FIELD(Outer, Tags),
                    JSON_FIELD(Outer, Table, Optional), JSON_FIELD(Outer, Child, Optional),
                    JSON_FIELD(Outer, Members, Optional), JSON_FIELD(Outer, Either), JSON_FIELD(Outer, Free, Optional),
                    JSON_NEVER(Outer, Hidden));
  }
};

TEST(JsonRecordTest, WritesDeclaredOrderEmbeddedAndOptional) {
  Outer o;
  EXPECT_EQ(Marshal(o), R"({"ID":"","Count":0,"Tags":[],"Either":0})");

  o.Schema = std::make_shared<Doc>();
  o.Schema->Description = "";
  o.Schema->ReadOnly = false;
  o.ID = "<&>\xe2\x80\xa8\xff";
  o.IDSchema = std::make_shared<Doc>();
  o.Speed = 0;
  o.Table = {{"b", 1}, {"a", 2}, {"10", 3}, {"5", 4}};
  o.Child = std::make_shared<Inner>();
  o.Child->Name = "c";
  o.Either = std::string("x");
  o.Free = {{"z", 1.0}, {"y", nullptr}};
  EXPECT_EQ(Marshal(o),
            R"({"Description":"","ReadOnly":false,"ID":"\u003c\u0026\u003e\u2028\ufffd","IDSchema":{},)"
            R"("Count":0,"Speed":0,"Tags":[],"Table":{"10":3,"5":4,"a":2,"b":1},"Child":{"Name":"c"},)"
            R"("Either":"x","Free":{"y":null,"z":1}})");
}

struct Listing {
  std::vector<int> Filled;
  std::map<std::string, int> Table;
  static constexpr auto JSONFields() {
    return Describe(JSON_FIELD(Listing, Filled, NullWhenEmpty), JSON_FIELD(Listing, Table, NullWhenEmpty));
  }
};

TEST(JsonRecordTest, NullWhenEmptyListsAndTables) {
  Listing l;
  EXPECT_EQ(Marshal(l), R"({"Filled":null,"Table":null})");
  EXPECT_EQ(MarshalIndent(l), "{\n  \"Filled\": null,\n  \"Table\": null\n}");
  l.Filled = {1};
  l.Table = {{"a", 0}};
  EXPECT_EQ(Marshal(l), R"({"Filled":[1],"Table":{"a":0}})");
  Listing back;
  ASSERT_FALSE(Unmarshal(R"({"Filled":null,"Table":{"b":2}})", back));
  EXPECT_TRUE(back.Filled.empty());
  EXPECT_EQ(back.Table.at("b"), 2);
}

TEST(JsonRecordTest, NumbersAtTheirOwnPrecision) {
  struct Nums {
    float F = 0.1f;
    double D = 1e21;
    uint64_t U = UINT64_MAX;
    int8_t I = -128;
    static constexpr auto JSONFields() {
      return Describe(JSON_FIELD(Nums, F), JSON_FIELD(Nums, D), JSON_FIELD(Nums, U), JSON_FIELD(Nums, I));
    }
  } n;
  std::string text = Marshal(n);
  EXPECT_EQ(text, R"({"F":0.1,"D":1e+21,"U":18446744073709551615,"I":-128})");
  Nums back{};
  back.U = 0;
  ASSERT_FALSE(Unmarshal(text, back));
  EXPECT_EQ(back.U, UINT64_MAX);
  EXPECT_EQ(back.F, 0.1f);
  EXPECT_TRUE(Unmarshal(R"({"I":-129})", back));
}

TEST(JsonRecordTest, IndentMatchesGenericWriter) {
  Outer o;
  o.Tags = {"a", "b"};
  o.Table = {{"k", 1}};
  o.IDSchema = std::make_shared<Doc>();
  o.Members = {std::make_shared<Inner>(), nullptr};
  std::string want = MarshalIndent(nlohmann::json::parse(Marshal(o)));
  // The generic writer sorts keys; compare after re-reading both.
  std::string got = MarshalIndent(o);
  EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::parse(want));
  EXPECT_EQ(got.substr(0, 30), "{\n  \"ID\": \"\",\n  \"IDSchema\": {}");
  EXPECT_NE(got.find("\"Members\": [\n    {\n      \"Name\": \"\"\n    },\n    null\n  ]"), std::string::npos) << got;
}

TEST(JsonRecordTest, ReadsLeniently) {
  Outer o;
  o.Tags = {"old"};
  o.Table = {{"keep", 1}};
  ASSERT_FALSE(Unmarshal(R"({"id":"x","UNKNOWN":1,"count":7,"Tags":["n"],"table":{"new":2},"Hidden":"no",)"
                         R"("Description":"d","child":{"name":"c"},"members":[{"Name":"m"},null],"Either":"s",)"
                         R"("Free":[1,"a"],"Speed":null})",
                         o));
  EXPECT_EQ(o.ID, "x");
  EXPECT_EQ(o.Count, 7u);
  EXPECT_EQ(o.Tags, std::vector<std::string>{"n"});
  EXPECT_EQ(o.Table.size(), 2u);
  EXPECT_EQ(o.Hidden, "hidden");
  ASSERT_TRUE(o.Schema);  // allocated for an embedded key
  EXPECT_EQ(o.Schema->Description, "d");
  ASSERT_TRUE(o.Child);
  EXPECT_EQ(o.Child->Name, "c");
  ASSERT_EQ(o.Members.size(), 2u);
  EXPECT_EQ(o.Members[0]->Name, "m");
  EXPECT_FALSE(o.Members[1]);
  EXPECT_EQ(std::get<std::string>(o.Either), "s");
  EXPECT_EQ(o.Free, nlohmann::json::parse(R"([1,"a"])"));
  EXPECT_FALSE(o.Speed);

  // The exact key wins over a case-insensitive one.
  struct Two {
    int id = 0;
    int ID = 0;
    static constexpr auto JSONFields() { return Describe(JSON_FIELD(Two, id), JSON_FIELD(Two, ID)); }
  } two;
  ASSERT_FALSE(Unmarshal(R"({"ID":2})", two));
  EXPECT_EQ(two.ID, 2);
  EXPECT_EQ(two.id, 0);
}

TEST(JsonRecordTest, ReadErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Count":-1})", R"(json: cannot read number -1 into field "Count" of type unsigned integer)"},
      {R"({"Count":4294967296})", R"(json: cannot read number 4294967296 into field "Count" of type unsigned integer)"},
      {R"({"Count":1.5})", R"(json: cannot read number 1.5 into field "Count" of type unsigned integer)"},
      {R"({"ID":1})", R"(json: cannot read number 1 into field "ID" of type string)"},
      {R"({"Child":{"Name":true}})", R"(json: cannot read bool into field "Child.Name" of type string)"},
      {R"({"Tags":"a"})", R"(json: cannot read string into field "Tags" of type list)"},
      {R"({"Either":true})", R"(json: cannot read bool into field "Either" of type value)"},
      {R"([1])", R"(json: cannot read list into a value of type object)"},
  };
  for (auto [in, want] : cases) {
    Outer o;
    Error err = Unmarshal(in, o);
    EXPECT_EQ(err.Message(), want) << in;
  }
  Outer o;
  EXPECT_TRUE(Unmarshal("{", o));
  // Later keys are still read after a failure.
  EXPECT_TRUE(Unmarshal(R"({"Count":-1,"ID":"later"})", o));
  EXPECT_EQ(o.ID, "later");
}

TEST(JsonRecordTest, VisitorClearsAndTakes) {
  Outer o;
  o.Schema = std::make_shared<Doc>();
  o.ID = "x";
  o.IDSchema = std::make_shared<Doc>();
  o.Members = {std::make_shared<Inner>()};
  RecordView v(o);
  EXPECT_FALSE(v.IsSchemaRecord());
  EXPECT_EQ(v.As<Outer>(), &o);
  EXPECT_EQ(v.As<Inner>(), nullptr);

  std::vector<std::string> keys;
  std::map<std::string, Any> filed;
  v.ForEachField([&](const FieldView& f) {
    keys.emplace_back(f.key);
    if (f.key == "Schema") {
      EXPECT_TRUE(f.flags & Embedded);
      EXPECT_EQ(f.value.kind(), Kind::Reference);
      EXPECT_TRUE(f.value.Target().IsSchemaRecord());
    }
    if (f.key == "Members") {
      ASSERT_EQ(f.value.kind(), Kind::List);
      ASSERT_EQ(f.value.Size(), 1u);
      EXPECT_EQ(f.value.Element(0).kind(), Kind::Reference);
      EXPECT_NE(f.value.Element(0).Target().As<Inner>(), nullptr);
      filed["Members"] = f.value.Take();
    }
    if (f.key == "IDSchema") filed["ID"] = f.value.Take();
    if (f.key == "ID") f.value.Clear();
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"Schema", "ID", "IDSchema", "Count", "Speed", "Zero", "Tags", "Table",
                                            "Child", "Members", "Either", "Free", "Hidden"}));
  EXPECT_EQ(o.ID, "");
  EXPECT_FALSE(o.IDSchema);
  EXPECT_TRUE(o.Members.empty());
  EXPECT_EQ(Marshal(filed), R"({"ID":{},"Members":[{"Name":""}]})");
}

}  // namespace
}  // namespace veltrane::json
