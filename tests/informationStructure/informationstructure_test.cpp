#include "main/commandline.h"
#include "main/startup.h"
#include "global/context.h"
#include "informationStructure/informationstructure.h"

#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "global/devicetype.h"
#include "global/escredentials.h"
#include "global/servers.h"
#include "global/settings.h"
#include "libs/auth/gate.h"
#include "libs/auth/throttle.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/etag.h"
#include "platform/file/file.h"
#include "../global/files_fixture.h"

namespace veltrane::informationStructure {
namespace {

using http::Request;
using http::ResponseWriter;
using nlohmann::json;

class InfoTest : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    savedType_ = global::DeviceType;
    global::DeviceType = global::DeviceTIRNN;
    {
      std::unique_lock lock(global::Ctx().settings.lock);
      global::Ctx().servers.httpPort = 8080;
      global::Ctx().servers.httpsPort = 8443;
      global::Ctx().settings.ldap = {};
      global::Ctx().settings.netmasks.clear();
    }
    (void)auth::SetClientFilter("");
    logx::SetLogLevel("info");
    SetDelayedEffects({std::chrono::milliseconds(0), [this] { restarts_.set_value(); },
                       [this](int code) { exits_.set_value(code); }});
  }
  void TearDown() override {
    SetDelayedEffects({});
    auth::ResetForTest();
    global::DeviceType = savedType_;
    ServiceFilesTest::TearDown();
  }

  static Request Make(const std::string& method, const std::string& target = "/Query/InformationStructure/",
                      const std::string& body = {}) {
    Request r = Request::Make(method, target, body);
    r.host = "127.0.0.1:8080";
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:40000";
    return r;
  }
  static ResponseWriter Serve(Request& r) {
    ResponseWriter w;
    component::base::Call c(w, r, "");
    InformationStructureHandlerFunc(c);
    return w;
  }
  static std::string CurrentTag() {
    Request r = Make("GET");
    return Serve(r).Header().Get("Etag").data();
  }
  // A PUT with the current tag.
  static ResponseWriter Put(const std::string& body, const std::string& target = "/Query/InformationStructure/") {
    Request r = Make("PUT", target, body);
    r.header.Set("If-Match", CurrentTag());
    return Serve(r);
  }
  static json Get() {
    Request r = Make("GET");
    return json::parse(Serve(r).Body());
  }
  std::string Stored() const { return Read(global::Ctx().paths.informationStructure); }

  std::promise<void> restarts_;
  std::promise<int> exits_;

 private:
  global::DeviceTypeN savedType_{};
};

TEST_F(InfoTest, DocumentDependsOnDeviceType) {
  json doc = Get();
  EXPECT_EQ(doc["Self"], "http://127.0.0.1:8080/Query/InformationStructure/");
  EXPECT_EQ(doc["HTTPPort"], 8080);
  EXPECT_EQ(doc["URI"], "/Query/");
  EXPECT_EQ(doc["AuthenticationType"], json({{"ID", 0}, {"Name", "Basic"}}));
  EXPECT_FALSE(doc.contains("RestartAPI"));
  EXPECT_EQ(doc.dump().find("Schema\":"), std::string::npos) << doc.dump();
  // No file, no search engine: the built-in discovery values and an empty list.
  EXPECT_EQ(doc["Discovery"], json({{"DiscoveryTimeout", 5}, {"QueryTimeout", 20}, {"Threads", 128},
                                    {"Netmasks", json::array()}}));
  EXPECT_TRUE(doc["Orchestration"].contains("ApplicationsInstalled"));

  global::DeviceType = global::DeviceComputeN;
  doc = Get();
  EXPECT_FALSE(doc.contains("Discovery"));
  EXPECT_FALSE(doc.contains("Orchestration"));
}

