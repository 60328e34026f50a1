#include "element/controller/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "global/context.h"
#include "global/paths.h"
#include "element/controller/alllog/scsi/scsi.h"
#include "support/faketools.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace veltrane::element::controller {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/sgraw";
const std::string kSgRaw = std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/sgraw/sg_raw";

// Three modules of one enclosure: two I/O modules, one HE module.
const std::vector<LogController> kControllers{
    {"IOModuleAFRU", "IOModuleAFRU", "/dev/sg3"},
    {"HEModuleAFRU", "HEModuleAFRU HEMA", "/dev/sg3"},
    {"IOModuleBFRU", "IOModuleBFRU", "/dev/sg4"},
};

// Byte equality, reported by size and first difference (the logs are binary).
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // Stops at the first differing byte or at the end of the shorter string, so for a log that was
  // merely cut the reported position equals the shorter size.
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << got.size() << " bytes, want " << want.size() << "; first difference at "
                                       << i;
}

// A runner that plays recorded outcomes back in call order instead of
// running anything: the 257-read logs without 257 processes each.
class Playback {
 public:
  // The static counter gives each instance its own log name (bundle0, bundle1, ...), even when
  // several instances write to the same file one after another.
  explicit Playback(const std::string& file) : file_(file) {
    static int runs = 0;
    name_ = "bundle" + std::to_string(runs++);
  }
  void Add(std::string_view out, std::string_view err = {}) {
    // The tag numbers the outcomes: the first Add of bundle0 writes its three records under
    // "#test:bundle0-0,", the next under "#test:bundle0-1,". The command is recorded as a bare
    // "-", so outcomes are tied to call order and not to what is run; Adds must follow the exact
    // order of the calls. A non-empty err stands for a failed command.
    const std::string tag = "#test:" + name_ + "-" + std::to_string(n_++) + ",";
    log_ += tag + "command#-#commandEnd#\n" + tag + "stdout#" + std::string(out) + "#stdoutEnd#\n" + tag +
            "stderr#" + std::string(err) + "#stderrEnd#\n";
  }
  // An I/O module's inquiry and E6 reads; with `failAt` the read of that
  // number fails.
  void AddE6(const std::string& fixture, int failAt = -1) {
    Add("Management network");
    const std::string log = ReadFile(fixture);
    // 257 slices of 16 bytes: k = 0 starts at byte 0 and k = 256 at byte 4096. The fixture must
    // hold at least 4096 bytes, otherwise substr throws.
    for (int k = 0; k <= 256; ++k) {
      // Recording ends with the failure because the code under test stops reading there. With
      // failAt 128 that makes 130 outcomes: the inquiry, 128 good reads and the failed one.
      // Further reads recorded here would be taken as answers to later commands.
      if (k == failAt) return Add("", "exit status 1");
      Add(std::string_view(log).substr(16 * std::size_t(k), 16));
    }
  }
  // The runner; with `execHost` one that works on an exec host.
  logx::ExecSource Runner(bool execHost = false) const {
    // Writes everything added so far, replacing the file, so call this after the last Add. The
    // temporary stream is closed at the end of the statement, which puts the data on disk before
    // the runner is used.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << log_;
    logx::ExecSource s;
    s.ExecLogFile = file_;
    s.ExecLogName = name_;
    if (execHost) {
      // Names under .invalid are reserved and never resolve, so no real host can be meant.
      s.UserName = "root";
      s.HostName = "exec-host.invalid";
    }
    return s;
  }

 private:
  std::string file_, name_, log_;
  int n_ = 0;
};

