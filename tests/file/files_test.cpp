/*
 * Checks the file resource: which files are listed, how they are read, bundled, uploaded and
 * deleted. The FilesResource fixture points the process-wide paths into a temporary directory,
 * Init installs a table of files, and Ask runs one request through the handler as an admin user.
 * TLSUpload builds on it with generated certificate pairs. Init must come before the first Ask,
 * and because some files are looked up at start and others per request, the order of writing a
 * file and calling Init matters.
 */
#include "file/files.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "component/base/resource.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/paths.h"
#include "global/tlspair.h"
#include "job/job.h"
#include "libs/netx/httpx/route.h"
#include "libs/osx/hostfacts.h"
#include "support/jobs.h"
#include "support/tempdir.h"

namespace veltrane::file {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFile;

// The mode is set by chmod after writing, so the umask has no influence on it. The stream is a
// temporary and is already closed by then.
void Put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// The mask drops the file type bits and keeps the permissions. A file that cannot be examined
// gives 0, which no comparison with 0600 will accept.
mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct Part {
  std::string name, content;
};

// Builds a multipart body by hand. The boundary XyZ has to match the Content-Type that Ask sets,
// and the final one with two trailing dashes ends the form. The name of a part serves as field
// name and as file name.
std::string Form(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.name + "\"; filename=\"" + p.name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

// The names in a .tgz (tar -tzf).
std::vector<std::string> TarNames(const std::string& archive, const std::string& dir) {
  const std::string path = dir + "/bundle.tgz";
  // The temporary stream is closed at the end of this statement, so the archive is completely on
  // disk before tar opens it.
  std::ofstream(path, std::ios::binary) << archive;
  std::vector<std::string> names;
  FILE* p = ::popen(("tar -tzf '" + path + "'").c_str(), "r");
  // An empty list is enough as an error sign, since the caller compares it with the names it
  // expects.
  if (!p) return names;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    names.push_back(s);
  }
  ::pclose(p);
  return names;
}

// Extracts one member to standard output (-O), so nothing is unpacked into the test directory.
// Reading in blocks with fread keeps line ends and zero bytes as they are.
std::string TarMember(const std::string& archive, const std::string& dir, const std::string& name) {
  const std::string path = dir + "/member.tgz";
  std::ofstream(path, std::ios::binary) << archive;
  std::string out;
  FILE* p = ::popen(("tar -xzOf '" + path + "' '" + name + "'").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Saves the global device type and paths, replaces the paths for the test and puts the old values
// back afterwards, so tests in the same process do not see each other's files.
class FilesResource : public ::testing::Test {
 protected:
  void SetUp() override {
    savedType_ = global::DeviceType;
    savedCert_ = global::Ctx().paths.cert;
    savedKey_ = global::Ctx().paths.key;
    savedLdap_ = global::Ctx().paths.ldapCert;
    savedScratch_ = global::Ctx().paths.scratch;
    savedAudit_ = global::Ctx().paths.auditLog;
    savedSupport_ = global::Ctx().paths.support;
    // The paths changed from here on lie below the temporary directory, so uploads and deletes
    // cannot touch real files. The support path is saved but left alone; the LDAP upload test sets
    // it for itself.
    global::Ctx().paths.cert = dir_ / "exe/cert.pem";
    global::Ctx().paths.key = dir_ / "exe/key.pem";
    global::Ctx().paths.ldapCert = dir_ / "support/ldapcert.pem";
    global::Ctx().paths.auditLog = dir_ / "exe/audit.txt";
    global::Ctx().paths.scratch = dir_ / "scratch";
    fs::create_directories(global::Ctx().paths.scratch);
    fs::create_directories(dir_ / "exe");
    fs::create_directories(dir_ / "support");
    component::base::SetAdminCheck([](const std::string& u) { return u == "admin"; });
    // Stands in for the real restart: it counts the calls, so a test can check whether and when a
    // restart was requested.
    ServerRestart = [this] { ++restarts_; };
  }
  void TearDown() override {
    global::DeviceType = savedType_;
    global::Ctx().paths.cert = savedCert_;
    global::Ctx().paths.key = savedKey_;
    global::Ctx().paths.ldapCert = savedLdap_;
    global::Ctx().paths.scratch = savedScratch_;
    global::Ctx().paths.auditLog = savedAudit_;
    global::Ctx().paths.support = savedSupport_;
    component::base::SetAdminCheck(nullptr);
    GetTelemetry = nullptr;
    // An empty table and no upload targets undo the last Init, and the job registry is emptied so
    // that a running job cannot block the next test.
    DoInit(nullptr, {}, std::nullopt, "");
    job::Devices().Reset();
  }

  // Installs a table of files for a device type. The two upload targets are read from the current
  // paths, so a test that changes a path has to do so before this call.
  void Init(global::DeviceTypeN type, std::vector<Metadata> rows) {
    global::DeviceType = type;
    DoInit(nullptr, std::move(rows),
           std::map<std::string, std::string>{{"cert.pem", global::Ctx().paths.cert}, {"key.pem", global::Ctx().paths.key}},
           "Veltrane API");
  }

  // Performs one request as "admin", which is entered both in the admission data and in the call.
  // A non-empty body is labelled as a multipart form, so it should come from Form.
  http::ResponseWriter Ask(const std::string& method, const std::string& target, const std::string& body = {},
                           const std::map<std::string, std::string>& headers = {}) {
    auto r = http::Request::Make(method, target, body);
    r.host = "192.0.2.1:8080";
    netx::httpx::AdmissionOf(r).user = "admin";
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    if (!body.empty()) r.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    Handler(c);
    return w;
  }

  // Keeps the order of the members in the answer, which lets the tests check the order of the
  // table along with its contents.
  std::vector<std::string> IDs(const std::string& collection) {
    auto w = Ask("GET", collection);
    EXPECT_EQ(w.Status(), 200) << w.Body();
    std::vector<std::string> ids;
    const json doc = json::parse(w.Body());
    for (const auto& m : doc["Members"]) ids.push_back(m["ID"]);
    return ids;
  }

  static std::string Message(const http::ResponseWriter& w) {
    auto j = json::parse(w.Body(), nullptr, false);
    return j.is_object() && j.contains("Response") ? j["Response"].dump() : w.Body();
  }

  testing::TempDir dir_;
  // Atomic because the restart is requested later, while the test thread is polling this counter.
  std::atomic<int> restarts_{0};
  global::DeviceTypeN savedType_;
  std::string savedCert_, savedKey_, savedLdap_, savedScratch_, savedAudit_, savedSupport_;
};

// Ends in a slash, so a member path is made by appending "auditlog/" or the like.
constexpr const char* kMemory = "/Memory/Devices/M1/Files/";

TEST_F(FilesResource, MemoryApplianceListsWhatExistsInTableOrder) {
  // The key must exist before Init to be listed; the last part of this test shows the opposite
  // order.
  Put(global::Ctx().paths.key, "key");
  Init(global::DeviceMemoryN, TableFor(global::DeviceMemoryN, "Ubuntu 22.04", ""));
  // Dots in file names become underscores in IDs: key.pem is listed as key_pem.
  EXPECT_EQ(IDs(kMemory), (std::vector<std::string>{"auditlog", "key_pem"}));

  Put(global::Ctx().paths.ldapCert, "ldap");
  Put(global::Ctx().paths.cert, "cert");
  // Both certificates were written after Init and still show up, so their existence is looked up
  // per request, unlike that of the key. They take their places from the table and not from the
  // order of writing.
  EXPECT_EQ(IDs(kMemory), (std::vector<std::string>{"auditlog", "ldapcert_pem", "cert_pem", "key_pem"}));
  auto doc = json::parse(Ask("GET", kMemory).Body());
  EXPECT_EQ(doc["Members"][0], json::parse(R"({"Self":"http://192.0.2.1:8080/Memory/Devices/M1/Files/auditlog/",)"
                                           R"("ID":"auditlog","Description":"Audit Log"})"));
  // The two upload targets are announced as empty objects next to the members on this device type;
  // the Storage tree below has neither.
  EXPECT_EQ(doc["TLSCertAndKey"], json::object());
  EXPECT_EQ(doc["LDAPCert"], json::object());

  // A key that appears later is listed from the next start only.
  fs::remove(global::Ctx().paths.key);
  Init(global::DeviceMemoryN, TableFor(global::DeviceMemoryN, "", ""));
  Put(global::Ctx().paths.key, "key");
  EXPECT_EQ(IDs(kMemory), (std::vector<std::string>{"auditlog", "ldapcert_pem", "cert_pem"}));
}

TEST_F(FilesResource, ComputeVisibilityFollowsTreeAndProxy) {
  Init(global::DeviceComputeN, TableFor(global::DeviceComputeN, "Ubuntu 22.04.3 LTS", ""));
  EXPECT_EQ(IDs("/Compute/Devices/C1/Files/"),
            (std::vector<std::string>{"auditlog", "syslog", "authlog", "kernlog", "notices", "eula", "telemetry"}));
  // The same device and table, but with an IPAddress in the query: two more logs appear, and they
  // sit in front of telemetry instead of at the end.
  EXPECT_EQ(IDs("/Compute/Devices/C1/Files/?IPAddress=192.0.2.7"),
            (std::vector<std::string>{"auditlog", "syslog", "authlog", "kernlog", "notices", "eula", "datamgr_log",
                                      "sep_interface_log", "telemetry"}));
  auto storage = Ask("GET", "/Storage/Devices/S1/Files/");
  auto doc = json::parse(storage.Body());
  EXPECT_EQ(doc["Members"].size(), 1u);  // telemetry only
  EXPECT_FALSE(doc.contains("TLSCertAndKey"));
  EXPECT_FALSE(doc.contains("LDAPCert"));
  // Without the targets their names are unknown IDs.
  EXPECT_EQ(Ask("POST", "/Storage/Devices/S1/Files/TLSCertAndKey/", Form({{"cert.pem", "x"}})).Status(), 404);

  // The host's OS facts are global as well, so they are kept here and put back at the end of the
  // test.
  const osx::OSFacts saved = global::Ctx().host.GetOSFacts();
  global::Ctx().host.SetOSFacts({.OSName = "Linux", .OSVersion = "Red Hat Enterprise Linux 9"});
  // On this system the list has secure and messages in place of syslog, authlog and kernlog.
  Init(global::DeviceComputeN, TableFor(global::DeviceComputeN, "Red Hat Enterprise Linux 9", ""));
  EXPECT_EQ(IDs("/Compute/Devices/C1/Files/"),
            (std::vector<std::string>{"auditlog", "secure", "messages", "notices", "eula", "telemetry"}));
  global::Ctx().host.SetOSFacts(saved);
}

TEST_F(FilesResource, RefusalsAnswerTheirStatusAndMessage) {
  Put(global::Ctx().paths.key, "secret key");
  Init(global::DeviceMemoryN, TableFor(global::DeviceMemoryN, "", ""));
  // IDs are case-sensitive: "Auditlog" and "tlscertandkey" are unknown and give 404, while
  // "TLSCertAndKey" is known and a GET of it gives 405. The key file exists and is listed, but
  // reading it is forbidden.
  struct Case {
    std::string method, path;
    int status;
    std::string message;  // part of the body
  } cases[] = {
      {"GET", "key_pem/", 403, "Retrieving File is forbidden, file:key_pem"},
      {"GET", "Auditlog/", 404, "Files is nil or Files has no instances."},
      {"GET", "tlscertandkey/", 404, "Files is nil or Files has no instances."},
      {"GET", "TLSCertAndKey/", 405, ""},
      {"PUT", "", 405, ""},
      {"POST", "", 405, ""},
      {"POST", "auditlog/", 405, ""},
      {"DELETE", "LDAPCert/", 405, ""},
  };
  for (const Case& c : cases) {
    auto w = Ask(c.method, std::string(kMemory) + c.path);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.path;
    EXPECT_NE(w.Body().find(c.message), std::string::npos) << c.path << ": " << w.Body();
    // Whatever the status, the contents of the key must not appear in an answer.
    EXPECT_EQ(w.Body().find("secret key"), std::string::npos);
  }
  EXPECT_EQ(Ask("GET", "/Memory/Devices/M1/Files").Status(), 301);
  auto head = Ask("HEAD", std::string(kMemory) + "auditlog/");
  EXPECT_EQ(head.Status(), 200);
  EXPECT_EQ(head.Header().Get("Content-Type"), "text/plain");
  // HEAD returns no contents, so it succeeds even for the key, whose GET is answered with 403.
  EXPECT_EQ(Ask("HEAD", std::string(kMemory) + "key_pem/").Status(), 200);
}

TEST_F(FilesResource, MemberReadsStreamTheFileAndTagOnlyTheCertificate) {
  Put(global::Ctx().paths.ldapCert, "LDAP ROOT");
  const std::string notices = dir_ / "support/notices.txt";
  Put(notices, "notice text");
  // A table made by hand, so that a row can point to a file that does not exist: gone.txt is never
  // written, and the GET of eula ends in 404.
  Init(global::DeviceMemoryN, {Row("auditlog", {global::Ctx().paths.auditLog}), Row("ldapcert.pem", {global::Ctx().paths.ldapCert}),
                               Row("notices", {notices}), Row("eula", {dir_ / "gone.txt"})});
  auto w = Ask("GET", std::string(kMemory) + "notices/");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain");
  // The response names the file to send instead of carrying its text in the body. The length is
  // that of "notice text", 11 bytes.
  EXPECT_EQ(w.FilePath(), notices);
  EXPECT_EQ(w.FileLength(), 11u);
  // Without a tag here, a client cannot make a conditional request for an ordinary file; the LDAP
  // certificate has one and answers 304 when it matches.
  EXPECT_TRUE(w.Header().Get("Etag").empty());

  auto cert = Ask("GET", std::string(kMemory) + "ldapcert_pem/");
  EXPECT_EQ(cert.Status(), 200);
  const std::string tag(cert.Header().Get("Etag"));
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(Ask("GET", std::string(kMemory) + "ldapcert_pem/", {}, {{"If-None-Match", tag}}).Status(), 304);

  auto gone = Ask("GET", std::string(kMemory) + "eula/");
  EXPECT_EQ(gone.Status(), 404);
  EXPECT_NE(gone.Body().find("File does not exist"), std::string::npos);
}

TEST_F(FilesResource, BundleHoldsTelemetryLogsAndRotationsAndCleansUp) {
  const std::string syslog = dir_ / "log/syslog";
  // Three neighbouring files: the listed log, its rotation, which is picked up by its name, and an
  // unrelated file that must stay out of the bundle.
  Put(syslog, "now");
  Put(syslog + ".1", "before");
  Put(dir_ / "log/other", "not listed");
  // What another subsystem left for device abc, and a link planted beside it.
  const std::string encl = global::Ctx().paths.scratch + "/tirn_allLog_abc_enclosure_1";
  Put(encl + "/enc.log", "enclosure");
  Put(encl + "/README", "no dot: not a log");
  // The link ends in .log and would match by name. It must neither bring its target into the
  // bundle nor cause the target to be deleted during the clean-up.
  fs::create_symlink(dir_ / "log/other", encl + "/link.log");
  Put(global::Ctx().paths.scratch + "/tirn_allLog_xyz_enclosure_1/enc.log", "other device");
  Init(global::DeviceComputeN, {Row("telemetry", {syslog})});
  // Supplies the telemetry text together with the device ID abc. The ID decides which log
  // directories in scratch belong to the request and also appears in the name of the download.
  GetTelemetry = [](http::Request&) { return std::pair<std::string, std::optional<std::string>>{R"({"a":1})", "abc"}; };

  auto w = Ask("GET", "/Compute/Devices/abc/Files/telemetry/", {},
               {{"Referer", "https://h/Compute/Devices/abc/Files/\"x"}});
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/x-gzip");
  const std::string disp(w.Header().Get("Content-Disposition"));
  // Just the beginning and the end of the name are compared, because the part between them is not
  // known to the test.
  EXPECT_TRUE(disp.starts_with("attachment; filename=telemetry_compute_abc_2")) << disp;
  EXPECT_TRUE(disp.ends_with("_UTC.tgz")) << disp;
  auto names = TarNames(w.Body(), dir_.path().string());
  // The order inside the archive is not part of the check, so both lists are compared in sorted
  // order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"enc.log", "syslog", "syslog.1", "telemetry.json"}));
  auto tel = json::parse(TarMember(w.Body(), dir_.path().string(), "telemetry.json"));
  // Self is made from the Referer with Files replaced by Telemetry. The quote in it must be
  // escaped when the JSON is written, or parsing would fail above. The expected text ends in a
  // blank.
  EXPECT_EQ(tel["Self"], "https://h/Compute/Devices/abc/Telemetry/\"x ");
  EXPECT_EQ(tel["Members"], json::parse(R"({"a":1})"));
  // The device's log directories are gone whole (a link in them without
  // its target), the request's directory too; another device's stay.
  EXPECT_TRUE(fs::exists(global::Ctx().paths.scratch + "/tirn_allLog_xyz_enclosure_1/enc.log"));
  EXPECT_TRUE(fs::exists(dir_ / "log/other"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(global::Ctx().paths.scratch)) left.push_back(e.path().filename());
  // What remains in scratch is the other device's directory alone; abc's logs and the working
  // files of the request are gone.
  EXPECT_EQ(left, (std::vector<std::string>{"tirn_allLog_xyz_enclosure_1"}));

  // Two downloads in one second both succeed; without a device ID the name
  // has none and no other subsystem's logs are taken.
  GetTelemetry = [](http::Request&) { return std::pair<std::string, std::optional<std::string>>{"{}", std::nullopt}; };
  auto a = Ask("GET", "/Compute/Devices/abc/Files/telemetry/");
  // Sent directly after the first, so the two downloads may well share a time stamp; their working
  // files must not collide.
  auto b = Ask("GET", "/Compute/Devices/abc/Files/telemetry/");
  EXPECT_EQ(a.Status(), 200);
  EXPECT_EQ(b.Status(), 200);
  EXPECT_TRUE(std::string(a.Header().Get("Content-Disposition")).starts_with("attachment; filename=telemetry_compute_2"));
}

// Adds two independent pairs, so that a certificate can be combined with a key that does not
// belong to it, and starts with an old pair already in place.
class TLSUpload : public FilesResource {
 protected:
  void SetUp() override {
    FilesResource::SetUp();
    // A true result from GenerateTLSPair means failure, hence ASSERT_FALSE. The base SetUp has to
    // run first, as it sets the paths that are written below.
    ASSERT_FALSE(global::GenerateTLSPair(cert_, key_));
    ASSERT_FALSE(global::GenerateTLSPair(otherCert_, otherKey_));
    Put(global::Ctx().paths.cert, "old cert", 0644);
    // The old files are readable by others on purpose: the 0600 found after an upload then has to
    // come from the upload and not from the previous mode.
    Put(global::Ctx().paths.key, "old key", 0644);
    Init(global::DeviceMemoryN, TableFor(global::DeviceMemoryN, "", ""));
  }
  std::string cert_, key_, otherCert_, otherKey_;
};

TEST_F(TLSUpload, MatchingPairIsStoredPrivatelyAndRestartsLater) {
  auto w = Ask("POST", std::string(kMemory) + "TLSCertAndKey/", Form({{"cert.pem", cert_}, {"key.pem", key_}}));
  EXPECT_EQ(w.Status(), 201) << w.Body();
  EXPECT_EQ(ReadFile(global::Ctx().paths.cert), cert_);
  EXPECT_EQ(ReadFile(global::Ctx().paths.key), key_);
  EXPECT_EQ(Mode(global::Ctx().paths.key), 0600);
  EXPECT_EQ(Mode(global::Ctx().paths.cert), 0600);
  EXPECT_EQ(restarts_, 0);  // not at once
  // Polls every 50 ms, at most 200 times, so a restart gets about ten seconds, but the loop ends
  // as soon as it is counted.
  for (int i = 0; i < 200 && restarts_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(restarts_, 1);
  // The uploaded parts must not be left behind in scratch, since one of them is a private key.
  EXPECT_TRUE(fs::is_empty(global::Ctx().paths.scratch));
}

TEST_F(TLSUpload, IncompleteOrMismatchedPairChangesNothing) {
  // Three ways to fail: the key is missing, both parts are valid but do not belong together, and
  // neither part is PEM at all.
  struct Case {
    std::vector<Part> parts;
    std::string message;
  } cases[] = {
      {{{"cert.pem", "only the cert"}}, "Error POSTing file"},
      {{{"cert.pem", cert_}, {"key.pem", otherKey_}}, "Error POSTing file"},
      {{{"cert.pem", "not pem"}, {"key.pem", "nor this"}}, "Error POSTing file"},
  };
  for (const Case& c : cases) {
    auto w = Ask("POST", std::string(kMemory) + "TLSCertAndKey/", Form(c.parts));
    EXPECT_EQ(w.Status(), 400) << w.Body();
    EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
    // Both files are compared, because replacing just one of them would leave a pair that does not
    // match.
    EXPECT_EQ(ReadFile(global::Ctx().paths.cert), "old cert");
    EXPECT_EQ(ReadFile(global::Ctx().paths.key), "old key");
  }
  EXPECT_EQ(restarts_, 0);
}

// Counterpart to the upload of a pair: a key sent to its own member is stored as it is, with mode
// 0600, and the restart counter stays at 0.
TEST_F(TLSUpload, SingleKeyUploadIsPrivateAndDoesNotRestart) {
  auto w = Ask("POST", std::string(kMemory) + "key_pem/", Form({{"key.pem", key_}}));
  EXPECT_EQ(w.Status(), 201) << w.Body();
  EXPECT_EQ(ReadFile(global::Ctx().paths.key), key_);
  EXPECT_EQ(Mode(global::Ctx().paths.key), 0600);
  EXPECT_EQ(restarts_, 0);
}

TEST_F(FilesResource, LdapCertUploadWaitsForBlockingJobAndDeleteNeedsTag) {
  global::Ctx().paths.support = dir_ / "support";
  auto reset = std::make_shared<job::State>();
  reset->ID = "FactoryReset";
  reset->FilePath = "FactoryReset";
  reset->BlocksJobs = {"Reboot", "FactoryReset"};
  testing::InitDeviceJobs({}, {reset});
  Init(global::DeviceMemoryN, TableFor(global::DeviceMemoryN, "", ""));
  // Starts the reset job and leaves it running in the registry, so that the following upload meets
  // an operation in progress.
  ASSERT_FALSE(job::Devices().Start(*reset, std::nullopt, [] { return 202; }).blocked);
  auto blocked = Ask("POST", std::string(kMemory) + "LDAPCert/", Form({{"ldapcert.pem", "ROOT"}}));
  EXPECT_EQ(blocked.Status(), 409);
  EXPECT_NE(blocked.Body().find("LDAPCertURI Upload blocked by another operation in progress.."), std::string::npos);
  // A blocked upload must not have written anything, not even a partial file.
  EXPECT_FALSE(fs::exists(global::Ctx().paths.ldapCert));
  // Clears the running job; the same upload then succeeds with 201.
  job::Devices().Reset();

  EXPECT_EQ(Ask("POST", std::string(kMemory) + "LDAPCert/", Form({{"ldapcert.pem", "ROOT"}})).Status(), 201);
  EXPECT_EQ(ReadFile(global::Ctx().paths.ldapCert), "ROOT");
  const std::string member = std::string(kMemory) + "ldapcert_pem/";
  // Deleting needs the current tag: without one the answer is 428, with a wrong one 412, and the
  // file survives both.
  EXPECT_EQ(Ask("DELETE", member).Status(), 428);
  EXPECT_EQ(Ask("DELETE", member, {}, {{"If-Match", "\"stale\""}}).Status(), 412);
  const std::string tag(Ask("GET", member).Header().Get("Etag"));
  EXPECT_EQ(Ask("DELETE", member, {}, {{"If-Match", tag}}).Status(), 204);
  EXPECT_FALSE(fs::exists(global::Ctx().paths.ldapCert));
  // The tag was right a moment ago, but the file is gone, so the missing member is reported with
  // 404 and not as a tag mismatch.
  EXPECT_EQ(Ask("DELETE", member, {}, {{"If-Match", tag}}).Status(), 404);
}

}  // namespace
}  // namespace veltrane::file