TEST_F(InfoTest, DiscoveryReadsTheStoredFile) {
  Write(global::Ctx().paths.informationStructure, R"({"Discovery":{"Threads":7}})");
  auto d = NewDiscovery();
  EXPECT_EQ(d->DiscoveryTimeout, 5u);
  EXPECT_EQ(d->QueryTimeout, 20u);
  EXPECT_EQ(d->Threads, 7u);
  EXPECT_FALSE(d->Netmasks.has_value());
  std::string text = veltrane::json::Marshal(*d);
  EXPECT_NE(text.find(R"("Netmasks":null)"), std::string::npos) << text;

  // A file that does not decode is named and told by line and column, never quoted.
  Write(global::Ctx().paths.informationStructure, "{\"Discovery\":\n Leaky-Secr3t-99}");
  d = NewDiscovery();
  EXPECT_EQ(d->Threads, 128u);
  EXPECT_NE(Log().find("Error calling Unmarshal (invalid JSON) on body for InformationStructure:" +
                       global::Ctx().paths.informationStructure + ": json: line 2, column 2: "),
            std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("Secr3t"), std::string::npos) << Log();
}

TEST_F(InfoTest, LinksOnlyAndRedfishMethods) {
  Request r = Make("GET");
  auto doc = New(r, "Query");
  EXPECT_EQ(doc->Self, "http://127.0.0.1:8080/Query/InformationStructure/");
  doc->ClientFilter = "10\\..*";
  doc->GitCommit = "abc";
  doc->LinksOnly();
  EXPECT_TRUE(doc->Self && doc->ClientFilter && doc->GitCommit);
  EXPECT_FALSE(doc->HTTPPort || doc->Name || doc->Version || doc->LDAPSettings || doc->Discovery);

  Request proxied = Make("GET", "/Query/InformationStructure/?IPAddress=10.0.0.9");
  EXPECT_EQ(New(proxied, std::nullopt)->HTTPInformationSchema->AllowedMethods(),
            (std::vector<std::string>{"GET", "HEAD", "OPTIONS"}));
  EXPECT_EQ(New(r, std::nullopt)->HTTPInformationSchema->AllowedMethods(),
            (std::vector<std::string>{"GET", "PUT", "HEAD", "OPTIONS"}));
}

TEST_F(InfoTest, ConditionalPut) {
  Request none = Make("PUT", "/Query/InformationStructure/", R"({"LogLevel":"debug"})");
  EXPECT_EQ(Serve(none).Status(), 428);
  Request stale = Make("PUT", "/Query/InformationStructure/", R"({"LogLevel":"debug"})");
  stale.header.Set("If-Match", "0123");
  EXPECT_EQ(Serve(stale).Status(), 412);
  EXPECT_FALSE(veltrane::file::Exists(global::Ctx().paths.informationStructure));
  EXPECT_EQ(logx::GetLogLevel(), "info");
}

