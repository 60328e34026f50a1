#include "platform/file/file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

// Only a regular file of at most the bound is read: a file of exactly the
// bound is, one byte more is not, and a FIFO (never waited for) or a link in
// its place is refused with the reason, naming the file.
TEST(ReadRegular, TakesOnlyARegularFileWithinItsBound) {
  testing::TempDir dir;
  std::ofstream(dir / "exact") << "12345678";
  std::ofstream(dir / "over") << "123456789";
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "exact", dir / "link");
  const struct {
    const char* name;
    Found found;
    std::string text, why;
  } cases[] = {
      {"missing", Found::Missing, "", ""},
      {"exact", Found::Read, "12345678", ""},
      {"over", Found::Refused, "", "over is larger than 8 bytes"},
      {"fifo", Found::Refused, "", "fifo is not a regular file"},
      {"link", Found::Refused, "", "link is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    Error why;
    EXPECT_EQ(ReadRegular(dir / c.name, 8, out, why), c.found);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(why.Message(), c.why);
  }
}

}  // namespace
}  // namespace veltrane::file
