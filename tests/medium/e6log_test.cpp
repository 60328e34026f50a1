/*
 * Runs the Media handler and e6LogCheck against fake sg_inq and sg_raw programs, so page download,
 * bundling and error replies are checked without a drive. A test serves page images as files in a
 * fixture directory, sends a request and unpacks the reply: the outer tgz of a collection holds
 * one tgz per drive, which in turn holds one file per page. Further tests cover the SmartLog query
 * and PUT requests, the last of them passed on to a fake Redfish enclosure. The scratch path and
 * the environment variables are process-wide state, which the fixture sets before each test that
 * uses it.
 */
#include "global/context.h"
#include "medium/e6log/e6log.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "global/paths.h"
#include "medium/e6log/scsi/scsi.h"
#include "medium/media.h"
#include "support/faketools.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/redfishpeer.h"
#include "support/tempdir.h"

namespace veltrane::medium {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

const std::string kSgRaw = std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/sgraw/sg_raw";

// A vendor page of `size` bytes named `name`: the head fields in place, the
// rest a pattern that ends in CR LF.
std::string Page(uint32_t size, const std::string& name) {
  std::string p(size, '\0');
  // The size shifts the pattern, so two pages whose sizes differ modulo 256 also differ in
  // content.
  for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<char>((i * 7 + size) & 0xff);
  // Bytes 4 to 7 take the size, high byte first: 0x280000 gives 00 28 00 00. The name sits at 128
  // to 135, padded with blanks or cut to eight characters, so 136 bytes is the smallest page that
  // can carry a head.
  if (size >= 136) {
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(size >> (24 - 8 * i));
    p.replace(128, 8, (name + "        ").substr(0, 8));
  }
  // Written last, over the pattern. The tests compare whole pages, so a reader that trimmed or
  // converted line ends would be noticed.
  if (size >= 2) p.replace(size - 2, 2, "\r\n");
  return p;
}

// Builds the answer to a read of page 0xE0: a 32-byte head whose last byte is the number of pages,
// then one byte per page number. {5, 0x1a} gives 34 bytes with a 2 at offset 31. The count is a
// single byte, so it can express at most 255 pages.
std::string Directory(const std::vector<int>& pages) {
  std::string d(32, '\0');
  d[31] = static_cast<char>(pages.size());
  for (int p : pages) d.push_back(static_cast<char>(p));
  return d;
}

// Members get just an ID, used in file names, and a handle, passed to the tools. Tests that need
// associations or a power state add them afterwards.
std::shared_ptr<Media> Drives(const std::vector<std::pair<std::string, std::string>>& idHandles) {
  auto media = std::make_shared<Media>();
  media->Bases = std::make_shared<component::base::Bases>();
  for (const auto& [id, handle] : idHandles) {
    auto m = std::make_shared<Medium>();
    m->Base = std::make_shared<component::base::Base>();
    m->Base->ID = id;
    m->DeviceHandle = handle;
    media->Members.push_back(m);
  }
  return media;
}

// Keeps two directories apart: scratch_ is where the code under test works, so a test can demand
// that it ends up empty, while fixtures_ holds the served pages, the sg_raw call log and the
// unpacked bundles. Mixing them would make the tests' own files show up in Scratch().
class MediaE6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept for TearDown, since otherwise the global path would still point into this fixture's
    // directory after the test.
    oldScratch_ = global::Ctx().paths.scratch;
    global::Ctx().paths.scratch = scratch_.path().string();
    // The handle alone decides which protocol is reported. The last pattern catches everything, so
    // the special handles must come before it; sg3, sg4, sg5 and sg8 fall through to SCSI.
    tools_.Add("sg_inq",
               "case \"$1\" in\n"
               "  /dev/nvme*) echo 'NVMe' ;;\n"
               "  /dev/sg9) echo 'ATA' ;;\n"
               "  /dev/sg6|/dev/sg7) echo 'no protocol' ;;\n"
               "  *) echo 'Protocol: SCSI' ;;\n"
               "esac");
    fs::create_symlink(kSgRaw, tools_.Dir() + "/sg_raw");
    // sg_raw runs as a child process and learns from the environment where to log its calls and
    // where to find the page images.
    setenv("SGRAW_LOG", (fixtures_ / "sg_raw.calls").c_str(), 1);
    setenv("SGRAW_FIXTURES", fixtures_.path().c_str(), 1);
    SetExecSource({});
  }
  void TearDown() override { global::Ctx().paths.scratch = oldScratch_; }

  // The directory is named after the device node without /dev, the file after the page in hex
  // without padding: e0.bin is the page directory, page5.bin and page1a.bin are pages. The stream
  // is a temporary, so the file is flushed and closed before the next statement.
  void Serve(const std::string& dev, const std::string& name, const std::string& bytes) {
    fs::create_directories(fixtures_.path() / dev);
    std::ofstream(fixtures_.path() / dev / name, std::ios::binary) << bytes;
  }
  std::vector<std::string> SgRawCalls() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(fixtures_ / "sg_raw.calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::vector<std::string> Scratch() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(scratch_.path())) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The entries of a tgz (its bytes), extracted into `into`.
  std::vector<std::string> Untar(const std::string& bytes, const std::string& into) {
    // Written beside `into`, not inside it, so that the directory holds nothing but extracted
    // entries. Use a new `into` for each bundle, or entries of an earlier one stay behind.
    const std::string tgz = into + ".tgz";
    std::ofstream(tgz, std::ios::binary) << bytes;
    fs::create_directories(into);
    auto list = testing::RunProgram({"/bin/tar", "-tzf", tgz});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(testing::RunProgram({"/bin/tar", "-xzf", tgz, "-C", into}).exitCode, 0);
    std::vector<std::string> names;
    std::istringstream in(list.out);
    for (std::string l; std::getline(in, l);) names.push_back(l);
    // Sorting lets callers pick entries by index: d1 comes before d2, and page0x05 before
    // page0x1a.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Handler writes its reply through the Call into w, so status, headers and body can be read from
  // the returned writer. The model is left empty; the PUT tests call Handler directly to pass one.
  http::ResponseWriter Get(const std::shared_ptr<Media>& media, const std::string& target) {
    http::Request r = http::Request::Make("GET", target);
    http::ResponseWriter w;
    component::base::Call call(w, r, "admin");
    Handler(media, call, "");
    return w;
  }

  testing::TempDir scratch_;
  testing::TempDir fixtures_;
  testing::FakeTools tools_;
  std::string oldScratch_;
};

TEST_F(MediaE6Test, CollectionBundleHoldsEachDrivesPages) {
  // sg3: page 5 (named with a "/") of 2.5 MiB in three chunks, page 0x1a of
  // 0 bytes; sg4: page 0x20.
  const std::string big = Page(0x280000, " A/B ");
  Serve("sg3", "e0.bin", Directory({5, 0x1a}));
  Serve("sg3", "page5.bin", big);
  // 136 bytes just hold the name, while the length field is overwritten with zeros. The page thus
  // has a name but no content, and must appear as an empty file instead of being dropped.
  Serve("sg3", "page1a.bin", Page(136, "EMPTY").replace(4, 4, std::string(4, '\0')));
  Serve("sg4", "e0.bin", Directory({0x20}));
  Serve("sg4", "page20.bin", Page(300, "P20"));

  auto w = Get(Drives({{"d1", "/dev/sg3"}, {"d2", "/dev/sg4"}}), "/Storage/Devices/7/Media/?e6log=true");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const std::string disposition(w.Header().Get("Content-Disposition"));
  EXPECT_TRUE(disposition.starts_with("attachment; filename=e6Log_7_Media_Collection_")) << disposition;
  auto drives = Untar(w.Body(), fixtures_ / "out");
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_TRUE(drives[0].starts_with("e6Log_7_d1_ModePage_Collection_") && drives[0].ends_with("_UTC.tgz"));
  EXPECT_TRUE(drives[1].starts_with("e6Log_7_d2_ModePage_Collection_"));

  auto pages = Untar(ReadFile(fixtures_ / "out/" + drives[0]), fixtures_ / "d1");
  ASSERT_EQ(pages.size(), 2u);
  // The blanks around the name are gone and the slash has become an underscore, so " A/B " adds no
  // directory level to the entry name.
  EXPECT_TRUE(pages[0].starts_with("e6Log_7_d1_page0x05_A_B_")) << pages[0];
  EXPECT_TRUE(pages[1].starts_with("e6Log_7_d1_page0x1a_EMPTY_")) << pages[1];
  // With EXPECT_TRUE a mismatch does not print 2.5 MiB of binary data, as EXPECT_EQ would.
  EXPECT_TRUE(ReadFile(fixtures_ / "d1/" + pages[0]) == big);
  EXPECT_EQ(fs::file_size(fixtures_ / "d1/" + pages[1]), 0u);
  pages = Untar(ReadFile(fixtures_ / "out/" + drives[1]), fixtures_ / "d2");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(ReadFile(fixtures_ / "d2/" + pages[0]), Page(300, "P20"));

  std::vector<std::string> sg3;
  for (const auto& c : SgRawCalls())
    if (c.starts_with("/dev/sg3")) sg3.push_back(c);
  // The third CDB byte is the page, the next three are the offset and the three after them the
  // length, high byte first. The directory read asks for 00 01 00, or 256 bytes. Each page begins
  // with a 4 KiB read of its head, which gives the size. 0x280000 then takes reads at 0, 0x100000
  // and 0x200000, the last still asking for a full 1 MiB although half of that is left. The empty
  // page needs no read beyond its head.
  EXPECT_EQ(sg3, (std::vector<std::string>{
                     "/dev/sg3 -b -r 0x100 E6 00 E0 00 00 00 00 01 00 00",
                     "/dev/sg3 -b -r 0x100000 E6 00 5 00 00 00 00 10 00 00",
                     "/dev/sg3 -b -r 0x100000 E6 00 5 00 00 00 10 00 00 00",
                     "/dev/sg3 -b -r 0x100000 E6 00 5 10 00 00 10 00 00 00",
                     "/dev/sg3 -b -r 0x100000 E6 00 5 20 00 00 10 00 00 00",
                     "/dev/sg3 -b -r 0x100000 E6 00 1a 00 00 00 00 10 00 00",
                 }));
  EXPECT_TRUE(Scratch().empty());
}

TEST_F(MediaE6Test, OneDrive) {
  Serve("sg3", "e0.bin", Directory({}));
  {  // no pages: an empty bundle, sent
    auto w = Get(Drives({{"d1", "/dev/sg3"}}), "/Storage/Devices/7/Media/d1/?E6Log=True");
    ASSERT_EQ(w.Status(), 200) << w.Body();
    EXPECT_TRUE(std::string(w.Header().Get("Content-Disposition")).starts_with("attachment; filename=e6Log_7_d1_ModePage_"));
    EXPECT_TRUE(Untar(w.Body(), fixtures_ / "empty").empty());
  }
  {  // a drive that answers no directory: the note, sent (the read succeeded)
    // An empty file makes the read succeed without data, whereas sg8 below has no file and its
    // read fails. The first gives a 200 with a note, the second a 404.
    Serve("sg5", "e0.bin", "");
    auto w = Get(Drives({{"d5", "/dev/sg5"}}), "/Storage/Devices/7/Media/d5/?e6log=true");
    ASSERT_EQ(w.Status(), 200) << w.Body();
    auto names = Untar(w.Body(), fixtures_ / "note");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("e6Log_7_d5_page0x00_E6LogNotSupported_")) << names[0];
    EXPECT_EQ(ReadFile(fixtures_ / "note/" + names[0]), "Calling device error, possibly not supported.");
  }
  // NVMe, ATA, a failing directory read and a handle that is no device node.
  for (auto [id, handle] : std::vector<std::pair<std::string, std::string>>{
           {"n1", "/dev/nvme0"}, {"a1", "/dev/sg9"}, {"x1", "/dev/sg8"}, {"h1", "/dev/sg3;reboot"}}) {
    auto w = Get(Drives({{id, handle}}), "/Storage/Devices/7/Media/" + id + "/?e6log=true");
    EXPECT_EQ(w.Status(), 404) << handle;
    EXPECT_NE(w.Body().find("E6 Log retrieval possibly not supported or not found."), std::string::npos);
  }
  EXPECT_TRUE(Scratch().empty());
}