TEST_F(InfoTest, RefusedPutsChangeNothing) {
  // A stored state to compare against: log level, directory settings, ranges.
  ASSERT_EQ(Put(R"({"LogLevel":"warning","LDAPSettings":{"Server":"ldap.example","Enabled":true,
                    "Groups":[{"Name":"ops","Role":{"ID":1}}]},
                    "Discovery":{"Netmasks":[{"Netmask":"10.1.0.0/24","Enabled":true}]}})")
                .Status(),
            200);
  const std::string stored = Stored();
  ASSERT_NE(stored.find(R"("Netmask":"10.1.0.0/24")"), std::string::npos) << stored;

  const std::string kInputs = "Invalid inputs. Need a valid port input (80 for HTTP, 443 for HTTPS, or";
  struct {
    std::string body, message;
  } cases[] = {
      {R"({"HTTPPort":0,"LogLevel":"debug"})", kInputs},
      {R"({"HTTPPort":65536})", kInputs},
      {R"({"HTTPSPort":80})", kInputs},
      // One port for both servers, with the other's current port or both new.
      {R"({"HTTPPort":8443})", "HTTPPort and HTTPSPort cannot both be 8443: each server needs a port of its own."},
      {R"({"HTTPSPort":8080,"LogLevel":"debug"})", "HTTPPort and HTTPSPort cannot both be 8080"},
      {R"({"HTTPPort":9000,"HTTPSPort":9000})", "HTTPPort and HTTPSPort cannot both be 9000"},
      {R"({"AuthenticationType":{"ID":3}})", kInputs},
      {R"({"TimeoutMultiplier":0})", kInputs},
      {R"({"ClientFilter":"("})", kInputs},
      {R"({"LogLevel":"loud"})", "Invalid input. Need a valid loglevel entry."},
      {R"({"Discovery":{"DiscoveryTimeout":0}})", "DiscoveryTimeout must be 1 second or greater"},
      {R"({"Discovery":{"QueryTimeout":4}})", "QueryTimeout must be 5 seconds or greater"},
      {R"({"Discovery":{"QueryTimeout":-1}})", "Error calling Unmarshal (invalid JSON) on body for InformationStructure"},
      {R"({"Discovery":{"Threads":0}})", "Threads must be from 1 to 256"},
      {R"({"Discovery":{"Threads":257}})", "Threads must be from 1 to 256"},
      {R"({"Discovery":{"Threads":9223372036854775807}})", "Threads must be from 1 to 256"},
      {R"({"Discovery":{"Netmasks":[{"Netmask":"10.0.0.0"}]}})", "Invalid Netmask/CIDR or IP address."},
      {R"({"Discovery":{"Netmasks":[{"Enabled":true}]}})", "Invalid Netmask/CIDR or IP address."},
      {R"({"Discovery":{"Netmasks":[null]}})", "Invalid Netmask/CIDR or IP address."},
      {R"({"Discovery":{"Netmasks":[{"Netmask":"10.0.0.0/8"}]}})", "covers more than 65536 addresses"},
      {R"({"Discovery":{"Netmasks":[{"Netmask":"fd00::/64"}]}})", "covers more than 65536 addresses"},
      {R"({"Discovery":{"Netmasks":[{"Netmask":"10.0.0.0/16"},{"Netmask":"10.1.0.0/32","Enabled":false}]}})",
       "The Netmasks cover more than 65536 addresses together."},
      {R"({"Discovery":{"DiscoveryInvFrequency":11}})", "DiscoveryInvFrequency must be between 2 to 10 minutes"},
      {R"({"Discovery":{"DiscoveryInvFrequency":5,"DiscoveryFullInvMultiple":300}})",
       "Full system inventory discovery maximum duration should be less than 24 hours"},
      {R"({"Discovery":{"DiscoveryInvFrequency":5,"DiscoveryFullInvMultiple":1}})",
       "Full system inventory discovery minimum duration should be atleast 10 minutes"},
      {R"({"Discovery":{"DiscoveryFullInvMultiple":3}})",
       "DiscoveryInvFrequency can not be nil if system query multiple is provided"},
      {R"({"Discovery":{"PolicyESReadInvFrequency":0}})", "PolicyESReadInvFrequency can not be less than 1 min"},
      {R"({"LDAPSettings":{"Groups":[{"Name":"a"}]}})",
       "Missing LDAP group name and/or role. These fields are mandatory."},
      {R"({"LDAPSettings":{"Groups":[{"Name":"-ab","Role":{"ID":0}}]}})", "Invalid LDAP group name: -ab"},
      {R"({"LDAPSettings":{"Groups":[{"Name":"ab-","Role":{"ID":0}}]}})", "Invalid LDAP group name: ab-"},
      {R"({"LDAPSettings":{"Groups":[{"Name":"ab","Role":{"ID":0}},{"Name":"ab","Role":{"ID":1}}]}})",
       "Duplicate LDAP group name. This field is unique."},
      {R"({"LDAPSettings":{"Groups":[{"Name":"ab","Role":{}}]}})", "Missing LDAP role ID. This field is mandatory."},
      {R"({"LDAPSettings":{"Groups":[{"Name":"ab","Role":{"ID":2}}]}})",
       "Invalid LDAP role ID. Valid role IDs are 0 (Admin) and 1 (ReadOnly)."},
      {R"({"LDAPSettings":{"Server":")" + std::string(257, 's') + R"("}})",
       "LDAP Server must be at most 256 characters."},
      {R"({"MaximumThreads":1001})", "MaximumThreads must be at most 1000 (0 counts as 1)."},
      {R"({"TimeoutMultiplier":100.5})", "TimeoutMultiplier must be above 0 and at most 100."},
      // A body that does not decode is echoed only in part.
      {R"({"HTTPPort":")" + std::string(300, 'p') + R"("})",
       R"(on body for InformationStructure:{\"HTTPPort\":\")" + std::string(115, 'p') + R"(...")"},
  };
  for (const auto& c : cases) {
    ResponseWriter w = Put(c.body);
    EXPECT_EQ(w.Status(), 400) << c.body;
    EXPECT_NE(w.Body().find(c.message), std::string::npos) << c.body << "\n" << w.Body();
    EXPECT_EQ(Stored(), stored) << c.body;
    EXPECT_EQ(logx::GetLogLevel(), "warning") << c.body;
    std::shared_lock lock(global::Ctx().settings.lock);
    EXPECT_EQ(global::Ctx().settings.ldap.Server, "ldap.example") << c.body;
    ASSERT_EQ(global::Ctx().settings.netmasks.size(), 1u) << c.body;
    EXPECT_EQ(global::Ctx().servers.httpPort, 8080);
  }
  EXPECT_FALSE(auth::ClientFilter());
}

