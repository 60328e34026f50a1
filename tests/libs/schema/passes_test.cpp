/*
 * Checks the passes that work on a record in place: DataOrSchema, which keeps either the data or
 * the documentation, and Only, which gathers the documentation into one table of properties.
 * MakeFan builds a record with both kinds of content, sets some companions by hand and lets Fill
 * document the status. The tests run one pass and then look at the members or the marshalled text.
 * Head and Member repeat the Only check for a record that embeds another.
 */
#include "libs/schema/passes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/cim/records.h"
#include "libs/schema/methods.h"

namespace veltrane::schema {
namespace passes_test {
namespace {

using Json = nlohmann::json;

// A small member record shaped like the resources of the service: its own
// schema, never-serialised method documentation, companions, a status, a
// list of plain texts, a table, a record held by value and a list of member
// records.
struct Part {
  SchemaPtr Schema;
  SCHEMA_DOC(ID, std::string);
  static constexpr auto JSONFields() {
    return json::Describe(JSON_EMBED(Part, Schema), JSON_DOC(Part, ID, "", "", json::Optional));
  }
};

// Has no Schema of its own and declares the companion by hand, under the name that JSON_DOC
// expects: the field name followed by Schema.
struct Plain {
  std::string Note;
  SchemaPtr NoteSchema;
  static constexpr auto JSONFields() { return json::Describe(JSON_DOC(Plain, Note, "", "", json::Optional)); }
};

struct Fan {
  SchemaPtr Schema;
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(ID, std::string);
  SCHEMA_DOC(Speed, std::optional<int64_t>);
  std::shared_ptr<cim::Status> Status;
  SCHEMA_DOC(Tags, std::vector<std::string>);
  // Declared with JSON_FIELD and so without a companion; this is why Extra has no entry in the
  // table that Only builds.
  std::map<std::string, std::string> Extra;
  Plain Held;
  std::vector<std::shared_ptr<Part>> Members;
  // Not named in JSONFields, so the passes and the marshaller do not see it; the data pass test
  // checks that it keeps its value.
  std::string scratch = "internal";

  static constexpr auto JSONFields() {
    using json::Optional;
    // The embedded Schema puts its keys at the top level of the Fan. Held is not marked Optional,
    // so it is written even when it is empty.
    return json::Describe(JSON_EMBED(Fan, Schema), JSON_NEVER(Fan, HTTPInformationSchema),
                          JSON_DOC(Fan, ID, "", "", Optional), JSON_DOC(Fan, Speed, "", "", Optional),
                          JSON_FIELD(Fan, Status, Optional), JSON_DOC(Fan, Tags, "", "", Optional),
                          JSON_FIELD(Fan, Extra, Optional), JSON_FIELD(Fan, Held), JSON_FIELD(Fan, Members, Optional));
  }
};

std::shared_ptr<Fan> MakeFan() {
  auto f = std::make_shared<Fan>();
  f->Schema = NewSchema("Fan instance.", true, "Fan", "object");
  f->HTTPInformationSchema = NewHTTPInformationSchema({403}, {}, {200}, {}, {200}, {}, {200}, {}, {403}, {}, {403}, {});
  f->ID = "fan1";
  f->IDSchema = NewSchema("Identifier for this object.", true, "ID", "string");
  f->Speed = 4200;
  f->SpeedSchema = NewSchema("Speed.", true, "Speed", "int");
  f->Status = cim::NewStatus(16, 5);
  // Gives the status a list of plain texts, so that the schema pass has something to clear inside
  // a nested record.
  f->Status->Details = {"spinning"};
  f->Tags = {"front", "left"};
  f->TagsSchema = NewSchema("Tags.", false, "Tags", "[]string");
  f->Extra = {{"k", "v"}};
  f->Held.Note = "held";
  f->Held.NoteSchema = NewSchema("Note.", true, "Note", "string");
  // Two members, so that the tests can tell a pass over the whole list from one that stops at the
  // first entry.
  for (const char* id : {"p1", "p2"}) {
    auto p = std::make_shared<Part>();
    p->Schema = NewSchema("Part instance.", true, "Part", "object");
    p->ID = id;
    p->IDSchema = NewSchema("Part ID.", true, "ID", "string");
    f->Members.push_back(p);
  }
  Fill(*f);  // the documentation of the records it holds (status, states)
  return f;
}

// Walks the document depth first and adds each key before the keys below it. Arrays add no key of
// their own, and plain values add nothing.
void CollectKeys(const Json& j, std::vector<std::string>& keys) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      keys.push_back(k);
      CollectKeys(v, keys);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) CollectKeys(v, keys);
  }
}

