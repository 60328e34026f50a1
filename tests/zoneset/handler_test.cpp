/*
 * Drives the ZoneSets handler end to end, for an enclosure reached through local SES tools and for
 * one reached over HTTPS. Serve() builds a collection for one request, runs the handler and
 * returns the recorded answer; what the handler did outside is then read from the fake tools' call
 * list or from the fake peer's request list. The proxied tests share one certificate but start a
 * new peer each time. Wait times, netmasks, the upload path and the search connection are
 * process-wide, so tests set them before serving.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "global/context.h"
#include "global/deployment.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "global/settings.h"
#include "libs/es/es.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "platform/httpclient/httpclient.h"
#include "zoneset/zoneset.h"
#include "support/faketools.h"
#include "support/peer.h"
#include "support/tempdir.h"

namespace veltrane::zoneset {
namespace handler_test {
namespace {

using Json = nlohmann::json;

// The host has no port; links in the answers come out with ":80" added.
http::Request request(const std::string& method, const std::string& target, std::string body = {}) {
  auto r = http::Request::Make(method, target, std::move(body));
  r.host = "192.0.2.1";
  return r;
}

// Serves one request on a collection built for it; an SES enclosure at
// /dev/sg7 unless `proxied`.
struct Served {
  http::ResponseWriter w;
  // Parses without exceptions, so a body that is empty or plain text gives "" and the test fails
  // on a comparison, not on a throw.
  std::string Message() const {
    Json j = Json::parse(w.Body(), nullptr, false);
    return j.is_object() && j.contains("Response") ? j["Response"].value("Message", "") : "";
  }
};

// The defaults describe an SES enclosure of type 1 with set 2 in force. Tests that need a change
// to set 2 to be looked up rely on that "2".
Served Serve(http::Request r, std::string_view model = "H4102", TypeN type = 1, const std::string& active = "2",
             std::vector<std::string> lines = {}) {
  auto zs = New(r, false, active, "E1", model, NewType(type), "", lines);
  zs->enclosureHandle = "/dev/sg7";
  // A request whose query names an IPAddress counts as proxied and goes to that address instead of
  // the local device handle.
  zs->sesEnclosure = !component::base::FactsOf(r).proxied;
  Served s;
  // The call writes into s.w, so s has to exist before it and outlive it.
  component::base::Call c(s.w, r, "admin");
  zs->Handler(c);
  return s;
}

// Fetches the tag a later PUT must send back in If-Match. Both spellings of the header name are
// tried, so the helper does not depend on which one the handler writes.
std::string EtagOf(const std::string& target) {
  auto s = Serve(request("GET", target));
  return s.w.Header().Get("Etag").empty() ? std::string(s.w.Header().Get("ETag")) : std::string(s.w.Header().Get("Etag"));
}

constexpr std::string_view kBase = "/Storage/Devices/E1/ZoneSets/";

TEST(ZoneSetHandler, ReadsAndRefusals) {
  // Zero for all three waits keeps the handler from pausing during the test.
  SetWaits({std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  const std::string base(kBase);
  {
    auto s = Serve(request("GET", base + "2/Zones/1/"));
    EXPECT_EQ(s.w.Status(), 200);
    Json z = Json::parse(s.w.Body());
    EXPECT_EQ(z["ID"], "1");
    EXPECT_EQ(z["Connectors"], Json::parse(R"(["1","2","7","8"])"));
    // Exactly four keys, so a field added to the zone document shows up here.
    EXPECT_EQ(z.size(), 4u);
  }
  // Rows cover the lookup of set and zone, then the method. The last PUT sends no If-Match and is
  // refused with 428 before its body matters.
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  } cases[] = {
      {"GET", base + "2/Zones/9/", "", 400, "Zone ID 9 does not match with any of the Zones."},
      {"GET", base + "2/Zones/", "", 400, "Missing ZoneID parameter in the request URI."},
      {"GET", base + "7/Zones/1/", "", 400,
       "Zoneset ID 7 does not match with any of the Zonesets. Failed to perform group power operation."},
      {"GET", base + "2/Bogus/", "", 404, "Resource not found."},
      {"DELETE", base + "2/", "", 405, "Method not allowed. Allowed methods: GET,PUT,HEAD,OPTIONS"},
      {"PUT", base + "2/", R"({"Active":true})", 428, ""},
  };
  for (const auto& c : cases) {
    auto s = Serve(request(c.method, c.target, c.body));
    EXPECT_EQ(s.w.Status(), c.status) << c.method << " " << c.target;
    if (!c.message.empty()) {
      EXPECT_EQ(s.Message(), c.message) << c.target << " " << s.w.Body();
    }
  }
  // A type-0 collection takes no uploads.
  auto post = Serve(request("POST", base, "x"), "H4102", 0);
  EXPECT_EQ(post.w.Status(), 405);
  EXPECT_EQ(post.w.Header().Get("Allow"), "GET,HEAD,OPTIONS");

  // Without the final slash the answer is a redirect, not the collection.
  auto noSlash = Serve(request("GET", "/Storage/Devices/E1/ZoneSets"));
  EXPECT_EQ(noSlash.w.Status(), 301);
  auto head = Serve(request("HEAD", base + "2/"));
  EXPECT_EQ(head.w.Status(), 200);
  EXPECT_EQ(head.w.Body(), "");
  auto r = request("OPTIONS", base + "2/Zones/1/");
  r.header.Set("Documentation", "Schema");
  auto info = Serve(std::move(r));
  // A single zone can be changed by PUT but not deleted or posted to, and its documentation says
  // so in Allow.
  EXPECT_EQ(info.w.Header().Get("Allow"), "GET,PUT,HEAD,OPTIONS");
  EXPECT_NE(info.w.Body().find("/ZoneSets/{ID}/Zones/{ZoneID}"), std::string::npos);
}

// Changes to a local enclosure. The rows send a valid tag, so the 400 answers come from the body,
// the zone or the drives and not from the If-Match check.
TEST(ZoneSetHandler, ChangesOfAnSesEnclosure) {
  SetWaits({std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  const std::string base(kBase);
  const std::string tag2 = EtagOf(base + "2/");
  ASSERT_FALSE(tag2.empty());
  // An Active of false is refused like a missing one: a set is left by activating another. For
  // power, the state must be an object holding an ID, and 3 is no accepted value. Zone 8 with 4.9
  // reports the unknown zone, not the number. Zone 3 holds media 69 to 102, that is 102 - 69 + 1 =
  // 34 drives, and all of them are listed as failed.
  struct Case {
    std::string target, body;
    int status;
    std::string message;
  } cases[] = {
      {base + "2/", R"({"Active":false})", 400, "The 'Active' attribute is invalid or nil."},
      {base + "2/", R"({"Name":"x"})", 400, "The 'Active' attribute is invalid or nil."},
      {base + "2/", R"({"Active":true})", 400, "Error modifying Active state"},
      {base + "2/Zones/1/", R"({"PowerState":{"Name":"On"}})", 400,
       R"(Missing PowerState parameter/key in the input for Zoneset Power State:{"PowerState":{"Name":"On"}})"},
      {base + "2/Zones/1/", R"({"PowerState":7})", 400,
       R"(Missing PowerState parameter/key in the input for Zoneset Power State:{"PowerState":7})"},
      {base + "2/Zones/1/", R"({"PowerState":{"ID":3}})", 400,
       "Invalid or unsupported power state value 3. Cannot perform group power state operation."},
      {base + "2/Zones/8/", R"({"PowerState":{"ID":4.9}})", 400,
       "Zone ID 8 does not match with any of the Zones. Failed to perform group power operation."},
      // No drive of an SES enclosure can be switched: a failure, not a success.
      {base + "2/Zones/3/", R"({"PowerState":{"ID":2}})", 400,
       "Successfully changed power state of 0 out of 34 media in the zone. Falied to change the power state of "
       "media wih device ID(s) - 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, "
       "90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102"},
  };
  for (const auto& c : cases) {
    auto r = request("PUT", c.target, c.body);
    // The tag of set 2 also serves for the zones below it; zones have no tag of their own here.
    r.header.Set("If-Match", tag2);
    auto s = Serve(std::move(r));
    EXPECT_EQ(s.w.Status(), c.status) << c.target << " " << c.body;
    EXPECT_EQ(s.Message(), c.message) << c.body;
  }
  // Zone power on a set not in force, and on set 0.
  const std::string tag1 = EtagOf(base + "1/");
  // Set 1 exists but Serve's default has set 2 in force, so power is refused even though the tag
  // is right.
  auto r = request("PUT", base + "1/Zones/1/", R"({"PowerState":{"ID":2}})");
  r.header.Set("If-Match", tag1);
  EXPECT_EQ(Serve(std::move(r)).Message(),
            "Zoneset ID 1 is not enabled. Cannot perform group power state operation on this zoneset.");
  // EtagOf builds its collection with set 2 in force. Here set 0 must be the active one, so both
  // the GET that yields the tag and the PUT that uses it are run on collections built with "0".
  auto r0 = request("PUT", base + "0/Zones/1/", R"({"PowerState":{"ID":2}})");
  auto z0 = request("GET", base + "0/");
  auto zs0 = New(z0, false, "0", "E1", "", NewType(1), "", {});
  Served g;
  component::base::Call onGet(g.w, z0, "admin");
  zs0->Handler(onGet);
  r0.header.Set("If-Match", std::string(g.w.Header().Get("Etag")));
  auto put0 = New(r0, false, "0", "E1", "", NewType(1), "", {});
  Served p0;
  component::base::Call onPut(p0.w, r0, "admin");
  put0->Handler(onPut);
  // Set 0 is in force here, yet it still has no zones to switch, so it gets its own message.
  EXPECT_EQ(p0.Message(), "Cannot perform group power state operation when zoning is disabled.");
}

// Builds a multipart body with one file part. The boundary "XyZ" has to match the Content-Type
// that Upload() sets, and the CRLF before the closing boundary is not part of the content, as the
// file check below shows.
std::string Form(const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"ZoneSetsFile\"; filename=\"z.fwdl\"\r\n\r\n" + content +
         "\r\n--XyZ--\r\n";
}

http::Request Upload(const std::string& target) {
  auto r = request("POST", target, Form("zoning image bytes"));
  r.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  return r;
}

// Follows an upload from form to stored file to tool commands, for both command sequences, for
// failures at either step, for a model without a sequence and for two uploads at once.
TEST(ZoneSetHandler, UploadToAnSesEnclosure) {
  SetWaits({std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  DoInit(logx::ExecSource{});
  testing::TempDir dir;
  global::Ctx().paths.sesZoneSetUpload = dir.path().string();
  // The stored name is fixed; the "z.fwdl" sent in the form is not used.
  const std::string file = dir / "ZoneSet_Configuration.fwdl";
  testing::FakeTools tools;
  // Ends with 99 when the arguments hold -m15 and with 0 otherwise, so the same fake tells apart
  // the sequence that accepts 99 from the one that does not.
  tools.Add("sg_ses_microcode", "case \"$*\" in *-m15*) exit 99;; esac");
  const std::string base(kBase);

  auto s = Serve(Upload(base + "2/"), "H4102");
  EXPECT_EQ(s.w.Status(), 201) << s.w.Body();
  EXPECT_EQ(s.w.Header().Get("Location"), "http://192.0.2.1:80" + base);
  // The -m14 command hands over the file and -m15 follows only after it succeeded. The 99 from the
  // second one counts as success for this model, hence 201.
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{"sg_ses_microcode /dev/sg7 -m14 -b 4096 -N -I " + file,
                                                     "sg_ses_microcode /dev/sg7 -m15"}));
  EXPECT_EQ(testing::ReadFile(file), "zoning image bytes");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The other sequence takes no 99; a failed download stops there.
  tools.ClearCalls();
  auto u = Serve(Upload(base), "U2060");
  EXPECT_EQ(u.w.Status(), 400);
  // A "U" model gets other arguments and treats the 99 of its second command as a failure: both
  // commands run, yet the answer is 400.
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{"sg_ses_microcode /dev/sg7 -m14 -I " + file + " -b 8k -N",
                                                     "sg_ses_microcode /dev/sg7 -m15 -N"}));
  // Now every call ends with 3, so the first command fails and the second must not be sent.
  tools.Add("sg_ses_microcode", "", 3);
  tools.ClearCalls();
  auto f = Serve(Upload(base), "H4102");
  EXPECT_EQ(f.w.Status(), 400);
  EXPECT_EQ(f.Message(),
            "Error uploading Zone Set Configuration File: exit status 3 : In-Band SES invalid Device Handle or Zone "
            "Set image");
  EXPECT_EQ(tools.Calls().size(), 1u);

  // A model that no sequence loads: not supported, nothing taken or run.
  tools.ClearCalls();
  // Removes the file left by the earlier uploads; otherwise the check below could not show that a
  // refused upload stores nothing.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  auto none = Serve(Upload(base), "X4102");
  EXPECT_EQ(none.w.Status(), 501);
  EXPECT_EQ(none.Message(),
            "Zone Set Configuration upload is not supported on enclosure model X4102: only models whose name holds "
            "\"H\" or \"U\" load a zoning file");
  EXPECT_TRUE(tools.Calls().empty());
  EXPECT_NE(::access(file.c_str(), F_OK), 0);

  // A missing part is answered by the file store alone.
  auto missing = request("POST", base, "--XyZ--\r\n");
  missing.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(Serve(std::move(missing)).w.Status(), 400);

  // One upload at a time: a second one while the first downloads (held
  // until then, a minute at most) is refused.
  const std::string release = dir / "release";
  tools.Add("sg_ses_microcode",
            "i=0; while [ ! -e '" + release + "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done");
  tools.ClearCalls();
  auto first = std::async(std::launch::async, [&] { return Serve(Upload(base), "H4102").w.Status(); });
  // Waits until the first upload has reached its tool command, which proves it is in progress. The
  // limit is 6000 x 10 ms, one minute, the same as the script's own limit of 600 x 0.1 s.
  for (int i = 0; i < 6000 && tools.Calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Serve(Upload(base), "H4102").w.Status(), 409);
  // Creating the file ends the script's loop. It stays in place, so the -m15 command that follows
  // passes at once and the first upload finishes with 201.
  std::ofstream(release).put('\n');
  EXPECT_EQ(first.get(), 201);
}

// A proxied enclosure over HTTPS, known as a device by a configured netmask.
class ZoneSetProxied : public ::testing::Test {
 protected:
  // Makes one self-signed certificate for the whole suite, since it does not change between tests.
  // The peer reads the key and certificate from this directory, so it must outlive them all.
  static void SetUpTestSuite() {
    certDir_ = new testing::TempDir();
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
                      "/CN=127.0.0.1 -keyout '" + (*certDir_ / "key.pem") + "' -out '" + (*certDir_ / "cert.pem") +
                      "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { delete certDir_; }
  // Each test gets its own peer and starts with a netmask that covers it, so the service regards
  // the peer as a known device.
  void SetUp() override {
    httpclient::SetPinDirectory("");
    SetWaits({std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    // Must be set before the settings are loaded, because that is when it is read. It is unset
    // right after, so it does not leak into child processes or later tests.
    setenv("VELTRANE_DEFAULT_DEVICE_CREDENTIAL", "ZGVmOmRlZnB3", 1);  // def:defpw
    ASSERT_FALSE(global::LoadDeploymentSettings(dir_.path()));
    unsetenv("VELTRANE_DEFAULT_DEVICE_CREDENTIAL");
    peer_ = testing::StartOnServicePort(
        {testing::PeerScript("fake_redfish_zoning.py"), "--cert", *certDir_ / "cert.pem", "--key", *certDir_ / "key.pem"},
        address_);
    // The URLs below carry no port, so the peer has to listen on the HTTPS default.
    ASSERT_EQ(peer_->port(), 443);
    auto mask = std::make_shared<global::NetMaskInfo>();
    // Covers the loopback address the peer runs on. Tests clear this list to make the same peer an
    // unknown address.
    mask->Netmask = "127.0.0.0/8";
    mask->Enabled = true;
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().settings.netmasks = {mask};
  }
  // The settings are shared by the whole process; a netmask left behind would make loopback
  // addresses known in other tests.
  void TearDown() override {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().settings.netmasks.clear();
  }
  // Tells the peer how to answer the requests that follow, through its own control path. Control
  // calls do not show up in Requests(): one PUT after a Script() gives a count of one.
  void Script(const std::string& json) {
    httpclient::Request req{.method = "POST", .url = "https://" + address_ + "/_fake/script", .body = json};
    ASSERT_FALSE(httpclient::Do(req, {}).err);
  }
  Json Requests() {
    httpclient::Result res = httpclient::Do({.url = "https://" + address_ + "/_fake/requests"}, {});
    return Json::parse(res.body);
  }
  // The IPAddress query is what makes a request proxied; the slash after the address is part of
  // the query, not of the path.
  std::string Target(const std::string& path) { return std::string(kBase) + path + "?IPAddress=" + address_ + "/"; }

  static testing::TempDir* certDir_;
  testing::TempDir dir_;
  std::unique_ptr<testing::PeerProcess> peer_;
  std::string address_;
};
testing::TempDir* ZoneSetProxied::certDir_ = nullptr;

TEST_F(ZoneSetProxied, PutActiveWithTheDefaultCredential) {
  Script(R"({"errors": 0})");
  // Set 2 is in force and set 3 is asked for. No If-Match is sent: the proxied change succeeds
  // without one, where a local enclosure answers 428.
  auto s = Serve(request("PUT", Target("3/"), R"({"Active":true})"), "H4102", 0, "2");
  EXPECT_EQ(s.w.Status(), 200) << s.w.Body();
  Json reqs = Requests();
  // One request means the default credential was sent at the first attempt, with no try without
  // it.
  ASSERT_EQ(reqs.size(), 1u) << reqs.dump();
  for (const auto& q : reqs) {
    EXPECT_EQ(q["path"], "/redfish/v1/Systems/Self/Storage/E1/Actions/Storage.Zoning");
    EXPECT_EQ(Json::parse(q["body"].get<std::string>()), Json::parse(R"({"ZoningConfig":"3"})"));
    EXPECT_EQ(q["authorization"], "Basic ZGVmOmRlZnB3");
    EXPECT_EQ(q["contentType"], "application/json");
  }
  // A refusal of the default credential (not tried again), a reply that is
  // no JSON, and a stopped enclosure: failures.
  for (const char* script : {R"({"errors": 1})", R"({"reply": "not json"})"}) {
    Script(script);
    auto f = Serve(request("PUT", Target("3/"), R"({"Active":true})"), "H4102", 0, "2");
    EXPECT_EQ(f.w.Status(), 400) << script;
    EXPECT_EQ(f.Message(), "Error modifying Active state");
  }
  // With the peer gone the connection itself fails, and the caller sees the same message as for a
  // refusal.
  peer_->Stop();
  auto f = Serve(request("PUT", Target("3/"), R"({"Active":true})"), "H4102", 0, "2");
  EXPECT_EQ(f.Message(), "Error modifying Active state");
}

TEST_F(ZoneSetProxied, CredentialOnlyForKnownDevices) {
  {
    // The braces release the lock before Serve runs, since the handler has to consult the netmasks
    // while deciding whether the address is known.
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().settings.netmasks.clear();
  }
  auto s = Serve(request("PUT", Target("3/"), R"({"Active":true})"), "H4102", 0, "2");
  EXPECT_EQ(s.w.Status(), 400);
  EXPECT_EQ(Requests().size(), 0u) << "nothing goes to an address the service does not know";
}

// The stored credential is tried first and the default one after its refusal. The scripted single
// error hits the first request, so the second succeeds and the answer is 200.
TEST_F(ZoneSetProxied, StoredCredentialFirst) {
  {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().settings.netmasks.clear();  // known through the asset index alone
  }
  // Asset documents are keyed by an ID made from the address, so the seed must use the same
  // function as the lookup.
  const std::string docID = netx::httpx::MakeID(address_);
  // The stream is a temporary that closes at the end of this statement, so the seed is complete on
  // disk before the search peer starts and reads it.
  std::ofstream(dir_ / "seed.json") << R"({"indices": {"tirn-assets": {")" + docID +
                                           R"(": {"Accounts": [{"UserID": "stored", "BasicAuthentication":
                                           {"UserPassword": "storedpw"}}]}}},
                                           "aliases": {"tirn-assets-alias": "tirn-assets"}})";
  testing::PeerProcess search({testing::PeerScript("fake_search_engine.py"), "--data", dir_ / "seed.json"});
  ASSERT_NE(search.port(), 0);
  std::shared_ptr<const es::ElasticSearch> conn;
  ASSERT_FALSE(es::New({search.url()}, "esuser", "espass", conn));
  global::Elastic = conn;
  Script(R"({"errors": 1})");
  auto s = Serve(request("PUT", Target("3/"), R"({"Active":true})"), "H4102", 0, "2");
  // Reset straight after the request and before the checks, so an ASSERT that returns early cannot
  // leave the connection set for other tests.
  global::Elastic.reset();
  EXPECT_EQ(s.w.Status(), 200);
  Json reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["authorization"], httpclient::BasicAuth("stored", "storedpw"));
  EXPECT_EQ(reqs[1]["authorization"], "Basic ZGVmOmRlZnB3");
}

TEST_F(ZoneSetProxied, ZonePowerAndFileUpload) {
  Script(R"({"failDrives": ["2"]})");
  // Slots count from 0 and media from 1, so "0-2" gives zone 1 the media 1, 2 and 3. With drive 2
  // scripted to fail, 2 out of 3 are switched.
  std::vector<std::string> lines = {"Host 0 : 0-2", "Host 1 : 3-5"};
  auto s = Serve(request("PUT", Target("4/Zones/1/"), R"({"PowerState":{"ID":2}})"), "H4102", 0, "4", lines);
  // A partly successful change still answers 200, unlike one where no drive was switched, which is
  // a 400.
  EXPECT_EQ(s.w.Status(), 200);
  EXPECT_EQ(s.w.Body(),
            "Successfully changed power state of 2 out of 3 media in the zone. Falied to change the power state of "
            "media wih device ID(s) - 2");
  Json reqs = Requests();
  // One request per medium, in the order of the zone's list, and the failure of drive 2 does not
  // stop drive 3.
  ASSERT_EQ(reqs.size(), 3u);  // the default credential's refusal is not tried again
  EXPECT_EQ(reqs[0]["path"], "/redfish/v1/Systems/Self/Storage/E1/Drives/1/Actions/Drive.Power");
  EXPECT_EQ(Json::parse(reqs[0]["body"].get<std::string>()), Json::parse(R"({"PowerState":"On"})"));

  // A message inside the reply's "Response" marks a failure and is passed on to the caller; an
  // empty object, as below, counts as success.
  Script(R"({"reply": {"Response": {"Message": "Bad Request: image"}}})");
  auto bad = Serve(request("POST", Target(""), R"({"ZoneSetsFile":"http://192.0.2.9/z.fwdl"})"), "H4102", 1, "2");
  EXPECT_EQ(bad.Message(), "Error uploading Zone Set Configuration File: Bad Request: image");
  Script(R"({"reply": {}})");
  auto ok = Serve(request("POST", Target(""), R"({"ZoneSetsFile":"http://192.0.2.9/z.fwdl"})"), "H4102", 1, "2");
  EXPECT_EQ(ok.w.Status(), 201);
  // A proxied upload sends the image's URL on as "ImageURI"; the enclosure is told where the file
  // is and receives no content.
  EXPECT_EQ(Json::parse(Requests().back()["body"].get<std::string>()),
            Json::parse(R"({"ImageURI":"http://192.0.2.9/z.fwdl"})"));
  auto missing = Serve(request("POST", Target(""), R"({})"), "H4102", 1, "2");
  EXPECT_EQ(missing.Message(),
            "Error calling Zone Set File Update, error: Invalid Parameter; missing ZoneSetsFile attribute");
}

// An enclosure whose storage document carries no zoning state: its
// collection has a link and a type but no enclosure ID and no members.
TEST_F(ZoneSetProxied, NoZoningStateSendsNothing) {
  // Fills in the collection by hand, because New would give it an enclosure ID and members, and
  // this test needs both absent.
  auto serve = [](http::Request r, TypeN type) {
    auto zs = std::make_shared<ZoneSets>();
    zs->Self = "https://192.0.2.1/Storage/Devices/E1/ZoneSets/";
    zs->Type = NewType(type);
    Served s;
    component::base::Call c(s.w, r, "admin");
    zs->Handler(c);
    return s;
  };
  auto put = serve(request("PUT", Target("3/"), R"({"Active":true})"), 0);
  EXPECT_EQ(put.w.Status(), 400) << put.w.Body();
  EXPECT_EQ(put.Message(), "Error modifying Active state: the enclosure reports no zoning state.");
  auto upload = serve(request("POST", Target(""), R"({"ZoneSetsFile":"http://192.0.2.9/z.fwdl"})"), 1);
  EXPECT_EQ(upload.w.Status(), 400) << upload.w.Body();
  EXPECT_EQ(upload.Message(), "Error uploading Zone Set Configuration File: the enclosure reports no zoning state.");
  auto power = serve(request("PUT", Target("4/Zones/1/"), R"({"PowerState":{"ID":2}})"), 0);
  EXPECT_EQ(power.w.Status(), 400);
  // All three changes were refused before any connection was made.
  EXPECT_EQ(Requests().size(), 0u) << "nothing goes to the enclosure";
}

TEST(ZoneSetZoning, AddressesThatFormAURL) {
  // Accepted are a host or IPv6 literal in brackets, with or without a port. A path, user
  // information, port 0, an empty address or a slash in the enclosure ID gives no URL, so neither
  // value can change where the request goes.
  struct Case {
    std::string address, encID;
    bool ok;
  } cases[] = {
      {"10.0.0.5", "E1", true},       {"encl-7.example:8443", "E1-A", true}, {"[fd00::5]:443", "E1", true},
      {"10.0.0.5/x", "E1", false},    {"a@b", "E1", false},                  {"10.0.0.5:0", "E1", false},
      {"10.0.0.5", "E1/../x", false}, {"", "E1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ZoningURL(c.address, c.encID).has_value(), c.ok) << c.address;
  EXPECT_EQ(*ZoningURL("10.0.0.5", "E1"), "https://10.0.0.5/redfish/v1/Systems/Self/Storage/E1/Actions/Storage.Zoning");
}

}  // namespace
}  // namespace handler_test
}  // namespace veltrane::zoneset