TEST_F(InfoTest, AcceptedPutsTakeEffectAndPersist) {
  // A level alone: in force at once, stored, and the directory settings cleared.
  {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().settings.ldap.Server = "old.example";
  }
  ResponseWriter w = Put(R"({"LogLevel":"debug"})");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_TRUE(w.Body().empty());
  EXPECT_EQ(logx::GetLogLevel(), "debug");
  json stored = json::parse(Stored());
  EXPECT_EQ(stored["LogLevel"], "debug");
  EXPECT_FALSE(stored.contains("RestartAPI"));
  EXPECT_EQ(Stored().find("Schema\":"), std::string::npos) << Stored();
  {
    std::shared_lock lock(global::Ctx().settings.lock);
    EXPECT_FALSE(global::Ctx().settings.ldap.Server);
  }

  // Groups: names differing in case pass; the role name follows the ID.
  w = Put(R"({"LDAPSettings":{"Enabled":true,"Groups":[{"Name":"Ops","Role":{"ID":0,"Name":"x"}},
             {"Name":"ops","Role":{"ID":1}},{"Name":"a-b","Role":{"ID":1}}]}})");
  EXPECT_EQ(w.Status(), 200) << w.Body();
  {
    std::shared_lock lock(global::Ctx().settings.lock);
    ASSERT_EQ(global::Ctx().settings.ldap.Groups.size(), 3u);
    EXPECT_EQ(global::Ctx().settings.ldap.Groups[0]->Role->Name, "Admin");
  }

  // Limit 0 is taken as 1, in force and stored.
  w = Put(R"({"MaximumThreads":0})");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(auth::MaxThreads(), 1u);
  EXPECT_EQ(json::parse(Stored())["MaximumThreads"], 1);

  // A good range and frequencies with a full inventory of 1440 minutes.
  w = Put(R"({"Discovery":{"Netmasks":[{"Netmask":"192.168.0.0/16","Enabled":true}],
             "DiscoveryInvFrequency":10,"DiscoveryFullInvMultiple":144}})");
  EXPECT_EQ(w.Status(), 200) << w.Body();
  std::shared_lock lock(global::Ctx().settings.lock);
  EXPECT_EQ(global::Ctx().settings.discoveryFullInvMultiple, 144);
  ASSERT_EQ(global::Ctx().settings.netmasks.size(), 1u);
  EXPECT_EQ(global::Ctx().settings.netmasks[0]->Netmask, "192.168.0.0/16");
}

