/*
 * Drives the location table through storing, deleting and loading, then compares the records
 * returned, the table in memory and the text on disk. The functions take no table object, so the
 * table outlives a single test and the fixture loads an empty one before each body. Changes tried
 * against a damaged or overgrown file must leave table and file alone.
 */
#include "global/context.h"
#include "libs/cim/location.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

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
    // An error converts to true, so false means the load succeeded. Loading replaces whatever an
    // earlier test left in the table.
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
  // The null entry still counts as a record, so the pointer can be dereferenced and merely has no
  // Rack.
  EXPECT_FALSE(a->Rack);
  auto b = LocationFor("B", "s");
  EXPECT_EQ(b->Rack, "7");
  // The file gave RackSchema the description "old"; after Fill the built-in text must be there
  // instead.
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

// A change never saves over a file that cannot be read (503: it would lose
// what the file holds), and one that would pass the file's bound (16 MiB)
// is refused (507), the table and the file as they were.
TEST_F(LocationTest, ChangesKeepAnUnreadableFileAndTheBound) {
  namespace fs = std::filesystem;
  const std::string path = global::Ctx().paths.locations;
  Location entry;
  entry.City = "X";
  ASSERT_FALSE(StoreLocation("D1", entry).second);
  const std::string good = File();
  const std::string elsewhere = path + ".elsewhere";
  Write(elsewhere, good);
  // Trailing spaces keep the JSON decodable, so only its size can cause the refusal; the link
  // leads to a good copy, so only its being a link can.
  const struct {
    const char* what;
    std::function<void()> make;
  } damages[] = {
      {"does not decode", [&] { Write(path, "{broken"); }},
      {"larger than its bound", [&] { Write(path, good + std::string(16 << 20, ' ')); }},
      {"a symbolic link", [&] { fs::remove(path); fs::create_symlink(elsewhere, path); }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    d.make();
    // symlink_status looks at the link itself, so a save that swapped the link for a regular file
    // would fail the later type check.
    const fs::file_type type = fs::symlink_status(path).type();
    const std::string held = type == fs::file_type::regular ? File() : "";
    auto [stored, err] = StoreLocation("D2", entry);
    EXPECT_TRUE(err.Message().starts_with(kLocationsUnreadable)) << err.Message();
    EXPECT_EQ(LocationChangeStatus(err), 503);
    Error gone = DeleteLocation("D1");
    EXPECT_EQ(LocationChangeStatus(gone), 503) << gone.Message();
    EXPECT_EQ(fs::symlink_status(path).type(), type);
    if (type == fs::file_type::regular) EXPECT_EQ(File(), held);
    fs::remove(path);
    Write(path, good);
  }
  // Past the bound: refused, nothing changed.
  Location big;
  // This text alone is 16 * 1048576 = 16777216 bytes, so the JSON around it takes the file past
  // the bound.
  big.Room = std::string(16 << 20, 'r');
  auto [none, over] = StoreLocation("D3", big);
  EXPECT_EQ(over.Message(), "locations.txt would be larger than 16777216 bytes; nothing was changed");
  EXPECT_EQ(LocationChangeStatus(over), 507);
  EXPECT_EQ(File(), good);
  EXPECT_EQ(LocationCount(), 1u);
  EXPECT_EQ(Read(elsewhere), good);
}

}  // namespace
}  // namespace location_test
}  // namespace veltrane::cim