TEST_F(MediaE6Test, TelemetryKeepsEveryEnclosureOfTheRequest) {
  Serve("sg3", "e0.bin", Directory({}));
  Serve("sg4", "e0.bin", Directory({}));
  // The first directory stands for device 7 in an earlier request and must go. The second shares
  // just the leading digit: a match on "7" without the underscore after it would delete the logs
  // of device 77 too.
  std::filesystem::create_directories(scratch_.path() / "tirn_e6Logs_7_media_old");
  std::filesystem::create_directories(scratch_.path() / "tirn_e6Logs_77_media_other");
  http::Request r = http::Request::Make("GET", "/Storage/Devices/7/Full/?telemetry=true");
  // Two enclosures of one request: both bundles stay.
  EXPECT_EQ(e6LogCheck(nullptr, r, *Drives({{"d1", "/dev/sg3"}}), "").ReturnCode, 0);
  // The same r as in the call before marks this as one request, so the bundle of d1 is spared.
  EXPECT_EQ(e6LogCheck(nullptr, r, *Drives({{"d2", "/dev/sg4"}}), "").ReturnCode, 0);
  std::vector<std::string> kept;
  for (const auto& n : Scratch()) {
    if (!n.starts_with("tirn_e6Logs_7_media_")) continue;
    kept.push_back(n);
    for (const auto& e : fs::directory_iterator(scratch_.path() / n))
      EXPECT_TRUE(e.path().filename().string().starts_with("e6Log_7_Media_Collection_")) << e.path();
  }
  // Two, not three: the old directory is gone and both new bundles remain.
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(fs::exists(scratch_.path() / "tirn_e6Logs_77_media_other"));
  // The next request starts afresh.
  http::Request next = http::Request::Make("GET", "/Storage/Devices/7/Full/?telemetry=true");
  // The target is the same but the request is a new one, so the target alone does not tie bundles
  // together. Both earlier bundles are removed and one is made.
  e6LogCheck(nullptr, next, *Drives({{"d1", "/dev/sg3"}}), "");
  kept.clear();
  for (const auto& n : Scratch())
    if (n.starts_with("tirn_e6Logs_7_media_")) kept.push_back(n);
  EXPECT_EQ(kept.size(), 1u);
}