// The largest document the PUT accepts (65,536 /32 netmasks, the most the
// address rule allows, beside the other settings) is stored and read back
// whole: by the document and by a start.
TEST_F(InfoTest, TheLargestDocumentThePutAcceptsReadsBack) {
  std::string masks;
  for (int i = 0; i < 65536; ++i) {
    masks += (i ? "," : "") + std::string(R"({"Netmask":"10.0.)") + std::to_string(i / 256) + "." +
             std::to_string(i % 256) + R"(/32","Enabled":true})";
  }
  const std::string body = R"({"HTTPPort":8080,"ClientFilter":"^127\\.0\\.0\\.1$","MaximumThreads":77,)"
                           R"("Discovery":{"Netmasks":[)" + masks + "]}}";
  ResponseWriter w = Put(body);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_GT(Stored().size(), 1u << 21);  // more than twice the old bound
  EXPECT_EQ(Get()["Discovery"]["Netmasks"].size(), 65536u);
  // A start takes every stored setting again.
  {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().settings.netmasks.clear();
  }
  main::CommandLine cl;
  main::StartupState st;
  main::ApplyInformationStructureOverrides(global::Ctx().paths.informationStructure, cl, st);
  EXPECT_EQ(cl.clientFilter, "^127\\.0\\.0\\.1$");
  EXPECT_EQ(cl.maxThreads, 77);
  std::shared_lock lock(global::Ctx().settings.lock);
  ASSERT_EQ(global::Ctx().settings.netmasks.size(), 65536u);
  EXPECT_EQ(global::Ctx().settings.netmasks.back()->Netmask, "10.0.255.255/32");
}

