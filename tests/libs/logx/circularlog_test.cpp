/*
 * Checks a ring file of fixed-size records both through the ring's own reads and through the raw
 * bytes on disk. The file starts with an 8-byte little-endian offset of the next write, and the
 * slots follow it. Each test makes its rings in a TempDir of its own, so the tests share no files;
 * the process umask is the one outside state touched, and it is put back. The cases go from plain
 * wrapping through refused or failing calls and foreign files to several threads writing one path.
 */
#include "libs/logx/circularlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/tempdir.h"

namespace veltrane::logx {
namespace circularlog_test {
namespace {

using veltrane::testing::ReadFile;
using veltrane::testing::TempDir;

// Builds the value from byte 7 down to byte 0, so the first byte on disk is the least significant.
// A file shorter than 8 bytes gives 0, which no valid ring holds, as offsets start at 8.
uint64_t Header(const std::string& path) {
  std::string f = ReadFile(path);
  uint64_t v = 0;
  for (int i = 7; i >= 0 && f.size() >= 8; --i) v = (v << 8) | static_cast<unsigned char>(f[i]);
  return v;
}

TEST(CircularLog, ThreeSlotRingWraps) {
  TempDir dir;
  std::string path = dir / "ring.bin";
  auto ring = NewCircularLog(path, 4, 3);
  EXPECT_EQ(ReadFile(path), std::string("\x08\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(ring.LastEntry().first, 2u);  // a new ring answers its last slot
  EXPECT_EQ(ring.ReadNonZero(), "");

  // The header moves 8, 12, 16; the third record would take it to 20, the end of 8 + 3 * 4, so it
  // returns to 8. The fourth record then replaces slot 0, and reads come in slot order, not by
  // age: "dddd" stands first.
  struct Step {
    std::string record;
    uint64_t header, last;
    std::string all;
  } steps[] = {
      {"aaaa", 12, 0, "aaaa"},
      {"bbbb", 16, 1, "aaaabbbb"},
      {"cccc", 8, 2, "aaaabbbbcccc"},
      {"dddd", 12, 0, "ddddbbbbcccc"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.record);
    ASSERT_FALSE(ring.Add(s.record, false));
    EXPECT_EQ(Header(path), s.header);
    auto [last, err] = ring.LastEntry();
    EXPECT_FALSE(err);
    EXPECT_EQ(last, s.last);
    EXPECT_EQ(ring.ReadNonZero(), s.all);
    EXPECT_EQ(ring.ReadEntry(last).first, s.record);
  }
  // Four records were added, yet the file stays at the header plus three slots.
  EXPECT_EQ(ReadFile(path).size(), 8u + 12u);
}

TEST(CircularLog, RefusalsAndMissingData) {
  TempDir dir;
  std::string path = dir / "ring.bin";
  auto ring = NewCircularLog(path, 4, 3);
  ASSERT_FALSE(ring.Add("abcd", true));
  std::string before = ReadFile(path);
  for (std::string bad : {"abc", "abcde"}) {
    auto err = ring.Add(bad, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "CircularLog.Add failed, new entry incorrect size. CircularLog.entrySize:4, new entry size:" +
                                 std::to_string(bad.size()));
  }
  EXPECT_EQ(ReadFile(path), before);

  // A slot beyond the end of the file reads as zeros with the end-of-file error.
  auto [slot2, err2] = ring.ReadEntry(2);
  // The file is 8 + 4 = 12 bytes long, while slot 2 starts at 8 + 2 * 4 = 16.
  EXPECT_EQ(slot2, std::string(4, '\0'));
  EXPECT_EQ(err2.Message(), "EOF");
  auto [all, errAll] = ring.Read();
  // Unlike ReadEntry, reading the whole ring pads a short file with zeros and reports no error.
  EXPECT_FALSE(errAll);
  EXPECT_EQ(all, std::string("abcd") + std::string(8, '\0'));

  // No directory can be made two levels down: creation and Add both fail.
  auto lost = NewCircularLog(dir / "no/such/ring.bin", 4, 3);
  auto addErr = lost.Add("abcd", false);
  ASSERT_TRUE(addErr);
  EXPECT_EQ(addErr.Message(), "Error in CircularLog.Add:open " + (dir / "no/such/ring.bin") +
                                  ": no such file or directory");
  EXPECT_EQ(lost.LastEntry().second.Message(),
            "Error in CircularLog.LastEntry:open " + (dir / "no/such/ring.bin") + ": no such file or directory");
  EXPECT_EQ(lost.Remove().Message(), "stat " + (dir / "no/such/ring.bin") + ": no such file or directory");
  EXPECT_EQ(lost.ReadNonZero(), "");

  ASSERT_FALSE(ring.Remove());
  EXPECT_TRUE(ring.Remove());
}

TEST(CircularLog, TakesOverExistingFilesAndNeverWritesIntoTheHeader) {
  TempDir dir;
  // An existing ring of another record size is taken over unchanged.
  std::string path = dir / "ring.bin";
  ASSERT_FALSE(NewCircularLog(path, 2, 5).Add("xy", false));
  std::string before = ReadFile(path);
  auto other = NewCircularLog(path, 4, 3);
  EXPECT_EQ(ReadFile(path), before);
  // Slot 0 spans bytes 8 to 11 but the file ends after 10, so the two bytes present are kept and
  // the rest is zero.
  EXPECT_EQ(other.ReadEntry(0).first, std::string("xy\0\0", 4));

  // A cut header: the record goes to the first slot.
  std::string cut = dir / "cut.bin";
  // The temporary stream closes at the end of the statement, so the three bytes are on disk before
  // the ring opens the file.
  std::ofstream(cut, std::ios::binary) << "abc";
  auto ring = NewCircularLog(cut, 4, 3);
  ASSERT_FALSE(ring.Add("wxyz", false));
  EXPECT_EQ(Header(cut), 12u);
  EXPECT_EQ(ReadFile(cut).substr(8), "wxyz");
}

TEST(CircularLog, FileAndDirectoryModes) {
  TempDir dir;
  // Pins the umask, since the modes checked below depend on it. It belongs to the whole process
  // and has to be restored.
  mode_t oldMask = umask(022);
  struct stat st {};
  NewCircularLog(dir / "open/ring.bin", 4, 3);
  ASSERT_EQ(stat((dir / "open/ring.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  NewCircularLog(dir / "secret/ring.bin", 4, 3, 0600);
  ASSERT_EQ(stat((dir / "secret/ring.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir / "secret").c_str(), &st), 0);
  // The directory made for a 0600 ring is closed to others too, with the owner's search bit added.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  umask(oldMask);
}

TEST(CircularLog, ConcurrentWritersKeepRecordsWhole) {
  TempDir dir;
  std::string path = dir / "ring.bin";
  // The slots equal the records written, 4 * 50 = 200, so nothing is overwritten and every record
  // can be counted afterwards.
  constexpr int kThreads = 4, kEach = 50;
  NewCircularLog(path, 8, kThreads * kEach);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      auto ring = NewCircularLog(path, 8, kThreads * kEach);  // own value, same lock
      for (int i = 0; i < kEach; ++i) {
        // Eight characters, such as "t3-00049", plus the terminator; the view passed to Add leaves
        // the terminator out.
        char rec[9];
        std::snprintf(rec, sizeof rec, "t%d-%05d", t, i);
        ASSERT_FALSE(ring.Add(std::string_view(rec, 8), false));
      }
    });
  }
  for (auto& w : writers) w.join();
  auto ring = NewCircularLog(path, 8, kThreads * kEach);
  std::string all = ring.ReadNonZero();
  ASSERT_EQ(all.size(), 8u * kThreads * kEach);
  std::set<std::string> seen;
  for (size_t i = 0; i < all.size(); i += 8) seen.insert(all.substr(i, 8));
  // Thread and index make each record unique, so two writers taking the same slot would lower this
  // count.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  // Exactly 200 records bring the offset back to the first slot.
  EXPECT_EQ(Header(path), 8u);
}

}  // namespace
}  // namespace circularlog_test
}  // namespace veltrane::logx