TEST(SchemaPasses, DataPassRemovesEverySchema) {
  auto f = MakeFan();
  DataOrSchema(f, true);
  EXPECT_EQ(f->HTTPInformationSchema, nullptr);
  EXPECT_EQ(f->scratch, "internal");
  Json doc = Json::parse(json::Marshal(*f));
  // Held keeps its companion through the data pass, so it is taken out before the keys are
  // searched.
  doc.erase("Held");
  std::vector<std::string> keys;
  CollectKeys(doc, keys);
  for (const auto& k : keys) {
    EXPECT_NE(k.rfind("Schema", 0), 0u) << k;
    // Also catches companions such as IDSchema, where the word is not at the start.
    EXPECT_EQ(k.find("Schema"), std::string::npos) << k;
  }
  // A record held by value keeps its companion: it is not entered.
  EXPECT_NE(f->Held.NoteSchema, nullptr);
  // Comparing the exact text fixes the key order too, which follows the order in JSONFields.
  EXPECT_EQ(json::Marshal(*f),
            R"({"ID":"fan1","Speed":4200,"Status":{"State":{"ID":16,"Name":"In service"},"Health":[{"ID":5,"Name":"OK"}],)"
            R"("Details":["spinning"]},"Tags":["front","left"],"Extra":{"k":"v"},"Held":{"Note":"held","NoteSchema":)"
            R"({"SchemaDescription":"Note.","SchemaReadOnly":true,"SchemaTitle":"Note","SchemaType":"string"}},)"
            R"("Members":[{"ID":"p1"},{"ID":"p2"}]})");
}

TEST(SchemaPasses, SchemaPassClearsTheData) {
  auto f = MakeFan();
  // With false the pass keeps the documentation and empties the values, the reverse of the test
  // above.
  DataOrSchema(f, false);
  EXPECT_TRUE(f->ID.empty());
  EXPECT_FALSE(f->Speed.has_value());
  EXPECT_TRUE(f->Tags.empty());        // a list without schema records
  EXPECT_TRUE(f->Extra.empty());       // a table
  EXPECT_TRUE(f->Held.Note.empty());   // a record held by value is cleared whole
  EXPECT_EQ(f->Held.NoteSchema, nullptr);
  ASSERT_EQ(f->Members.size(), 2u);    // references to records stay, cleared inside
  EXPECT_TRUE(f->Members[0]->ID.empty());
  EXPECT_NE(f->Members[0]->IDSchema, nullptr);
  EXPECT_NE(f->HTTPInformationSchema, nullptr);
  EXPECT_TRUE(f->Status->Details.empty());
  // State itself is still there and only its ID was emptied: the pass goes down through shared
  // pointers instead of resetting them.
  EXPECT_FALSE(f->Status->State->ID.has_value());
}