// The scratch directory, the sg_inq and sg_raw stand-ins and a sleeper
// that only records its waits.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept for TearDown, because the context is global and outlives the fixture's temporary
    // directory.
    oldScratch_ = global::Ctx().paths.scratch;
    global::Ctx().paths.scratch = scratch_.path().string();
    // sg3 and sg4 are I/O modules; sg5 an ATA bridge; sg6 unknown.
    tools_.Add("sg_inq",
               "case \"$1\" in\n"
               "  /dev/sg3|/dev/sg4) echo 'Protocol: Management network (vendor) interface' ;;\n"
               "  /dev/sg5) echo 'ATA bridge' ;;\n"
               "  *) echo 'something else' ;;\n"
               "esac");
    // On PATH itself (no wrapper process): it logs its own calls.
    fs::create_symlink(kSgRaw, tools_.Dir() + "/sg_raw");
    setenv("SGRAW_LOG", (state_ / "sg_raw.calls").c_str(), 1);
    setenv("SGRAW_FIXTURES", kFixtures.c_str(), 1);
    setenv("SGRAW_STATE", (state_.path().string()).c_str(), 1);
    for (const char* v : {"SGRAW_SIZE_FAILS", "SGRAW_CHUNK_FAILS", "SGRAW_SIZE"}) unsetenv(v);
    // Both hooks capture this, so TearDown has to remove them before the fixture is destroyed. The
    // lister reads enclosures_ when it is called, which lets a test change the list after SetUp.
    alllog::scsi::SetSleeper([this](std::chrono::seconds s) { waits_.push_back(int(s.count())); });
    SetEnclosureLister([this](const logx::ExecSource&) { return enclosures_; });
    SetExecSource({});
  }
  void TearDown() override {
    alllog::scsi::SetSleeper(nullptr);
    SetEnclosureLister(nullptr);
    global::Ctx().paths.scratch = oldScratch_;
  }

  // Calls of one stand-in ("sg_raw ..." lines).
  std::vector<std::string> Calls(const std::string& tool) const {
    std::vector<std::string> out;
    if (tool == "sg_raw") {
      std::istringstream in(ReadFile(state_ / "sg_raw.calls"));
      for (std::string l; std::getline(in, l);) out.push_back("sg_raw " + l);
      return out;
    }
    // The space after the tool name keeps a longer name with the same beginning from matching.
    for (const auto& c : tools_.Calls())
      if (c.rfind(tool + " ", 0) == 0) out.push_back(c);
    return out;
  }
  // Names in the scratch directory.
  std::vector<std::string> Scratch() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(scratch_.path())) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to give stable results.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The entries of a gzip-compressed tar (given as its bytes), extracted
  // into a directory of their own.
  std::vector<std::string> Untar(const std::string& bytes, const std::string& into) {
    const std::string tgz = state_ / "answer.tgz";
    std::ofstream(tgz, std::ios::binary) << bytes;
    fs::create_directories(into);
    auto list = testing::RunProgram({"/bin/tar", "-tzf", tgz});
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(list.exitCode, 0) << list.err;
    auto x = testing::RunProgram({"/bin/tar", "-xzf", tgz, "-C", into});
    EXPECT_EQ(x.exitCode, 0) << x.err;
    std::vector<std::string> names;
    std::istringstream in(list.out);
    for (std::string l; std::getline(in, l);) names.push_back(l);
    return names;
  }

  testing::TempDir scratch_;
  // Holds the tests' own files apart from scratch_, so that an empty Scratch() proves the code
  // under test left nothing behind.
  testing::TempDir state_;
  testing::FakeTools tools_;
  // Requested waits in seconds, in call order; no time actually passes.
  std::vector<int> waits_;
  std::vector<std::string> enclosures_{"/dev/sg3"};
  std::string oldScratch_;
};

TEST_F(BundleTest, NoBundleAskedLeavesTheRequestToTheHandler) {
  // Only a true value selects a bundle: "yes", "false" and a key without a value all leave the
  // response untouched for the normal handler.
  for (std::string q : {"", "?e6log=false", "?alllog=yes", "?e6log"}) {
    http::Request r = http::Request::Make("GET", "/Storage/Devices/1/Controllers/" + q);
    http::ResponseWriter w;
    EXPECT_FALSE(e6LogCheck(&w, r, kControllers, "")) << q;
    EXPECT_FALSE(w.WroteHeader()) << q;
  }
  EXPECT_TRUE(tools_.Calls().empty());
  EXPECT_TRUE(Calls("sg_raw").empty());
  EXPECT_TRUE(Scratch().empty());
}

