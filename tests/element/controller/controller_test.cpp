/*
 * Exercises the controller collection of a storage enclosure end to end: canned SES pages go in,
 * HTTP replies, sg_ses calls and job files come out. WritePages lays down the pages, each request
 * served through Serve reaches Tree, which reads them anew into an enclosure, builds the members
 * with NewSes and passes them to Handler. Tests then compare the reply with the recorded calls, so
 * a refusal is proved by both its status and the absence of a command. Device type, settings,
 * paths, jobs and the reboot delay are process-wide, so the fixture sets them before each test and
 * puts them back afterwards.
 */
#include "element/controller/controller.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../sensor/sesfixture.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/paths.h"
#include "global/settings.h"
#include "job/job.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/route.h"
#include "support/jobs.h"
#include "support/redfishpeer.h"
#include "support/tempdir.h"

namespace veltrane::element::controller {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::SesBytes;
using testing::SesPage;

// One controller element: its descriptor text and status bytes.
struct Module {
  // Comma-separated fields in the order name, part number, serial number, durable name, IP
  // address, MAC address, version. The DescriptorForms test covers the shorter forms.
  std::string descriptor;
  std::string status = SesBytes({0x01, 0, 0, 0x80});  // OK, hot-swappable
};

// The two modules differ in the second status byte: 0 makes IOMA removable when on or off (ID 4),
// 0x20 makes IOMB a do-not-remove module (ID 10).
const std::vector<Module> kTwoIOMs = {
    {"ESCE_IOMA,PN-A,SN-A,500A0B1C2D3E4F5A,10.0.0.7,00:50:56:aa:bb:01,0213"},
    {"ESCE_IOMB,PN-B,SN-B,500A0B1C2D3E4F5B,10.0.0.8,00:50:56:aa:bb:02,0214", SesBytes({0x01, 0x20, 0, 0x80})},
};

// Writes the pages of enclosure `dir`/sg4: one controller type header with
// `modules`, each with a SAS descriptor in the additional status page.
void WritePages(const std::string& dir, const std::vector<Module>& modules) {
  // The same four-byte generation code starts the configuration, status, descriptor and additional
  // status pages. SES uses it to tie those pages to one configuration, so it has to agree in all
  // of them.
  const std::string gen = SesBytes({0, 0, 0, 7});
  // The length byte 36 counts what follows the first four bytes of the enclosure descriptor: 8
  // identifier + 8 vendor + 16 product + 4 revision. The padding in the strings keeps those
  // widths, so changing a text's length would shift the type header behind it.
  const std::string cfg = gen + SesBytes({0x11, 0, 1, 36}) + std::string(8, '\x50') + "VENDOR  " +
                          "PRODUCT         " + "0001" + SesBytes({0x07, static_cast<int>(modules.size()), 0, 0});
  // SES puts an overall element ahead of the individual ones, so both the status and the
  // descriptor page begin with an extra entry that belongs to no module.
  std::string status = gen + SesBytes({1, 0, 0, 0});
  std::string names = gen + SesBytes({0, 0, 0, 4}) + "ESCE";
  std::string additional = gen;
  for (const Module& m : modules) {
    status += m.status;
    // The text length is a 16-bit big-endian number. The first descriptor of kTwoIOMs has 68
    // characters, which gives the bytes 0 and 68 before the text.
    names += SesBytes({0, 0, static_cast<int>(m.descriptor.size() >> 8), static_cast<int>(m.descriptor.size() & 0xFF)}) +
             m.descriptor;
    // The second byte, 4, is the count of bytes after it. This page gets no entry for the overall
    // element, so its first entry already belongs to the first module.
    additional += SesBytes({0x06, 4, 0, 0x40, 0, 0});
  }
  // Existing files are overwritten, so a test may call this again halfway through to swap the
  // modules; the next request sees the new set because Tree reads the pages for each request.
  fs::create_directories(dir + "/sg4");
  const std::map<std::string, std::string> pages = {{"page00.bin", SesPage(0x00, SesBytes({0, 1, 2, 7, 0x0A}))},
                                                    {"page01.bin", SesPage(0x01, cfg)},
                                                    {"page02.bin", SesPage(0x02, status)},
                                                    {"page07.bin", SesPage(0x07, names)},
                                                    {"page0a.bin", SesPage(0x0A, additional)}};
  // The stream is a temporary that closes at the end of the statement, so each page is completely
  // written before anything can read it.
  for (const auto& [name, bytes] : pages) std::ofstream(dir + "/sg4/" + name, std::ios::binary) << bytes;
}

// Reads the pages through `runner`, so WritePages must have run first. The returned error converts
// to false on success, hence EXPECT_FALSE; a failed read marks the test as failed but still hands
// back the enclosure.
std::shared_ptr<enclosure::SesEnclosure> Enclosure(const logx::ExecSource& runner) {
  auto enc = std::make_shared<enclosure::SesEnclosure>();
  enc->SCSIEnclosureDevice = std::make_shared<scsi::Device>();
  enc->SCSIEnclosureDevice->DeviceHandle = "/dev/sg4";
  auto pages = std::make_shared<scsi::ses::Pages>();
  pages->DeviceHandle = "/dev/sg4";
  EXPECT_FALSE(pages->GetSesSupportedPages(&runner, {}));
  enc->SCSIEnclosureDevice->Pages = std::move(pages);
  return enc;
}

class ControllersTest : public ::testing::Test {
 protected:
  // The baseline is a device type whose controllers ignore LED changes, with HE modules switched
  // off; LocateLED changes both for its own cases.
  void SetUp() override {
    savedType_ = global::DeviceType;
    savedSupport_ = global::Ctx().paths.support;
    global::DeviceType = global::DeviceZantheEMIN;
    global::Ctx().settings.heModulesPresent = false;
    global::Ctx().paths.support = dir_ / "support";
    logx::SetLogging(dir_ / "log", "debug", 1 << 30);
    // The registry is emptied before the built-in job kinds are added, so each test starts with
    // exactly two states. RebootRefusals and LocateLED count them to prove that no job was opened.
    job::Devices().Reset();
    testing::InitDeviceJobs({}, {});
    // A reboot's job closes only after this delay. At the 90 seconds restored in TearDown, each
    // accepted reboot would hold up the end of its test.
    SetRebootDelay(std::chrono::milliseconds(300));
    WritePages(sgses_.Dir(), kTwoIOMs);
    // GoogleTest makes a new fixture object for each test while the route table lasts for the
    // whole process, so the flag limits registration to once. Tree has to be static for the same
    // reason: the route outlives the fixture that registered it.
    static bool registered = false;
    if (!registered) {
      registered = true;
      netx::httpx::RegisterRoute("/Storage/Devices/Ctl4/", Tree, true);
    }
  }
  // The wait is bounded at 6000 × 10 ms, about 60 seconds, so a task that hangs cannot stall the
  // run. Restoring the support path and log target must come after it, since a closing task still
  // writes its job file.
  void TearDown() override {
    // The closing tasks of this test end before the registry goes.
    for (int i = 0; i < 6000 && testing::JobLauncher().Busy() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    job::Devices().Reset();
    SetRebootDelay(std::chrono::seconds(90));
    global::DeviceType = savedType_;
    global::Ctx().paths.support = savedSupport_;
    global::Ctx().settings.heModulesPresent = false;
    logx::SetLogging("", "error", 1 << 30);
  }

  // The device tree of the test: the controllers of /dev/sg4, built afresh
  // for each request.
  static void Tree(http::ResponseWriter& w, http::Request& r) {
    // Being static, the runner outlives the request, so the pointer given to Handler stays valid
    // while a reboot's job is still open.
    static const logx::ExecSource runner;
    auto enc = Enclosure(runner);
    auto c = NewSes(r, enc.get());
    component::base::Call call(w, r, component::base::FactsOf(r).user);
    // A proxied enclosure: its members' links carry the request's query,
    // and no SES enclosure is named.
    if (component::base::FactsOf(r).proxied) {
      for (auto& m : c->Members) *m->Base->Self += "?" + r.rawQuery;
      // With a null enclosure the handler has no local device to command, and actions go to the
      // address in the query instead.
      return Handler(c, call, nullptr, &runner);
    }
    Handler(c, call, enc.get(), &runner);
  }

  // Runs one request through the registered routes and returns the finished reply. The user is set
  // directly on the admission, which takes the place of a login. An empty `ifMatch` leaves the
  // header out altogether, which is a different case (428) from a wrong tag (412).
  static http::ResponseWriter Serve(const std::string& method, const std::string& target,
                                    const std::string& body = {}, const std::string& ifMatch = {}) {
    http::Request r = http::Request::Make(method, target, body);
    r.host = "10.0.0.5:8080";
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:5555";
    netx::httpx::AdmissionOf(r).user = "admin";
    if (!ifMatch.empty()) r.header.Set("If-Match", ifMatch);
    http::ResponseWriter w;
    netx::httpx::ServeRoutes(w, r);
    return w;
  }
  // Parsing without exceptions turns an empty or non-JSON body into a discarded value, so such
  // replies yield an empty message.
  static std::string Message(const http::ResponseWriter& w) {
    auto j = Json::parse(w.Body(), nullptr, false);
    return j.is_object() && j.contains("Response") ? j["Response"].value("Message", "") : "";
  }
  // The path of member `n` (from 0) of the collection, and its ETag.
  std::pair<std::string, std::string> Member(std::size_t n) {
    // Two requests are needed: the collection supplies the link, and the tag must be that of the
    // member itself because changes are checked against it.
    http::ResponseWriter all = Serve("GET", "/Storage/Devices/Ctl4/Controllers/");
    EXPECT_EQ(all.Status(), 200) << all.Body();
    const std::string self = Json::parse(all.Body())["Members"][n]["Self"];
    const std::string path = self.substr(self.find("/Storage/"));
    http::ResponseWriter one = Serve("GET", path);
    return {path, std::string(one.Header().Get("Etag"))};
  }
  // The sg_ses calls that changed something.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    std::istringstream in(sgses_.Calls());
    // Page reads carry "-rr" and happen on every request, so they are dropped; what stays are the
    // commands sent to the enclosure, in call order.
    for (std::string l; std::getline(in, l);)
      if (l.find("-rr") == std::string::npos) out.push_back(l);
    return out;
  }
  // A missing or half-written file gives a discarded value instead of an exception, which lets the
  // Reboot test poll while the job is being saved.
  static Json JobFile(const std::string& id) {
    std::ifstream in(global::Ctx().paths.support + "/" + id + ".job.json");
    return Json::parse(in, nullptr, false);
  }

