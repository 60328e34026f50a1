#include "global/context.h"
#include "global/scratch.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "global/paths.h"
#include "support/tempdir.h"

namespace veltrane::global {
namespace {

namespace fs = std::filesystem;

TEST(ScratchDirTest, TakenNamesGetASuffixAndNothingIsReused) {
  testing::TempDir scratch;
  const std::string old = Ctx().paths.scratch;
  Ctx().paths.scratch = scratch.path().string();
  // The name is taken by a file, the next by a link to a directory elsewhere.
  testing::TempDir elsewhere;
  std::ofstream(scratch / "w") << "x";
  fs::create_directory_symlink(elsewhere.path(), scratch / "w_1");

  mode_t oldMask = ::umask(0);
  auto [dir, err] = MakeScratchDir("w");
  ::umask(oldMask);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dir, scratch / "w_2");
  struct stat st;
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeScratchDir("../w").second);

  // A new file never replaces or follows an existing name.
  NewFile f;
  EXPECT_TRUE(f.Create(scratch / "w", 0644));
  EXPECT_EQ(testing::ReadFile(scratch / "w"), "x");
  {
    NewFile unfinished;
    ASSERT_FALSE(unfinished.Create(dir + "/part", 0644));
    ASSERT_FALSE(unfinished.Append("abc"));
  }
  EXPECT_FALSE(fs::exists(dir + "/part"));  // never closed: removed

  RemoveScratchEntries("w_");
  EXPECT_TRUE(fs::exists(scratch / "w"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "w_1")));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(elsewhere.path()));
  Ctx().paths.scratch = old;
}

}  // namespace
}  // namespace veltrane::global