TEST_F(BundleTest, CollectionE6BundleHoldsEveryIOModuleLogWhole) {
  Playback p(state_ / "exec.log");
  // Two sets of 258 outcomes for three controllers: the HE module gets none, so any command issued
  // for it would shift the playback and spoil the second log.
  p.AddE6(kFixtures + "/sg3/e6_03.bin");
  p.AddE6(kFixtures + "/sg4/e6_03.bin");
  SetExecSource(p.Runner());
  // Both bundles asked for: the E6 bundle wins.
  http::Request r = http::Request::Make("GET", "/Storage/Devices/1/Controllers/?E6Log=TRUE&alllog=true");
  http::ResponseWriter w;
  ASSERT_TRUE(e6LogCheck(&w, r, kControllers, ""));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/x-gzip");
  const std::string disposition(w.Header().Get("Content-Disposition"));
  EXPECT_TRUE(disposition.starts_with("attachment; filename=e6Log_1_Controllers_Collection_")) << disposition;
  EXPECT_TRUE(disposition.ends_with("_UTC.tgz")) << disposition;
  EXPECT_FALSE(w.HasFile());  // the working directory is gone, the answer kept

  const std::string out = state_ / "x";
  auto names = Untar(w.Body(), out);
  ASSERT_EQ(names.size(), 2u);
  // The names differ first at IOModuleA and IOModuleB, so sorting puts module A at index 0
  // whatever the order in the archive.
  std::sort(names.begin(), names.end());
  EXPECT_TRUE(names[0].starts_with("e6Log_1_IOModuleAFRU_") && names[0].ends_with("_UTC.bin")) << names[0];
  EXPECT_TRUE(names[1].starts_with("e6Log_1_IOModuleBFRU_")) << names[1];
  // Every read ends in CR or LF bytes: the logs match only if none was cut.
  EXPECT_TRUE(SameBytes(ReadFile(out + "/" + names[0]), ReadFile(kFixtures + "/sg3/e6_03.bin")));
  EXPECT_TRUE(SameBytes(ReadFile(out + "/" + names[1]), ReadFile(kFixtures + "/sg4/e6_03.bin")));
  EXPECT_TRUE(Scratch().empty());
}

TEST_F(BundleTest, MemberRequests) {
  {  // an I/O module: its log as the answer
    http::Request r = http::Request::Make("GET", "/Storage/Devices/1/Controllers/ESCE_IOMB/?e6log=true");
    http::ResponseWriter w;
    // A member request passes just its own controller and the member's ID, and gets the raw log
    // back instead of a tar.
    ASSERT_TRUE(e6LogCheck(&w, r, {kControllers[2]}, "ESCE_IOMB"));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(std::string(w.Header().Get("Content-Disposition")).starts_with("attachment; filename=e6Log_1_IOModuleBFRU_"));
    // Through real processes: every read ends in CR or LF bytes, and the
    // log matches only if none was cut.
    EXPECT_TRUE(SameBytes(w.Body(), ReadFile(kFixtures + "/sg4/e6_03.bin")));
    auto raw = Calls("sg_raw");
    ASSERT_EQ(raw.size(), 257u);
    // The two bytes after "E6 00 03" carry the read offset, which grows by 16 per call: 00 10 is
    // 16 for call 1, 0f f0 is 4080 for call 255 and 10 00 is 4096 for call 256.
    EXPECT_EQ(raw[0], "sg_raw /dev/sg4 -b -r 0x2000 E6 00 03 00 00 00 00 20 10 00");
    EXPECT_EQ(raw[1], "sg_raw /dev/sg4 -b -r 0x2000 E6 00 03 00 10 00 00 20 10 00");
    EXPECT_EQ(raw[255], "sg_raw /dev/sg4 -b -r 0x2000 E6 00 03 0f f0 00 00 20 10 00");
    EXPECT_EQ(raw[256], "sg_raw /dev/sg4 -b -r 0x2000 E6 00 03 10 00 00 00 20 10 00");
    EXPECT_EQ(Calls("sg_inq"), (std::vector<std::string>{"sg_inq /dev/sg4 -e"}));
  }
  {  // an HE module has no E6 log
    http::Request r = http::Request::Make("GET", "/Storage/Devices/1/Controllers/ESCE_HEMA/?e6log=true");
    http::ResponseWriter w;
    // An unsupported module type answers 404, while a failed retrieval answers 400 as in
    // E6FailuresAnswer400.
    ASSERT_TRUE(e6LogCheck(&w, r, {kControllers[1]}, "ESCE_HEMA"));
    EXPECT_EQ(w.Status(), 404);
    EXPECT_NE(w.Body().find("\"Retrieving E6 Log not supported\""), std::string::npos) << w.Body();
    EXPECT_NE(w.Body().find("Retrieving E6 Log for HEM components not supported."), std::string::npos);
  }
  EXPECT_TRUE(Scratch().empty());
}