  testing::TempDir dir_;
  testing::SgSesStandIn sgses_;
  global::DeviceTypeN savedType_{};
  std::string savedSupport_;
};

// Both checks look at the shape of the text only. Surrounding blanks are tolerated in an address,
// three number groups are too few, and a MAC needs six pairs joined by colons or hyphens, so the
// dotted "0050.56aa.bb01" fails.
TEST(ControllerText, AddressTests) {
  struct {
    std::string text;
    bool ip, mac;
  } cases[] = {
      {"10.0.0.7", true, false},         {" 999.1.2.3 ", true, false},  // values are not range-checked
      {"10.0.7", false, false},          {"00:50:56:aa:bb:01", false, true},
      {"00-50-56-AA-BB-01", false, true}, {"0050.56aa.bb01", false, false},
      {"500A0B1C2D3E4F5A", false, false}, {"OOBM Disabled", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isIPAddress(c.text), c.ip) << c.text;
    EXPECT_EQ(isMACAddress(c.text), c.mac) << c.text;
  }
}

// With HE modules the order is IOMA, HEMA, IOMB, HEMB, giving 0 to 3. Without them IOMB moves up
// from 2 to 1 and HEMB has no place, which is reported as -1, as is an unknown name.
TEST(ControllerText, LocateIndex) {
  struct {
    std::string id;
    bool hem;
    int want;
  } cases[] = {
      {"ESCE_IOMA_1", false, 0}, {"ESCE_IOMA_1", true, 0},  {"ESCE_IOMB_1", false, 1}, {"ESCE_IOMB_1", true, 2},
      {"ESCE_HEMA_1", false, 1}, {"ESCE_HEMA_1", true, 1},  {"ESCE_HEMB_1", true, 3},  {"ESCE_HEMB_1", false, -1},
      {"ESCE_X", true, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(LocateIndex(c.id, c.hem), c.want) << c.id << " " << c.hem;
}

TEST_F(ControllersTest, MembersFromTheDescriptors) {
  logx::ExecSource runner;
  auto enc = Enclosure(runner);
  http::Request r = http::Request::Make("GET", "/Storage/Devices/Ctl4/Controllers/");
  r.host = "10.0.0.5:8080";
  auto c = NewSes(r, enc.get());
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Members.size(), 2u);
  const std::string self = "http://10.0.0.5:8080/Storage/Devices/Ctl4/Controllers/";
  EXPECT_EQ(Json::parse(json::MarshalData(*c->Members[0])),
            Json::parse(R"({"Self":")" + self + R"(ESCE_IOMA_PN-A_SN-A_500A0B1C2D3E4F5A_10_0_0_7_00_50_56_aa_bb_01_0213/",
              "ID":"IOModuleAFRU","Name":"IOModuleAFRU","IndicatorLED":{"ID":4,"Name":"Off"},
              "Status":{"State":{"ID":16,"Name":"In service"},"Health":[{"ID":5,"Name":"OK"}],"Details":["None"]},
              "Associations":{"Controllers":["IOModuleAFRU"],"Ports":["00_50_56_aa_bb_01_inet"]},
              "PartNumber":"PN-A","SerialNumber":"SN-A","Version":"0213","DurableName":"500a0b1c2d3e4f5a",
              "ProtocolIdentifier":{"ID":6,"Name":")" +
                        std::string(c->Members[0]->ProtocolIdentifier->Name.value_or("")) + R"("},
              "RemovalConditions":{"ID":4,"Name":"Removable when on or off"},"DeviceHandle":"/dev/sg4",
              "Ports":"http://10.0.0.5:8080/Storage/Devices/Ctl4/Ports/?Controllers=IOModuleAFRU/"})"));
  // The expected JSON above borrows this name from the result itself, so an empty one would go
  // unnoticed without this check.
  EXPECT_FALSE(c->Members[0]->ProtocolIdentifier->Name.value_or("").empty());
  EXPECT_EQ(c->Members[1]->Base->ID, "IOModuleBFRU");
  EXPECT_EQ(c->Members[1]->RemovalConditions->ID, 10);  // do not remove
  EXPECT_FALSE(HasHEModules(enc.get()));

  // The documentation: the reboot and E6 log inputs are writable, the
  // durable name a list type.
  schema::Fill(*c->Members[0]);
  EXPECT_EQ(c->Members[0]->Base->RebootSchema->SchemaDescription, "Reboot the Controller.");
  EXPECT_EQ(c->Members[0]->Base->RebootSchema->SchemaReadOnly, false);
  EXPECT_EQ(c->Members[0]->E6LogSchema->SchemaReadOnly, false);
  EXPECT_EQ(c->Members[0]->DurableNameSchema->SchemaType, "[]string");
  EXPECT_EQ(c->Members[0]->Base->IndicatorLED->ActivationState->IDSchema->SchemaReadOnly, false);
}

TEST_F(ControllersTest, DescriptorForms) {
  // The first two descriptors have six fields instead of seven, so the version sits in field 6
  // rather than 7. The last two have only a name and a status byte of 5, the SES code for not
  // installed.
  WritePages(sgses_.Dir(), {{"ESCE_IOMA,PN,SN,OOBM Disabled,OOBM Disabled,0300"},
                            {"ESCE_HEMA,PN2,SN2,500A0B1C2D3E4F50,00:50:56:aa:bb:03,0400"},
                            {"IOMB", SesBytes({0x05, 0, 0, 0})},
                            {"HEMB", SesBytes({0x05, 0, 0, 0})}});
  logx::ExecSource runner;
  auto enc = Enclosure(runner);
  http::Request r = http::Request::Make("GET", "/Storage/Devices/Ctl4/Controllers/");
  auto c = NewSes(r, enc.get());
  ASSERT_EQ(c->Members.size(), 4u);
  EXPECT_TRUE(HasHEModules(enc.get()));

  // OOBM texts: an empty durable name, the text as the detail, no port.
  const Controller& a = *c->Members[0];
  EXPECT_EQ(a.DurableName, "");
  EXPECT_EQ(a.Version, "0300");
  EXPECT_EQ(a.Base->Status->Details, std::vector<std::string>{"OOBM Disabled"});
  EXPECT_FALSE(a.Ports);
  EXPECT_FALSE(a.Associations);
  // Six fields: field 5 a MAC, the version from field 6; a MAC without an
  // address makes no port.
  const Controller& h = *c->Members[1];
  EXPECT_EQ(h.Base->ID, "HEModuleAFRU");
  EXPECT_EQ(h.Version, "0400");
  EXPECT_FALSE(h.Ports);
  // One field: not installed (an I/O module says so, an HE module keeps its status).
  const Controller& b = *c->Members[2];
  EXPECT_EQ(b.Base->ID, "IOModuleBFRU");
  // Compared as text, not as parsed JSON, so an added member such as Details would fail the check.
  EXPECT_EQ(json::MarshalData(*b.Base->Status),
            R"({"State":{"ID":65543,"Name":"Not installed"},"Health":[{"ID":65536,"Name":"Not installed"}]})");
  EXPECT_FALSE(b.PartNumber);
  EXPECT_FALSE(b.SerialNumber);
  EXPECT_EQ(c->Members[3]->Base->ID, "HEModuleBFRU");
  EXPECT_EQ(c->Members[3]->Base->Status->State->ID, 16);
}

TEST_F(ControllersTest, Reads) {
  http::ResponseWriter all = Serve("GET", "/Storage/Devices/Ctl4/Controllers/");
  EXPECT_EQ(all.Status(), 200);
  EXPECT_FALSE(all.Header().Get("Etag").empty());
  EXPECT_EQ(Serve("GET", "/Storage/Devices/Ctl4/Controllers").Status(), 301);
  EXPECT_EQ(Serve("GET", "/Storage/Devices/Ctl4/Controllers/Nothing/").Status(), 404);

  // Changes are refused with the collection's methods, also on a member.
  auto [path, tag] = Member(0);
  // The valid tag rules out a missing precondition as the cause of the refusal. A member does
  // accept PUT, yet its Allow header still lists only the collection's methods.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", path}, {"DELETE", path}, {"PUT", "/Storage/Devices/Ctl4/Controllers/"}}) {
    http::ResponseWriter w = Serve(method, target, R"({"Reboot":true})", tag);
    EXPECT_EQ(w.Status(), 405) << method << " " << target;
    EXPECT_EQ(w.Header().Get("Allow"), "GET,HEAD,OPTIONS");
  }
  EXPECT_TRUE(Changes().empty());

  // A log-bundle query goes to the bundles: an HE module has none.
  WritePages(sgses_.Dir(), {kTwoIOMs[0], {"ESCE_HEMA,PN2,SN2,500A0B1C2D3E4F50,10.0.0.9,00:50:56:aa:bb:03,0400"}});
  auto [hem, hemTag] = Member(1);
  http::ResponseWriter e6 = Serve("GET", hem + "?E6Log=TRUE");
  EXPECT_EQ(e6.Status(), 404);
  EXPECT_EQ(Message(e6), "Retrieving E6 Log not supported");
  // ... a proxied enclosure's query is not.
  EXPECT_EQ(Serve("GET", hem + "?e6log=true&IPAddress=127.0.0.1").Status(), 200);
  // A false value does not count as a log request, so the HE module is served as usual.
  EXPECT_EQ(Serve("GET", hem + "?e6log=false").Status(), 200);
}

TEST_F(ControllersTest, Reboot) {
  // Long enough for a second request under load; the test waits for the close.
  SetRebootDelay(std::chrono::seconds(4));
  auto [path, tag] = Member(0);
  // "Controllers/" has 12 characters, so the ID starts 12 past its position; subtracting 13 from
  // the remaining length also drops the trailing slash.
  const std::string jobID = "Reboot_Ctl4_" + path.substr(path.find("Controllers/") + 12, path.size() - path.find("Controllers/") - 13);
  const std::string reboot = R"({"Reboot":true})";

  // The precondition is settled before anything is sent: no tag gives 428, an outdated one 412.
  EXPECT_EQ(Serve("PUT", path, reboot).Status(), 428);
  EXPECT_EQ(Serve("PUT", path, reboot, "stale").Status(), 412);
  EXPECT_TRUE(Changes().empty());

  http::ResponseWriter w = Serve("PUT", path, reboot, tag);
  ASSERT_EQ(w.Status(), 202) << w.Body();
  EXPECT_EQ(w.Header().Get("Location"), "http://10.0.0.5:8080/Storage/Devices/Ctl4/Jobs/" + jobID + "/");
  EXPECT_EQ(Changes(), std::vector<std::string>{"/dev/sg4 -p4 --control --data=02,00,01,00"});
  // The job file is already on disk when the 202 arrives. A null RC marks the job as open and a
  // number marks it as closed, which is what isClosed tests below.
  Json open = JobFile(jobID);
  EXPECT_EQ(open["PercentComplete"], 0);
  EXPECT_TRUE(open["RC"].is_null());
  EXPECT_EQ(open["Owner"], "http://10.0.0.5:8080" + path);

  // While the job is open a second reboot sends nothing.
  sgses_.ClearCalls();
  // The first tag is still accepted, so opening the job did not alter the member's ETag; the 409
  // comes from the open job and not from the precondition.
  http::ResponseWriter again = Serve("PUT", path, reboot, tag);
  EXPECT_EQ(again.Status(), 409);
  EXPECT_EQ(Message(again), "Reboot Controller blocked by another operation in progress..");
  EXPECT_TRUE(Changes().empty());

  auto isClosed = [](const Json& j) { return j.is_object() && j.contains("RC") && j["RC"].is_number(); };
  Json closed = JobFile(jobID);
  // Polls for at least 20 seconds, five times the 4-second delay, and stops as soon as RC is a
  // number.
  for (int i = 0; i < 100 && !isClosed(closed); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    closed = JobFile(jobID);
  }
  SetRebootDelay(std::chrono::milliseconds(300));
  EXPECT_EQ(closed["PercentComplete"], 100);
  EXPECT_EQ(closed["RC"], 0);

  // The closed job opens again; a failed send closes it as failed.
  setenv("SGSES_STRING_RC", "3", 1);
  http::ResponseWriter failed = Serve("PUT", path, reboot, tag);
  unsetenv("SGSES_STRING_RC");
  EXPECT_EQ(failed.Status(), 400);
  EXPECT_EQ(Message(failed), "Error Rebooting Controller, error:exit status 3");
  EXPECT_EQ(JobFile(jobID)["RC"], 3);
}

TEST_F(ControllersTest, RebootRefusals) {
  WritePages(sgses_.Dir(), {{"IOMA,PN-A,SN-A,500A0B1C2D3E4F5A,10.0.0.7,00:50:56:aa:bb:01,0213"}});
  auto [path, tag] = Member(0);
  // An ID without "ESCE_IOMA" or "ESCE_IOMB": no command can reboot it;
  // nothing is sent, no job.
  http::ResponseWriter w = Serve("PUT", path, R"({"Reboot":true})", tag);
  // The refusal has to come before the job is opened, otherwise a job that nothing could complete
  // would stay behind.
  EXPECT_EQ(w.Status(), 501);
  EXPECT_TRUE(Message(w).starts_with("Rebooting controller IOMA_")) << Message(w);
  EXPECT_NE(Message(w).find("is not supported"), std::string::npos) << Message(w);
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(job::Devices().States().size(), 2u);  // the two built-in kinds only

  // A running job that blocks reboots.
  auto update = std::make_shared<job::State>();
  update->ID = "FirmwareUpdate";
  update->FilePath = global::Ctx().paths.support + "/FirmwareUpdate.job.json";
  // Blocking goes by job kind, so this one entry holds back the reboot of any controller. The
  // message then names the kind "Reboot", whereas a second reboot of the same controller is
  // answered with "Reboot Controller blocked".
  update->BlocksJobs = {"Reboot"};
  job::Devices().AddState(update, false);
  ASSERT_FALSE(job::Devices().InitializeState(*update, std::nullopt));
  WritePages(sgses_.Dir(), kTwoIOMs);
  auto [iom, iomTag] = Member(0);
  http::ResponseWriter blocked = Serve("PUT", iom, R"({"Reboot":true})", iomTag);
  EXPECT_EQ(blocked.Status(), 409);
  EXPECT_EQ(Message(blocked), "Reboot blocked by another operation in progress..");
  EXPECT_TRUE(Changes().empty());
}

TEST_F(ControllersTest, ProxiedActions) {
  testing::RedfishEnclosure fake;
  auto [path, tag] = Member(0);
  const std::string id = path.substr(path.find("Controllers/") + 12, path.size() - path.find("Controllers/") - 13);
  const std::string proxied = path + "?IPAddress=" + fake.address();

  // No If-Match needed; the LED goes to the enclosure, also with a reboot asked.
  http::ResponseWriter lit = Serve("PUT", proxied, R"({"IndicatorLED":{"ID":2},"Reboot":true})");
  EXPECT_EQ(lit.Status(), 200) << lit.Body();
  // Queues one refusal for the LED request that follows. The reboot after it is accepted again.
  fake.Script(R"([{"status": 400, "json": {"error": {"message": "busy"}}}])");
  http::ResponseWriter refused = Serve("PUT", proxied, R"({"IndicatorLED":{"ID":4}})");
  EXPECT_EQ(refused.Status(), 400);
  EXPECT_EQ(Message(refused), "Error modifying IndicatorLED");

  http::ResponseWriter reboot = Serve("PUT", proxied, R"({"Reboot":true})");
  ASSERT_EQ(reboot.Status(), 202) << reboot.Body();
  // The job link keeps the IPAddress parameter, so a client following it stays with the same
  // enclosure.
  EXPECT_EQ(reboot.Header().Get("Location"), "http://10.0.0.5:8080/Storage/Devices/Ctl4/Jobs/Reboot_Ctl4_" + id +
                                                 "/?IPAddress=" + fake.address());
  Json reqs = fake.Requests();
  // Three requests for four wishes: the first body asked for LED and reboot, but only the LED
  // action was sent. ID 2 turns into "On" and ID 4 into "Off".
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["path"], "/redfish/v1/Chassis/" + id + "/Actions/Chassis.Locate");
  EXPECT_EQ(reqs[0]["body"], R"({"LocateState": "On"})");
  EXPECT_EQ(reqs[1]["body"], R"({"LocateState": "Off"})");
  EXPECT_EQ(reqs[2]["path"], "/redfish/v1/Chassis/" + id + "/Actions/Chassis.Reset");
  EXPECT_TRUE(Changes().empty());
}

