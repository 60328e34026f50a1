#include "platform/file/file.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace veltrane::file {
namespace {

TEST(WriteAtomic, ReplacesWholeWithExactModeAndNoLeftovers) {
  testing::TempDir dir;
  const std::string path = dir / "secret.json";
  const mode_t savedMask = umask(0077);
  ASSERT_FALSE(WriteAtomic(path, "first", 0644));
  umask(savedMask);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_FALSE(WriteAtomic(path, std::string("se\0cond", 7), 0600));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string got;
  ASSERT_FALSE(Read(path, got));
  EXPECT_EQ(got, std::string("se\0cond", 7));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(WriteAtomic, FailureLeavesThePreviousFile) {
  testing::TempDir dir;
  const std::string path = dir / "doc.json";
  ASSERT_FALSE(WriteAtomic(path, "old", 0644));
  // A directory in the way of the rename.
  std::filesystem::create_directories(dir / "sub/doc.json/x");
  Error err = WriteAtomic(dir / "sub/doc.json", "new", 0644);
  EXPECT_TRUE(err);
  // What failed, not where.
  EXPECT_EQ(err.Message(), "write doc.json: Is a directory");
  EXPECT_TRUE(WriteAtomic(dir / "missing/doc.json", "new", 0644));
  std::string got;
  ASSERT_FALSE(Read(path, got));
  EXPECT_EQ(got, "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sub"),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_TRUE(Read(dir / "none", got));
  EXPECT_FALSE(Exists(dir / "none"));
  EXPECT_TRUE(Exists(path));
}

}  // namespace
}  // namespace veltrane::file