TEST_F(BundleTest, E6FailuresAnswer400) {
  struct Case {
    const char* name;
    // Fills the playback for one case. The first case's text names both ATA and the management
    // network, and must still be refused: the ATA match takes precedence.
    std::function<void(Playback&)> record;
    const char* wantMessage;
  } cases[] = {
      {"ATA device", [](Playback& p) { p.Add("ATA bridge with a Management network port"); },
       "Retrieving E6 Log: Log Data Retrieval: No Protocol Matched"},
      {"inquiry fails", [](Playback& p) { p.Add("", "exit status 2"); }, "Retrieving E6 Log: exit status 2"},
      {"read fails midway", [](Playback& p) { p.AddE6(kFixtures + "/sg3/e6_03.bin", 128); },
       "Retrieving E6 Log: exit status 1"},
  };
  for (const Case& c : cases) {
    Playback p(state_ / "exec.log");
    c.record(p);
    SetExecSource(p.Runner());
    http::Request r = http::Request::Make("GET", "/Storage/Devices/1/Controllers/?e6log=true");
    http::ResponseWriter w;
    ASSERT_TRUE(e6LogCheck(&w, r, {{"IOModuleAFRU", "IOModuleAFRU", "/dev/sg3"}}, ""));
    EXPECT_EQ(w.Status(), 400) << c.name;
    EXPECT_NE(w.Body().find(c.wantMessage), std::string::npos) << c.name << ": " << w.Body();
    // This hint accompanies the specific message in all three cases.
    EXPECT_NE(w.Body().find("Retrieving E6 Log: Possibly not supported on this Device."), std::string::npos);
    EXPECT_TRUE(Scratch().empty()) << c.name;
  }
}

TEST_F(BundleTest, AllLogBundle) {
  http::Request r = http::Request::Make("GET", "/Storage/Devices/1/Controllers/?alllog=true");
  http::ResponseWriter w;
  ASSERT_TRUE(e6LogCheck(&w, r, kControllers, ""));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/x-gzip");
  EXPECT_TRUE(std::string(w.Header().Get("Content-Disposition")).starts_with("attachment; filename=all_log_bundle_1_"));
  const std::string out = state_ / "x";
  auto names = Untar(w.Body(), out);
  // One entry although the controllers name sg3 and sg4: the devices come from the enclosure
  // lister, which returns only /dev/sg3 here.
  ASSERT_EQ(names.size(), 1u);
  // The entry is named by its full path in the working directory.
  EXPECT_TRUE(names[0].ends_with("/all_log_bundle_1_sg3.tar.gz")) << names[0];
  EXPECT_NE(names[0].find("tirn_allLog_1_enclosure_"), std::string::npos) << names[0];
  EXPECT_TRUE(SameBytes(ReadFile(out + "/" + names[0]), ReadFile(kFixtures + "/sg3/alllog.bin")));

  auto raw = Calls("sg_raw");
  // The chunks add up to the log's size: 4096 + 4096 + 1808 = 10000 bytes.
  ASSERT_EQ(raw.size(), 5u);  // initiate, size, three chunks (4096, 4096, 1808)
  EXPECT_EQ(raw[0], "sg_raw /dev/sg3 -b -r 0x100 E6 00 06 03 00 04 00 00 10 00 01");
  EXPECT_EQ(raw[1], "sg_raw /dev/sg3 -b -r 0x100 E6 00 06 04 00 04 00 00 04 00");
  EXPECT_TRUE(raw[2].starts_with("sg_raw /dev/sg3 -r 0x4000 E6 00 06 02 00 04 00 10 00 00 -o /")) << raw[2];
  EXPECT_TRUE(raw[2].ends_with("/temp_log")) << raw[2];
  // One wait follows the initiate command and one comes between the size answer and the first
  // chunk.
  EXPECT_EQ(waits_, (std::vector<int>{5, 5}));
  EXPECT_TRUE(Scratch().empty());
}

