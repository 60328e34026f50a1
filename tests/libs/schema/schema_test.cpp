/*
 * Checks how a Schema is built and written as JSON. NewSchema is tested with valid type names and
 * with invalid ones, which are also logged. A Schema with every field set by hand is then written,
 * read back and written again to show that nothing changes on the way.
 */
#include "libs/schema/schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "libs/logx/log.h"
#include "support/tempdir.h"

namespace veltrane::schema {
namespace {

TEST(SchemaTest, NewSchemaWritesPresentFlagsAndOmitsEmptyTable) {
  // Empty texts and false are written because they were set; what counts is presence, not value.
  // The empty table of properties is left out.
  EXPECT_EQ(json::Marshal(*NewSchema("", false, "", "string")),
            R"({"SchemaDescription":"","SchemaReadOnly":false,"SchemaTitle":"","SchemaType":"string"})");
  EXPECT_EQ(json::Marshal(*NewSchema("d", true, "t", "map[string][]string")),
            R"({"SchemaDescription":"d","SchemaReadOnly":true,"SchemaTitle":"t","SchemaType":"map[string][]string"})");
}

TEST(SchemaTest, InvalidTypeFallsBackToObjectAndLogs) {
  testing::TempDir dir;
  std::string path = dir / "log";
  logx::SetLogging(path, "info", 20'000'000);
  for (const char* bad : {"Int", "integer"}) {
    // The type name must match exactly, with case. On a bad one the description, title and flag
    // are dropped as well, which leaves just the fallback type.
    EXPECT_EQ(json::Marshal(*NewSchema("d", true, "t", bad)), R"({"SchemaType":"object"})");
  }
  // Logging leaves the file before it is read.
  logx::SetLogging("", "info", 20'000'000);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("NewSchema received invalid schemaType:Int\n"), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find("NewSchema received invalid schemaType:integer\n"), std::string::npos);
}

TEST(SchemaTest, AllFieldsInTableOrderAndEnumVariants) {
  Schema s;
  s.SchemaAssociations = {"ID"};
  s.SchemaContentEncoding = "base64";
  s.SchemaContentMediaType = "text/plain";
  s.SchemaDescription = "d";
  // One list may mix integers and texts, and each is written in its own JSON form.
  s.SchemaEnum = {int64_t{200}, std::string("x")};
  s.SchemaMaximum = 9;
  s.SchemaMaxItems = 8;
  s.SchemaMaxLength = 7;
  s.SchemaMinimum = -1;
  // Zero is a real limit here and must appear in the output, unlike a limit that was not set.
  s.SchemaMinItems = 0;
  s.SchemaMinLength = 0;
  s.SchemaPattern = "^a$";
  s.SchemaReadOnly = true;
  s.SchemaRequired = false;
  s.SchemaTitle = "t";
  s.SchemaType = "int";
  s.SchemaWriteOnly = false;
  // The entries go in as b, then a, but are written as a, then b, since the table is ordered by
  // key. A value may be a whole Schema or plain JSON.
  s.SchemaProperties["b"] = json::Any::Of(*NewSchema("", true, "", "int"));
  s.SchemaProperties["a"] = nlohmann::json(1);
  std::string text = json::Marshal(s);
  EXPECT_EQ(text,
            R"({"SchemaAssociations":["ID"],"SchemaContentEncoding":"base64","SchemaContentMediaType":"text/plain",)"
            R"("SchemaDescription":"d","SchemaEnum":[200,"x"],"SchemaMaximum":9,"SchemaMaxItems":8,)"
            R"("SchemaMaxLength":7,"SchemaMinimum":-1,"SchemaMinItems":0,"SchemaMinLength":0,"SchemaPattern":"^a$",)"
            R"("SchemaReadOnly":true,"SchemaRequired":false,"SchemaTitle":"t","SchemaType":"int",)"
            R"("SchemaWriteOnly":false,"SchemaProperties":{"a":1,"b":{"SchemaDescription":"","SchemaReadOnly":true,)"
            R"("SchemaTitle":"","SchemaType":"int"}}})");
  Schema back;
  ASSERT_FALSE(json::Unmarshal(text, back));
  // Holds only if reading keeps 200 an integer and "x" a text.
  EXPECT_EQ(back.SchemaEnum, s.SchemaEnum);
  EXPECT_EQ(json::Marshal(back), text);
}

}  // namespace
}  // namespace veltrane::schema