TEST(SchemaPasses, OnlyFilesTheDocumentationUnderFieldNames) {
  auto f = MakeFan();
  // Moves each companion into SchemaProperties under the plain field name, so IDSchema becomes the
  // entry "ID", and removes the data.
  Only(*f);
  Json doc = Json::parse(json::Marshal(*f));
  EXPECT_EQ(doc["SchemaDescription"], "Fan instance.");
  EXPECT_EQ(doc["SchemaTitle"], "Fan");
  const Json& props = doc["SchemaProperties"];
  std::vector<std::string> names;
  for (const auto& [k, v] : props.items()) names.push_back(k);
  // The order is alphabetical because nlohmann::json sorts its keys. Extra and Held are missing
  // from the table: one has no companion, the other is held by value.
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "Members", "Speed", "Status", "Tags"}));
  EXPECT_EQ(props["ID"]["SchemaDescription"], "Identifier for this object.");
  EXPECT_FALSE(props["ID"].contains("SchemaProperties"));  // a companion's empty table is not written

  const Json& status = props["Status"];
  EXPECT_EQ(status["SchemaTitle"], "Status");
  EXPECT_EQ(status["SchemaProperties"]["Details"]["SchemaType"], "[]string");
  // A nested record has its own SchemaProperties, so the path goes through one table per level:
  // Status, then State, then ID.
  EXPECT_EQ(status["SchemaProperties"]["State"]["SchemaProperties"]["ID"]["SchemaEnum"].size(), 30u);
  // A list of records becomes an array with one documented entry per element, which is also why
  // Members has two entries below.
  ASSERT_TRUE(status["SchemaProperties"]["Health"].is_array());
  EXPECT_EQ(status["SchemaProperties"]["Health"][0]["SchemaTitle"], "Health");

  ASSERT_EQ(props["Members"].size(), 2u);
  EXPECT_EQ(props["Members"][1]["SchemaProperties"]["ID"]["SchemaDescription"], "Part ID.");

  // Nothing but the own schema is left at the top, apart from the record held
  // by value, which was cleared whole.
  std::vector<std::string> top;
  // ordered_json keeps the order of the text, which the sorted Json type would hide.
  auto ordered = nlohmann::ordered_json::parse(json::Marshal(*f));
  for (const auto& [k, v] : ordered.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"SchemaDescription", "SchemaReadOnly", "SchemaTitle", "SchemaType",
                                           "SchemaProperties", "Held"}));
  // Held is still written, as an empty object: its note and companion are both gone.
  EXPECT_EQ(doc["Held"], Json::object());
}

// A record that embeds another: the embedded record's fields are documented
// in the embedding record's table, and its schema serves as the record's own.
struct Head {
  SchemaPtr Schema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  static constexpr auto JSONFields() {
    return json::Describe(JSON_EMBED(Head, Schema), JSON_DOC(Head, Self, "", "", json::Optional));
  }
};
struct Member {
  // Embedded through a pointer, so the test must create the Head before it can set Self or the
  // schema.
  std::shared_ptr<Head> Base;
  SCHEMA_DOC(Speed, int64_t);
  static constexpr auto JSONFields() {
    return json::Describe(JSON_EMBED(Member, Base), JSON_DOC(Member, Speed, "", "", json::Optional));
  }
};

TEST(SchemaPasses, OnlyFilesEmbeddedFieldsIntoTheEmbeddingRecord) {
  Member m;
  m.Base = std::make_shared<Head>();
  m.Base->Schema = NewSchema("Member instance.", true, "Member", "object");
  // This value and the 3 for Speed must not show up in the result; they are there to prove that
  // the data is removed.
  m.Base->Self = "/x/";
  m.Base->SelfSchema = NewSchema("Self link.", true, "Self", "string");
  m.Speed = 3;
  m.SpeedSchema = NewSchema("Speed.", true, "Speed", "int");
  Only(m);
  // Self and Speed stand side by side in one table, with no entry for Base, and the description of
  // the Head appears at the top level.
  EXPECT_EQ(json::Marshal(m),
            R"({"SchemaDescription":"Member instance.","SchemaReadOnly":true,"SchemaTitle":"Member","SchemaType":"object",)"
            R"("SchemaProperties":{"Self":{"SchemaDescription":"Self link.","SchemaReadOnly":true,"SchemaTitle":"Self",)"
            R"("SchemaType":"string"},"Speed":{"SchemaDescription":"Speed.","SchemaReadOnly":true,"SchemaTitle":"Speed",)"
            R"("SchemaType":"int"}}})");
}

}  // namespace
}  // namespace passes_test
}  // namespace veltrane::schema
