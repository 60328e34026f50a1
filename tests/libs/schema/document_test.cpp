/*
 * Checks the forms a Document gives for a record: data alone, data with documentation, and the
 * OPTIONS answers, plus reading a described record back from JSON. MakeFan supplies a filled Fan
 * without documentation; the tests then compare the output text, or parse it and look at single
 * keys. Fan embeds a Base and holds a list of Part records, so embedding, nesting and optional
 * lists are covered together. A new Fan is made for each output form, because Fill and
 * DataOrSchema change the record they are given.
 */
#include "libs/schema/document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "component/base/base.h"
#include "libs/cim/records.h"
#include "libs/schema/passes.h"

namespace veltrane::schema {
namespace document_test {
// Unlike an unnamed namespace, this one leaves its types with external linkage, so the enclosing
// document_test is what keeps them apart from types of the same name elsewhere.
inline namespace records {

// A resource record as resource packages write them: the documentation
// lives in the field list only.
struct Part {
  SchemaPtr Schema;
  // Declares the value and its companion IDSchema, which stays null until documentation is built.
  SCHEMA_DOC(ID, std::optional<std::string>);
  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Part instance.", "Part"), JSON_EMBED(Part, Schema),
                          JSON_DOC(Part, ID, "Part ID.", "ID", json::Optional));
  }
  JSON_RECORD(Part);
};
JSON_RECORD_DEFINE(Part)

struct Fan : OptionsDocumentation {
  // Embedded, so its ID and Status are written at the top level of the Fan, and its description
  // "Base instance." serves as the Fan's own.
  std::shared_ptr<component::base::Base> Base;
  SCHEMA_DOC(Speed, std::optional<int64_t>);
  SCHEMA_DOC(Ratio, double) = 0;
  SCHEMA_DOC(Tags, std::vector<std::string>);
  SCHEMA_DOC(Mode, std::optional<std::string>);
  std::optional<std::vector<std::shared_ptr<Part>>> Parts;
  int scratch = 0;  // working state