// TRUE is accepted whatever its case, while yes is ignored and yields the plain document. The
// plain document has an Etag; the one with SmartLog data has none.
TEST_F(MediaE6Test, SmartLogQuery) {
  // Drives whose protocol no reader serves: the "not supported" document.
  auto w = Get(Drives({{"d1", "/dev/sg6"}, {"d2", "/dev/sg7"}}), "/Compute/Devices/c/Media/?SmartLog=TRUE");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_TRUE(w.Header().Get("Etag").empty());
  const std::string smart = "\"SmartLog\":{\"SmartStatus\":{\"Supported\":false}}";
  const auto first = w.Body().find(smart);
  ASSERT_NE(first, std::string::npos) << w.Body();
  // Searching from first + 1 demands a second match, so both drives must carry the block.
  EXPECT_NE(w.Body().find(smart, first + 1), std::string::npos) << w.Body();
  w = Get(Drives({{"d1", "/dev/sg6"}}), "/Compute/Devices/c/Media/?smartlog=yes");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_FALSE(w.Header().Get("Etag").empty());
  EXPECT_EQ(w.Body().find("SmartLog"), std::string::npos);
}

// The cases pin the order of the checks. The collection refuses with 405 even without If-Match; a
// single drive first asks for If-Match (428) and refuses afterwards (405). With IPAddress in the
// query neither applies, and the body decides the result.
TEST_F(MediaE6Test, Put) {
  struct Case {
    const char* name;
    std::string target;
    std::string model;
    std::string body;
    bool ifMatch;
    int want;
    const char* message;
  } cases[] = {
      {"collection", "/Storage/Devices/7/Media/", "", R"({"IndicatorLED":{"ID":2}})", false, 405, "Allowed methods"},
      {"not proxied, no If-Match", "/Storage/Devices/7/Media/d1/", "", R"({"IndicatorLED":{"ID":2}})", false, 428, ""},
      {"not proxied", "/Storage/Devices/7/Media/d1/", "", R"({"IndicatorLED":{"ID":2}})", true, 405, "Allowed methods"},
      {"proxied, nothing to change", "/Storage/Devices/7/Media/d1/?IPAddress=127.0.0.1", "", R"({"Name":"x"})",
       false, 400, "Updateable fields were nil or the enclosure was not found."},
      {"proxied power, model with U", "/Storage/Devices/7/Media/d1/?IPAddress=127.0.0.1", "E4U",
       R"({"PowerState":{"ID":2}})", false, 400, "Error: Media Power State not supported"},
      {"malformed", "/Storage/Devices/7/Media/d1/?IPAddress=127.0.0.1", "", "{", false, 400,
       "Error calling Unmarshal (invalid JSON) on body for Device:{"},
  };
  for (const Case& c : cases) {
    auto media = Drives({{"d1", "/dev/sg3"}});
    media->Members[0]->Associations = std::map<std::string, std::vector<std::string>>{{"Device", {"S1"}}};
    media->Members[0]->Base->PowerState = cim::NewPowerState(2, {2, 6});
    http::Request r = http::Request::Make("PUT", c.target, c.body);
    // The Etag comes from a GET with the same target, model and media, so it fits the state that
    // the PUT meets and the request gets as far as the 405.
    if (c.ifMatch) {
      http::ResponseWriter g;
      http::Request get = http::Request::Make("GET", c.target);
      component::base::Call onGet(g, get, "admin");
      Handler(media, onGet, c.model);
      r.header.Set("If-Match", std::string(g.Header().Get("Etag")));
    }
    http::ResponseWriter w;
    component::base::Call call(w, r, "admin");
    Handler(media, call, c.model);
    EXPECT_EQ(w.Status(), c.want) << c.name << ": " << w.Body();
    EXPECT_NE(w.Body().find(c.message), std::string::npos) << c.name << ": " << w.Body();
  }
}