TEST_F(ControllersTest, LocateLED) {
  // The modules are written in the order IOMA, HEMA, IOMB, HEMB, so with HE modules present the
  // member number equals the locate index.
  WritePages(sgses_.Dir(), {{"ESCE_IOMA,PN-A,SN-A,500A,10.0.0.7,00:50:56:aa:bb:01,0213"},
                            {"ESCE_HEMA,PN,SN,500B,10.0.0.8,00:50:56:aa:bb:02,0100"},
                            {"ESCE_IOMB,PN-B,SN-B,500C,10.0.0.9,00:50:56:aa:bb:03,0213"},
                            {"ESCE_HEMB,PN,SN,500D,10.0.0.10,00:50:56:aa:bb:04,0100"}});
  // Types 9 and 11 leave the LED alone.
  auto [iomb, iombTag] = Member(2);
  http::ResponseWriter ignored = Serve("PUT", iomb, R"({"IndicatorLED":{"ID":2}})", iombTag);
  EXPECT_EQ(ignored.Status(), 200);
  EXPECT_EQ(ignored.Body(), "");
  EXPECT_TRUE(Changes().empty());

  global::DeviceType = global::DeviceComputeN;
  // The number after the comma in `change` is the result of LocateIndex. Member 2 (IOMB) gets 2 or
  // 1 depending on the setting alone, although the pages stay the same. ID 3 is accepted without
  // sending a command, and HEMB without HE modules has no index, so it fails with an empty error
  // text.
  struct {
    std::size_t member;
    bool hem;
    std::string body;
    int status;
    std::string change;  // "" = none
  } cases[] = {
      {2, true, R"({"IndicatorLED":{"ID":2}})", 200, "/dev/sg4 -I5,2 --set locate"},
      {1, true, R"({"IndicatorLED":{"ID":4},"Reboot":true})", 200, "/dev/sg4 -I5,1 --clear locate"},
      {3, true, R"({"IndicatorLED":{"ID":2}})", 200, "/dev/sg4 -I5,3 --set locate"},
      {2, false, R"({"IndicatorLED":{"ID":2}})", 200, "/dev/sg4 -I5,1 --set locate"},
      {0, false, R"({"IndicatorLED":{"ID":3}})", 200, ""},
      {3, false, R"({"IndicatorLED":{"ID":2}})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " on " + std::to_string(c.member));
    global::Ctx().settings.heModulesPresent = c.hem;
    auto [path, tag] = Member(c.member);
    // Drops the command of the previous case, so Changes returns just what this PUT sent.
    sgses_.ClearCalls();
    http::ResponseWriter w = Serve("PUT", path, c.body, tag);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    EXPECT_EQ(Changes(), c.change.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.change});
    if (c.status == 400) {
      EXPECT_EQ(Message(w), "Error setting IndicatorLED, error:");
    }
  }
  setenv("SGSES_INDEX_RC", "3", 1);
  auto [ioma, iomaTag] = Member(0);
  http::ResponseWriter failed = Serve("PUT", ioma, R"({"IndicatorLED":{"ID":2}})", iomaTag);
  unsetenv("SGSES_INDEX_RC");
  EXPECT_EQ(failed.Status(), 400);
  EXPECT_EQ(Message(failed), "Error setting IndicatorLED, error:exit status 3");
  // No job was opened by the LED body that also asked for a reboot.
  EXPECT_EQ(job::Devices().States().size(), 2u);

  // The storage blade's controllers take no changes at all.
  global::DeviceType = global::DeviceSaranthStorageBladeN;
  // Sent without a tag and still answered 405 rather than 428: on this device type the method is
  // refused before the precondition is looked at.
  http::ResponseWriter blade = Serve("PUT", ioma, R"({"Reboot":true})");
  EXPECT_EQ(blade.Status(), 405);
}

}  // namespace
}  // namespace veltrane::element::controller