  std::string Info() override { return "Fan usage.\n"; }
  // Dereferences ModeSchema, so it can run only after the companion of Mode has been made.
  void Documented() { ModeSchema->SchemaEnum = {std::string("Auto"), std::string("Manual")}; }
  static constexpr auto JSONFields() {
    using json::Optional;
    // A companion is read-only unless the field has json::Writable: Speed gets SchemaReadOnly
    // true, Mode gets false. Parts has no companion of its own, and scratch is neither written nor
    // read.
    return json::Describe(JSON_EMBED(Fan, Base), JSON_DOC(Fan, Speed, "Speed in RPM.", "Speed", Optional),
                          JSON_DOC(Fan, Ratio, "Duty ratio.", "Ratio"), JSON_DOC(Fan, Tags, "Tags.", "Tags", Optional),
                          JSON_DOC(Fan, Mode, "Control mode.", "Mode", Optional | json::Writable),
                          JSON_FIELD(Fan, Parts, Optional), JSON_INTERNAL(Fan, scratch));
  }
  JSON_RECORD(Fan);
};
JSON_RECORD_DEFINE(Fan)

std::shared_ptr<Fan> MakeFan() {
  auto f = std::make_shared<Fan>();
  f->Base = std::make_shared<component::base::Base>();
  f->Base->ID = "fan1";
  f->Base->Initialize();
  f->Speed = 1200;
  f->Ratio = 0.5;
  f->Mode = "Auto";
  auto p = std::make_shared<Part>();
  p->ID = "p1";
  f->Parts.emplace().push_back(p);
  return f;
}

// The type names are worked out at compile time: an optional wrapper vanishes, a vector adds "[]"
// in front, and a shared pointer to a record becomes "object".
static_assert(json::detail::SchemaTypeOf<std::optional<int64_t>>() == "int");
static_assert(json::detail::SchemaTypeOf<double>() == "float64");
static_assert(json::detail::SchemaTypeOf<std::vector<std::string>>() == "[]string");
static_assert(json::detail::SchemaTypeOf<std::vector<std::shared_ptr<Part>>>() == "[]object");
static_assert(json::detail::SchemaTypeOf<std::map<std::string, std::vector<std::string>>>() == "map[string][]string");

TEST(DocumentTest, DataFormIsTheStrippedFullForm) {
  // A data GET builds no documentation, and writes the bytes the full
  // document gives once stripped.
  auto fresh = MakeFan();
  EXPECT_FALSE(fresh->SpeedSchema);
  EXPECT_FALSE(fresh->Base->Schema);
  std::string data = Document(fresh).Data();
  EXPECT_EQ(data,
            R"({"ID":"fan1","Status":{"State":{"ID":0,"Name":"Unknown"},"Health":[{"ID":5,"Name":"OK"}]},)"
            R"("Speed":1200,"Ratio":0.5,"Mode":"Auto","Parts":[{"ID":"p1"}]})");

  auto full = MakeFan();
  // DataOrSchema does not enter an optional list, so the list is dropped on both sides; otherwise
  // the documentation of its Part would remain in one text.
  full->Parts.reset();
  Fill(*full);
  DataOrSchema(full, true);
  auto plain = MakeFan();
  plain->Parts.reset();
  EXPECT_EQ(json::Marshal(*full), Document(plain).Data());

  // Documentation inside optional lists, which the data pass never
  // reached, is left out too.
  auto documented = MakeFan();
  Fill(*documented);
  // MarshalData leaves the documentation out while writing, so Parts can stay and no stripping
  // pass is needed first.
  EXPECT_EQ(json::MarshalData(*documented), data);
}

TEST(DocumentTest, FullFormCarriesEveryCompanion) {
  auto f = MakeFan();
  nlohmann::json doc = nlohmann::json::parse(Document(f).DataAndSchema());
  EXPECT_EQ(doc["SchemaDescription"], "Base instance.");
  // Compares the whole object, so an extra or missing key in the companion fails as well.
  EXPECT_EQ(doc["SpeedSchema"], nlohmann::json::parse(R"({"SchemaDescription":"Speed in RPM.","SchemaReadOnly":true,
      "SchemaTitle":"Speed","SchemaType":"int"})"));
  EXPECT_EQ(doc["RatioSchema"]["SchemaType"], "float64");
  EXPECT_EQ(doc["TagsSchema"]["SchemaType"], "[]string");
  EXPECT_EQ(doc["ModeSchema"]["SchemaReadOnly"], false);
  EXPECT_EQ(doc["ModeSchema"]["SchemaEnum"], nlohmann::json::parse(R"(["Auto","Manual"])"));
  EXPECT_EQ(doc["Status"]["SchemaTitle"], "Status");
  EXPECT_EQ(doc["Status"]["State"]["IDSchema"]["SchemaEnum"].size(), 30u);
  // Records inside an optional list are documented too.
  EXPECT_EQ(doc["Parts"][0]["SchemaTitle"], "Part");
  EXPECT_EQ(doc["Parts"][0]["IDSchema"]["SchemaTitle"], "ID");
  EXPECT_FALSE(doc.contains("scratch"));
  // Key order: a companion right after its field.
  std::string text = Document(MakeFan()).DataAndSchema();
  // Positions are taken from the raw text because nlohmann::json sorts object keys and would lose
  // the written order.
  EXPECT_LT(text.find("\"Speed\":"), text.find("\"SpeedSchema\":"));
  EXPECT_LT(text.find("\"SpeedSchema\":"), text.find("\"Ratio\":"));
}

TEST(DocumentTest, OptionsForms) {
  auto r = http::Request::Make("OPTIONS", "/Compute/Devices/D1/Fans/fan1/");
  r.header.Set("Documentation", "Schema");
  auto [schemaBody, err] = Document(MakeFan()).Options(r, "");
  ASSERT_FALSE(err);
  nlohmann::json doc = nlohmann::json::parse(schemaBody);
  EXPECT_EQ(doc["Description"], "Base instance.");
  EXPECT_EQ(doc["Properties"]["Speed"]["Title"], "Speed");
  EXPECT_EQ(doc["Properties"]["Status"]["Title"], "Status");
  // 1200 is the Speed set by MakeFan; its absence shows that no data reached the schema.
  EXPECT_EQ(schemaBody.find("1200"), std::string::npos) << schemaBody;
  EXPECT_NE(schemaBody.find("\n  "), std::string::npos);

  r.header.Set("Documentation", "Info");
  // The second argument is appended to the text from Info().
  EXPECT_EQ(Document(MakeFan()).Options(r, "METHODS\n").first, "Fan usage.\nMETHODS\n");
}

TEST(DocumentTest, CompiledRecordReadsLikeAnyOther) {
  Fan f;
  // Key matching ignores case: "speed" fills Speed and "id" fills ID. The 5 given for scratch is
  // ignored, so the field keeps its 0.
  ASSERT_FALSE(json::Unmarshal(R"({"speed":7,"Mode":"Manual","Parts":[{"id":"x"}],"scratch":5})", f));
  EXPECT_EQ(f.Speed, 7);
  EXPECT_EQ(f.Mode, "Manual");
  ASSERT_TRUE(f.Parts);
  EXPECT_EQ((*f.Parts)[0]->ID, "x");
  EXPECT_EQ(f.scratch, 0);
  // The returned error converts to true on failure, here for a string where an integer is needed.
  EXPECT_TRUE(json::Unmarshal(R"({"Speed":"fast"})", f));
}

}  // namespace
}  // namespace document_test
}  // namespace veltrane::schema