// The ID in the body selects the value sent to the enclosure: LED 3 becomes Off and 2 On, power
// state 2 becomes On and 6 Off. A refusal by the enclosure comes back as a 400 whose message names
// the property.
TEST(MediaRedfish, DriveActionsOfAProxiedEnclosure) {
  testing::RedfishEnclosure enc;
  const std::string target = "/Storage/Devices/7/Media/d1/?IPAddress=" + enc.address();
  const std::string refusal = R"({"status": 400, "json": {"error": {"message": "x"}}})";
  struct Case {
    std::string body, replies;
    int status;
    std::string message, path, sent;
  } cases[] = {
      {R"({"IndicatorLED":{"ID":3}})", "[]", 200, "", "Drive.Locate", R"({"LocateState": "Off"})"},
      {R"({"PowerState":{"ID":2}})", "[]", 200, "", "Drive.Power", R"({"PowerState": "On"})"},
      {R"({"IndicatorLED":{"ID":2}})", "[" + refusal + ", " + refusal + "]", 400,
       "Error modifying Media IndicatorLED", "Drive.Locate", R"({"LocateState": "On"})"},
      {R"({"PowerState":{"ID":6}})", "[" + refusal + ", " + refusal + "]", 400, "Error modifying Media Power State",
       "Drive.Power", R"({"PowerState": "Off"})"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto media = Drives({{"d1", "/dev/sg3"}});
    // S1 becomes the storage part of the action path, and the member d1 the drive part.
    media->Members[0]->Associations = std::map<std::string, std::vector<std::string>>{{"Device", {"S1"}}};
    media->Members[0]->Base->PowerState = cim::NewPowerState(2, {2, 6});
    // The LED starts at 4, which is neither of the requested values 2 and 3, so both locate cases
    // ask for a real change.
    if (c.path == "Drive.Locate") media->Members[0]->Base->IndicatorLED = cim::NewIndicatorLed(4, false);
    enc.Script(c.replies);
    http::Request r = http::Request::Make("PUT", target, c.body);
    http::ResponseWriter w;
    component::base::Call call(w, r, "admin");
    Handler(media, call, "E4");
    EXPECT_EQ(w.Status(), c.status) << c.body << ": " << w.Body();
    if (!c.message.empty()) { EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body(); }
    auto reqs = enc.Requests();
    // Fatal on purpose: without a new request, reqs[seen] below would read past the end.
    ASSERT_GT(reqs.size(), seen) << c.body;
    EXPECT_EQ(reqs[seen]["path"], "/redfish/v1/Systems/Self/Storage/S1/Drives/d1/Actions/" + c.path);
    EXPECT_EQ(reqs[seen]["body"], c.sent);
    // Requests() keeps growing across cases. Moving to its end skips any further requests of this
    // case, so the next one starts at its own first request.
    seen = reqs.size();
  }
}

}  // namespace
}  // namespace veltrane::medium
