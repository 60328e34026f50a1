/*
 * Checks how text tables of disk and network counters become fixed-size binary records in a
 * circular log, and how those records are read back and turned into JSON. A pass parses a source
 * file and adds one record per accepted line, all with the time it was given; the readers then
 * fetch a record by its slot index. The sampler test runs such passes on another thread until it
 * is shut down. Functions without a path argument take theirs from the global statsPaths, so tests
 * that change it put the old values back at the end.
 */
#include "libs/logx/stats.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/tempdir.h"

namespace veltrane::logx {
namespace stats_test {
namespace {

using veltrane::testing::TempDir;

// The temporary stream is closed at the end of the statement, so the text can be read as soon as
// this returns. An existing file is replaced, which lets a test reuse one source path.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(DiskStats, PassRecordsEachUsableLine) {
  TempDir dir;
  std::string src = dir / "diskstats";
  WriteFile(src,
            "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n"
            "\n"
            "8 16 SDB 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n"   // 20 fields: the first 14 count
            "8 32 sixteen-chars-xx 1 2 3 4 5 6 7 8 9 10 11\n"          // name of exactly 16 bytes
            "8 48 seventeen-chars-x 1 2 3 4 5 6 7 8 9 10 11\n"        // 17 bytes: refused
            "8 64 sdc 1 2 3\n"                                         // too few fields: refused
            "259 70000 nvme0n1 x 99999999999999999999 -1 0 0 0 0 0 0 0 0\n");
  // Ten slots for four records: the pass cannot wrap, and slot 7 stays unwritten for the
  // end-of-file check below.
  auto ring = NewCircularLog(dir / "disk.bin", DiskStats::kSize, 10);
  DiskStatsPass(ring, src, 1234567890123, false);
  ASSERT_EQ(ring.LastEntry().first, 3u);  // four records

  auto [a, e0] = ReadDiskStatsLog(ring, 0);
  EXPECT_FALSE(e0);
  EXPECT_EQ(a.UnixNano, 1234567890123);
  EXPECT_EQ(a.DeviceHandle, "/dev/sda");
  EXPECT_EQ(a.BusMaj, 8);
  EXPECT_EQ(a.ReadsComplete, 1u);
  EXPECT_EQ(a.WeightedNumberOfMillisecondsSpentDoingIO, 11u);
  // Refused lines leave no gap: SDB follows the blank line and still lands in slot 1, with its
  // name in lower case.
  auto b = ReadDiskStatsLog(ring, 1).first;
  EXPECT_EQ(b.DeviceHandle, "/dev/sdb");
  EXPECT_EQ(b.BusMin, 16);
  EXPECT_EQ(b.WeightedNumberOfMillisecondsSpentDoingIO, 11u);
  EXPECT_EQ(ReadDiskStatsLog(ring, 2).first.DeviceHandle, "/dev/sixteen-chars-xx");
  auto n = ReadDiskStatsLog(ring, 3).first;
  EXPECT_EQ(n.DeviceHandle, "/dev/nvme0n1");
  EXPECT_EQ(n.BusMaj, 259);
  // The minor number is kept in 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(n.BusMin, 70000 & 0xffff);
  EXPECT_EQ(n.ReadsComplete, 0u);                                // not a number
  // The source value has twenty digits and exceeds the signed 64-bit maximum, so it stops at
  // 9223372036854775807 although the field is unsigned.
  EXPECT_EQ(n.ReadsMerged, uint64_t(INT64_MAX));                 // clamped
  EXPECT_EQ(n.SectorsRead, uint64_t(-1));                        // signed value as stored