// A stored file that is there but cannot be read is never saved over: the
// PUT answers 503 naming it and the file stays as it was.
TEST_F(InfoTest, AStoredFileThatCannotBeReadIsNeverSavedOver) {
  const std::string path = global::Ctx().paths.informationStructure;
  const struct {
    const char* what;
    std::string text;
    const char* why;
  } cases[] = {
      {"no JSON", R"({"HTTPPort":8080,"Discovery":{"Netmasks":[{"Netmask":"10.0.0.0/24")",
       "informationstructure.json is no JSON document"},
      {"larger than its bound", R"({"LogLevel":"info"})" + std::string(16 << 20, ' '),
       "informationstructure.json is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path, std::ios::trunc) << c.text;
    ResponseWriter w = Put(R"({"LogLevel":"debug"})");
    EXPECT_EQ(w.Status(), 503) << w.Body();
    EXPECT_NE(w.Body().find(std::string("The stored API settings cannot be read (") + c.why + "). Nothing was changed."),
              std::string::npos)
        << w.Body().substr(0, 300);
    EXPECT_EQ(Stored(), c.text);
  }
  std::ofstream(path, std::ios::trunc) << "{}";
  EXPECT_EQ(Put(R"({"LogLevel":"debug"})").Status(), 200);
}

TEST_F(InfoTest, ClientFilterMustAdmitTheRequester) {
  auto put = [](const std::string& body) {
    Request r = Make("PUT", "/Query/InformationStructure/", body);
    r.remoteIP = "10.1.1.1";
    r.remoteAddr = "10.1.1.1:5000";
    r.header.Set("If-Match", CurrentTag());
    return Serve(r);
  };
  EXPECT_EQ(put(R"({"ClientFilter":"^10\\.9\\."})").Status(), 400);
  EXPECT_FALSE(auth::ClientFilter());
  EXPECT_EQ(put(R"({"ClientFilter":"^10\\.1\\."})").Status(), 200);
  EXPECT_EQ(auth::ClientFilter(), "^10\\.1\\.");
  EXPECT_EQ(json::parse(Stored())["ClientFilter"], "^10\\.1\\.");
  EXPECT_EQ(put(R"({"ClientFilter":""})").Status(), 200);
  EXPECT_FALSE(auth::ClientFilter());
}

TEST_F(InfoTest, WriteFailureAnswers500AndUndoes) {
  const std::string saved = global::Ctx().paths.informationStructure;
  global::Ctx().paths.informationStructure = dir / "missing/informationstructure.json";
  ResponseWriter w = Put(R"({"ClientFilter":"^10\\.","LogLevel":"debug"})");
  global::Ctx().paths.informationStructure = saved;
  EXPECT_EQ(w.Status(), 500);
  EXPECT_NE(w.Body().find("Error persisting app data:"), std::string::npos) << w.Body();
  EXPECT_FALSE(auth::ClientFilter());
  EXPECT_EQ(logx::GetLogLevel(), "info");
}

TEST_F(InfoTest, DiscoveryOnlyOnTheAccessServer) {
  global::DeviceType = global::DeviceComputeN;
  ResponseWriter w = Put(R"({"Discovery":{"Threads":4}})");
  EXPECT_EQ(w.Status(), 400);
  EXPECT_NE(w.Body().find("Discovery capabilities not supported"), std::string::npos);
  EXPECT_EQ(Put(R"({"LogLevel":"error"})").Status(), 200);
}

TEST_F(InfoTest, PortChangeRedirectsAndRestartsLater) {
  ResponseWriter w = Put(R"({"HTTPPort":9090})", "/Query/InformationStructure/?x=1");
  EXPECT_EQ(w.Status(), 301);
  EXPECT_EQ(w.Header().Get("Location"), "http://127.0.0.1:9090/Query/InformationStructure/");
  ASSERT_EQ(restarts_.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  global::Ctx().servers.wg.Wait();
  std::shared_lock lock(global::Ctx().settings.lock);
  EXPECT_EQ(global::Ctx().servers.httpPort, 9090);
  EXPECT_EQ(json::parse(Stored())["HTTPPort"], 9090);
}

TEST_F(InfoTest, OtherSchemePortAnswers200) {
  EXPECT_EQ(Put(R"({"HTTPSPort":443})").Status(), 200);
  EXPECT_EQ(restarts_.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  global::Ctx().servers.wg.Wait();
  // With the limit first, the limit decides; the port waits for the next start.
  EXPECT_EQ(Put(R"({"MaximumThreads":7,"HTTPPort":1024})").Status(), 200);
  std::shared_lock lock(global::Ctx().settings.lock);
  EXPECT_EQ(global::Ctx().servers.httpPort, 8080);
  EXPECT_EQ(json::parse(Stored())["HTTPPort"], 1024);
}

TEST_F(InfoTest, RestartRequestPersistsNothing) {
  ResponseWriter w = Put(R"({"RestartAPI":true,"LogLevel":"error"})");
  EXPECT_EQ(w.Status(), 202);
  EXPECT_EQ(exits_.get_future().get(), 0);
  EXPECT_FALSE(veltrane::file::Exists(global::Ctx().paths.informationStructure));
  EXPECT_EQ(logx::GetLogLevel(), "error");  // in memory until the restart
}

TEST_F(InfoTest, AuthenticationChangeEndsTheProcess) {
  ResponseWriter w = Put(R"({"AuthenticationType":{"ID":2}})");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(exits_.get_future().get(), 0);
  EXPECT_EQ(json::parse(Stored())["AuthenticationType"]["ID"], 2);
}

// The delayed exits write the sign-ins kept since their file was last
// written before the process ends, as a stop does: a sign-in made just
// before is in the file at the exit, though the writing task's turn is an
// hour away.
TEST_F(InfoTest, DelayedExitsWriteTheKeptSignInsFirst) {
  const std::string path = dir / "signins.json";
  auth::Throttle().Keep(path, std::chrono::hours(1));
  const struct {
    const char* body;
    int status;
    const char* source;
  } cases[] = {
      {R"({"RestartAPI":true})", 202, "10.0.0.7"},
      {R"({"AuthenticationType":{"ID":1}})", 200, "10.0.0.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::promise<std::string> atExit;
    SetDelayedEffects({std::chrono::milliseconds(0), nullptr, [&](int) { atExit.set_value(Read(path)); }});
    auth::SignInThrottle::Attempt(auth::Throttle(), c.source, "admin").Succeeded();
    EXPECT_EQ(Put(c.body).Status(), c.status);
    auto kept = atExit.get_future();
    ASSERT_EQ(kept.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(kept.get().find(std::string("\"") + c.source + "\""), std::string::npos);
  }
}

TEST_F(InfoTest, MethodsAndOptions) {
  Request post = Make("POST");
  ResponseWriter w = Serve(post);
  EXPECT_EQ(w.Status(), 405);
  EXPECT_EQ(w.Header().Get("Allow"), "GET,PUT,HEAD,OPTIONS");

  Request info = Make("OPTIONS");
  info.header.Set("Documentation", "Info");
  w = Serve(info);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_NE(w.Body().find("InformationStructure Resource"), std::string::npos);

  Request head = Make("HEAD");
  w = Serve(head);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_TRUE(w.Body().empty());
}

}  // namespace
}  // namespace veltrane::informationStructure