TEST_F(BundleTest, AllLogRetriesAndFailures) {
  const std::string exhausted = "Retrieving All Log Bundle: EXHAUSTED RETRIES: ";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::string> enclosures;
    int wantStatus;
    // Not checked for the 404 cases, where it is just 0. A reported size of 0 is still a success
    // and yields an empty file.
    std::size_t wantFileSize;  // of the device's all-log, when 200
    // Shows which step was retried. A failed size read waits 20 seconds and a failed chunk 10,
    // each up to five times, so a sixth failure ends the request with no further wait. A two-byte
    // size answer is not retried: only the first 5 is seen. With sg6 in the list, sg3 completes
    // with its {5, 5} and the unknown device then fails the whole bundle.
    std::vector<int> wantWaits;
  } cases[] = {
      {"five chunk failures then success", {{"SGRAW_CHUNK_FAILS", "5"}}, {"/dev/sg3"}, 200, 10000,
       {5, 5, 10, 10, 10, 10, 10}},
      {"six chunk failures", {{"SGRAW_CHUNK_FAILS", "6"}}, {"/dev/sg3"}, 404, 0, {5, 5, 10, 10, 10, 10, 10}},
      {"five size failures then success", {{"SGRAW_SIZE_FAILS", "5"}}, {"/dev/sg3"}, 200, 10000,
       {5, 20, 20, 20, 20, 20, 5}},
      {"six size failures", {{"SGRAW_SIZE_FAILS", "6"}}, {"/dev/sg3"}, 404, 0, {5, 20, 20, 20, 20, 20}},
      {"size 0", {{"SGRAW_SIZE", "00000000"}}, {"/dev/sg3"}, 200, 0, {5, 5}},
      {"size answer of two bytes", {{"SGRAW_SIZE", "0027"}}, {"/dev/sg3"}, 404, 0, {5}},
      {"an ATA device skipped, nothing left", {}, {"/dev/sg5"}, 404, 0, {}},
      {"a device of unknown kind", {}, {"/dev/sg3", "/dev/sg6"}, 404, 0, {5, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_.path() / "sg3");
    fs::remove(state_.path() / "sg_raw.calls");
    for (auto [k, v] : c.env) setenv(k, v, 1);
    enclosures_ = c.enclosures;
    waits_.clear();
    http::Request r = http::Request::Make("GET", "/Storage/Devices/1/Controllers/?alllog=true");
    http::ResponseWriter w;
    ASSERT_TRUE(e6LogCheck(&w, r, kControllers, ""));
    EXPECT_EQ(w.Status(), c.wantStatus) << w.Body();
    if (c.wantStatus == 200) {
      // Each case extracts into a directory named after it, so files of earlier cases cannot be
      // measured by mistake.
      auto names = Untar(w.Body(), state_ / c.name);
      ASSERT_EQ(names.size(), 1u);
      EXPECT_EQ(fs::file_size(state_ / c.name + "/" + names[0]), c.wantFileSize);
    } else {
      EXPECT_NE(w.Body().find(exhausted), std::string::npos) << w.Body();
      EXPECT_NE(w.Body().find("Possibly not supported on this Device; sg_utils version should be 1.47."),
                std::string::npos);
    }
    EXPECT_EQ(waits_, c.wantWaits);
    EXPECT_TRUE(Scratch().empty());
    for (auto [k, v] : c.env) unsetenv(k);
  }
}

TEST_F(BundleTest, AllLogOfACollectionWithoutMembers) {
  http::Request r = http::Request::Make("GET", "/Storage/Devices/1/Controllers/?alllog=true");
  http::ResponseWriter w;
  // With no controllers the request is refused before any sg_raw call, even though the lister
  // would still report /dev/sg3.
  ASSERT_TRUE(e6LogCheck(&w, r, {}, ""));
  EXPECT_EQ(w.Status(), 404);
  EXPECT_NE(w.Body().find("Retrieving All Log Bundle from Controller Collection level not supported"),
            std::string::npos);
  EXPECT_TRUE(Calls("sg_raw").empty());
}