  // A slot never written: zeros and the end-of-file error.
  auto [empty, err] = ReadDiskStatsLog(ring, 7);
  EXPECT_EQ(err.Message(), "EOF");
  // With no name bytes in the record, only the prefix is left.
  EXPECT_EQ(empty.DeviceHandle, "/dev/");
  EXPECT_EQ(empty.UnixNano, 0);
}

TEST(DiskStats, JsonFormsAndHandles) {
  DiskStats d;
  d.UnixNano = 5;
  d.BusMaj = 8;
  d.BusMin = 1;
  std::string name = "SDA1";
  std::copy(name.begin(), name.end(), d.DeviceHandleBytes.begin());
  // Counters run from 1 to 11, so a swapped pair would show up in the JSON below.
  for (size_t i = 0; i < DiskStats::kCounters; ++i) d.Counters[i] = i + 1;
  ASSERT_EQ(d.Encode().size(), DiskStats::kSize);
  // Compares encoded bytes, so a field lost or moved by either direction makes the two differ.
  EXPECT_EQ(DiskStats::Decode(d.Encode()).Encode(), d.Encode());
  EXPECT_EQ(json::Marshal(d.NewDiskStatsStringDev()),
            R"({"UnixNano":5,"BusMaj":8,"BusMin":1,"DeviceHandle":"/dev/sda1","ReadsComplete":1,"ReadsMerged":2,)"
            R"("SectorsRead":3,"MillisecondsSpentReading":4,"WritesComplete":5,"WritesMerged":6,"SectorsWritten":7,)"
            R"("MillisecondsSpentWriting":8,"IOsInProgress":9,"MillisecondsSpentDoingIO":10,)"
            R"("WeightedNumberOfMillisecondsSpentDoingIO":11})");
  // Self was absent from the JSON above while unset; once set, it appears between BusMin and
  // DeviceHandle.
  auto withSelf = d.NewDiskStatsStringDev();
  withSelf.Self = "/Storage/Drives/1/";
  EXPECT_NE(json::Marshal(withSelf).find(R"("BusMin":1,"Self":"/Storage/Drives/1/","DeviceHandle")"),
            std::string::npos);

  std::string devName = "/DEV/Md0";
  d.DeviceHandleBytes = {};
  std::copy(devName.begin(), devName.end(), d.DeviceHandleBytes.begin());
  EXPECT_EQ(d.NewDiskStatsStringDev().DeviceHandle, "/DEV/Md0");  // holds /dev/ already: unchanged

  NetStats p;
  p.BusMin = 3;
  // Unlike disk names, port names keep their case and get no /dev/ prefix.
  std::string port = "Ethernet4";
  std::copy(port.begin(), port.end(), p.DeviceHandleBytes.begin());
  for (size_t i = 0; i < NetStats::kCounters; ++i) p.Counters[i] = 100 + i;
  ASSERT_EQ(p.Encode().size(), NetStats::kSize);
  EXPECT_EQ(json::Marshal(p.NewNetStatsStringDev()),
            R"({"UnixNano":0,"BusMaj":0,"BusMin":3,"DeviceHandle":"Ethernet4","ReceivePacketsTransferred":100,)"
            R"("ReceiveBytesTransferred":101,"ReceiveErrors":102,"ReceiveDropped":103,"ReceiveOverErrors":104,)"
            R"("ReceiveMulticast":105,"TransmitPacketsTransferred":106,"TransmitBytesTransferred":107,)"
            R"("TransmitErrors":108,"TransmitDropped":109,"TransmitCarrierErrors":110,"TransmitCollisions":111})");
}

// A network line is three identifying fields plus twelve counters. Longer lines are refused here,
// whereas the disk pass accepts them and ignores the excess.
TEST(NetStats, OnlyLinesOfFifteenFieldsAreRecorded) {
  TempDir dir;
  std::string src = dir / "netstats";
  WriteFile(src,
            "0 0 Ethernet0 10 1000 0 1 0 0 20 2000 0 2 0 0\n"
            "0 1 Ethernet1 10 1000 0 1 0 0 20 2000 0 2 0\n"       // 14 fields
            "0 2 Ethernet2 10 1000 0 1 0 0 20 2000 0 2 0 0 0\n"   // 16 fields
            "0 3 Ethernet3 11 1100 0 1 0 0 21 2100 0 3 0 0\n");
  auto ring = NewCircularLog(dir / "net.bin", NetStats::kSize, 8);
  NetStatsPass(ring, src, 77, false);
  EXPECT_EQ(ring.LastEntry().first, 1u);
  // Ethernet3 is the fourth line but the second one accepted, so it sits in slot 1.
  auto p = ReadNetStatsLog(ring, 1).first;
  EXPECT_EQ(p.DeviceHandle, "Ethernet3");
  EXPECT_EQ(p.BusMin, 3);
  EXPECT_EQ(p.ReceiveBytesTransferred, 1100u);
  EXPECT_EQ(p.ReceiveDropped, 1u);
  EXPECT_EQ(p.TransmitBytesTransferred, 2100u);
  EXPECT_EQ(p.TransmitDropped, 3u);
  EXPECT_EQ(p.UnixNano, 77);

  // An empty source adds nothing and counts one entry per pass.
  WriteFile(src, "\n  \n");
  NetStatsPass(ring, src, 78, false);
  EXPECT_EQ(ring.LastEntry().first, 1u);
  // NetStatsEntriesPerCall takes no argument and reads this global path, so it is swapped for the
  // calls below and restored after them.
  std::string saved = statsPaths.netSource;
  statsPaths.netSource = src;
  EXPECT_EQ(NetStatsEntriesPerCall(), 1u);
  // Blank lines at both ends are not counted: what remains is a, b, an empty line and c, which
  // makes 4.
  WriteFile(src, "\n a\nb\n\nc \n\n");
  EXPECT_EQ(NetStatsEntriesPerCall(), 4u);  // blank lines inside count
  statsPaths.netSource = dir / "missing";
  // A source that cannot be read gives 1, the same as an empty one, and not 0.
  EXPECT_EQ(NetStatsEntriesPerCall(), 1u);
  statsPaths.netSource = saved;
}

// The sampler writes from its own thread, so the order matters: set the paths, start it, wait for
// its first pass, close it, and only then change the paths again.
TEST(DiskStats, SamplerRunsUntilShutdown) {
  TempDir dir;
  std::string savedSrc = statsPaths.diskSource, savedLog = statsPaths.diskLog;
  statsPaths.diskSource = dir / "diskstats";
  statsPaths.diskLog = dir / "data/diskstats.bin";
  WriteFile(statsPaths.diskSource, "8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n8 16 sdb 1 2 3 4 5 6 7 8 9 10 11\n");
  EXPECT_TRUE(SupportsDiskStats());
  ASSERT_EQ(DiskStatsEntriesPerCall(), 2u);

  // A leftover ring is removed first when asked.
  NewCircularLog(statsPaths.diskLog, DiskStats::kSize, 4).Add(std::string(DiskStats::kSize, 'x'), false);
  auto stop = std::make_shared<SamplerShutdown>();
  auto ring = NewDiskStatsCircularLog(false, 3600, 2 * 5760, true, stop);
  // Polls for at most 500 x 10 ms, about five seconds. Index 1 means both disks of the first pass
  // are stored; if that does not happen, the check after Close fails instead of the test hanging.
  for (int i = 0; i < 500 && ring.LastEntry().first != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop->Close();  // ends the sampler during its long sleep and waits for it
  EXPECT_EQ(ring.LastEntry().first, 1u);
  // Slot 0 held a record of x bytes in the leftover ring, so finding sda there shows that the old
  // content is gone.
  auto a = ReadDiskStatsLog(ring, 0).first, b = ReadDiskStatsLog(ring, 1).first;
  EXPECT_EQ(a.DeviceHandle, "/dev/sda");
  EXPECT_EQ(b.DeviceHandle, "/dev/sdb");
  EXPECT_EQ(a.UnixNano, b.UnixNano);  // one pass, one time
  EXPECT_GT(a.UnixNano, 0);

  // Support is judged by the source file: with a path that does not exist, the answer turns false.
  statsPaths.diskSource = dir / "none";
  EXPECT_FALSE(SupportsDiskStats());
  statsPaths.diskSource = savedSrc;
  statsPaths.diskLog = savedLog;
}

}  // namespace
}  // namespace stats_test
}  // namespace veltrane::logx
