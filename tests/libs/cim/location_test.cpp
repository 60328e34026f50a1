#include "global/context.h"
#include "libs/cim/location.h"

#include <gtest/gtest.h>

#include "libs/schema/passes.h"
#include <nlohmann/json.hpp>

#include "../../global/files_fixture.h"

namespace veltrane::cim {
namespace location_test {
namespace {

using nlohmann::json;

class LocationTest : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    Write(global::Ctx().paths.locations, "{}");
    ASSERT_FALSE(LoadLocations());
  }
  std::string File() const { return Read(global::Ctx().paths.locations); }
};

TEST_F(LocationTest, StoreAndDeleteSaveTheTable) {
  Location entry;
  entry.City = "X";
  auto [stored, err] = StoreLocation("D1", entry);
  ASSERT_FALSE(err);
  EXPECT_EQ(stored->City, "X");
  EXPECT_EQ(json::parse(File()), json::parse(R"({"D1":{"City":"X"}})"));
  EXPECT_EQ(LocationFor("D1", "s")->City, "X");
  EXPECT_FALSE(DeleteLocation("D1"));
  EXPECT_FALSE(DeleteLocation("D1"));  // none left: no error
  EXPECT_EQ(File(), "{}");
}

TEST_F(LocationTest, FileFormsThatLoad) {
  // Null entries and a null file never leave an absent record.
  Write(global::Ctx().paths.locations, R"({"A":null,"B":{"Rack":"7","RackSchema":{"Description":"old"}}})");
  ASSERT_FALSE(LoadLocations());
  EXPECT_EQ(LocationCount(), 2u);
  auto a = LocationFor("A", "s");
  EXPECT_FALSE(a->Rack);
  auto b = LocationFor("B", "s");
  EXPECT_EQ(b->Rack, "7");
  schema::Fill(*b);
  ASSERT_TRUE(b->RackSchema);
  EXPECT_NE(b->RackSchema->SchemaDescription->find("Rack name or number"), std::string::npos);

  Write(global::Ctx().paths.locations, "null");
  EXPECT_FALSE(LoadLocations());
  EXPECT_EQ(LocationCount(), 0u);

  Write(global::Ctx().paths.locations, "{broken");
  EXPECT_TRUE(LoadLocations());
  std::filesystem::remove(global::Ctx().paths.locations);
  EXPECT_FALSE(LoadLocations());  // missing: no error
}

}  // namespace
}  // namespace location_test
}  // namespace veltrane::cim