TEST_F(BundleTest, TelemetryKeepsBothBundlesAndCleansOnlyItsOwnDevice) {
  const fs::path s = scratch_.path();
  // What must survive: another device's directory (device 11 is not
  // device 1) and the target of a link named like device 1's directory.
  fs::create_directories(s / "tirn_e6Logs_11_controllers_x");
  testing::TempDir elsewhere;
  std::ofstream(elsewhere / "keep.txt") << "keep";
  fs::create_directory_symlink(elsewhere.path(), s / "tirn_e6Logs_1_controllers_link");
  // An earlier bundle of device 1 goes.
  fs::create_directories(s / "tirn_allLog_1_enclosure_old");

  // On an exec host: the first module is read whole, the second fails
  // midway and leaves no partial log; the all-log chunks come from
  // standard output.
  Playback p(state_ / "exec.log");
  // Outcomes are played by order, not by device, so the first module, IOModuleAFRU on sg3,
  // receives the sg4 fixture. The HE module again takes no outcome.
  p.AddE6(kFixtures + "/sg4/e6_03.bin");
  p.AddE6(kFixtures + "/sg3/e6_03.bin", 128);
  // The all-log part starts with an inquiry of its own, which must come right after the failed
  // read 128.
  p.Add("Management network");
  p.Add("");                                       // initiate
  // The explicit length keeps the leading zero bytes; 0x1770 is 6000, so chunks of 4096 and 1904
  // bytes are requested.
  p.Add(std::string("\0\0\x17\x70", 4));          // 6000 bytes
  const std::string allLog = ReadFile(kFixtures + "/sg3/alllog.bin");
  // The surplus text must be dropped, or it would push the second chunk out of place.
  p.Add(allLog.substr(0, 4096) + "more than asked");
  p.Add(allLog.substr(4096, 1000));                // short: the rest of the chunk stays 0
  SetExecSource(p.Runner(true));

  http::Request r = http::Request::Make("GET", "/Storage/Devices/1/Controllers/?telemetry=true");
  // Without a response writer nothing can be sent, so the bundles stay in the scratch directory
  // for the checks below.
  ASSERT_TRUE(e6LogCheck(nullptr, r, kControllers, ""));

  EXPECT_TRUE(fs::exists(s / "tirn_e6Logs_11_controllers_x"));
  EXPECT_EQ(ReadFile(elsewhere / "keep.txt"), "keep");
  // symlink_status looks at the link itself; a plain exists would follow it. The link must be gone
  // while its target keeps its content.
  EXPECT_FALSE(fs::exists(fs::symlink_status(s / "tirn_e6Logs_1_controllers_link")));
  EXPECT_FALSE(fs::exists(s / "tirn_allLog_1_enclosure_old"));

  std::vector<std::string> e6, all;
  std::string allDir;
  for (const auto& name : Scratch()) {
    // The underscore after the 1 keeps device 11's directory from matching.
    if (name.starts_with("tirn_e6Logs_1_controllers_")) {
      struct stat st;
      ASSERT_EQ(::stat((s / name).c_str(), &st), 0);
      // The log directory must be accessible to its owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      for (const auto& e : fs::directory_iterator(s / name)) e6.push_back(e.path().filename().string());
    }
    if (name.starts_with("tirn_allLog_1_enclosure_")) allDir = s / name;
    if (name.starts_with("tirn_allLog_1_enclosure_"))
      for (const auto& e : fs::directory_iterator(s / name)) all.push_back(e.path().filename().string());
  }
  // Only the whole log is kept; the collection archive is not.
  ASSERT_EQ(e6.size(), 1u);
  EXPECT_TRUE(e6[0].starts_with("e6Log_1_IOModuleAFRU_")) << e6[0];
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].starts_with("all_log_bundle_1_") && all[0].ends_with("_UTC.tgz")) << all[0];
  EXPECT_EQ(all[1], "all_log_bundle_1_sg3.tar.gz");
  // 4096 + 1000 = 5096 bytes were delivered, and 904 zero bytes fill the log up to the announced
  // 6000.
  EXPECT_TRUE(SameBytes(ReadFile(allDir + "/" + all[1]), allLog.substr(0, 5096) + std::string(904, '\0')));
}

}  // namespace
}  // namespace veltrane::element::controller
