/*
 * Exercises the sign-in gate in front of protected routes: Basic, Digest and bearer-token checks,
 * the /Signin/ endpoint, the per-source throttle, the request limit, the client filter and the
 * repair of password files. A fixture writes real password files, initialises the gate for one
 * scheme and wraps a small recording handler. Most tests push in-memory requests straight through
 * that wrapped handler, some send them through HeaderGate first as a server would, and the last
 * group uses sockets and a running server. The gate's settings, throttle and count of active
 * requests are shared by the whole process, so they are reset around a test, and again before a
 * test initialises the gate a second time.
 */
#include "global/context.h"
#include "libs/auth/gate.h"
#include "libs/netx/httpx/transfer.h"

#include <crypt.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "../../global/files_fixture.h"
#include "account/account.h"
#include "global/defaultfiles.h"
#include "global/deployment.h"
#include "global/paths.h"
#include "libs/auth/encoding.h"
#include "libs/auth/checkers.h"
#include "libs/auth/encoding.h"
#include "libs/auth/jwt.h"
#include "libs/auth/passwordfile.h"
#include "libs/auth/signin.h"
#include "libs/auth/throttle.h"
#include "libs/goutil/goutil.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/route.h"
#include "libs/logx/audit.h"
#include "platform/file/file.h"
#include "platform/http/server.h"
#include "support/namespaces.h"
#include "support/rawhttp.h"
#include "support/failingalloc.h"
#include "platform/json/parse.h"
#include "platform/http/http.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace veltrane::auth {
namespace {

// The hand-written query strings and form bodies spell this password Adm1n%21pass, so those
// sign-ins also exercise percent-decoding.
constexpr const char* kAdminPw = "Adm1n!pass";
// Raw key bytes. SignedToken and ParseToken take them as they are, while SetJWTKeyBase64 wants
// them encoded, so both sides agree only as long as SetUp encodes this same constant.
const std::string kKey = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes

// Builds an Authorization value in the standard Base64 alphabet with padding. The strings keep
// their length, so a user name holding a NUL byte goes through whole. A colon inside the user name
// would move the split between name and password.
std::string BasicHeader(const std::string& user, const std::string& pw) {
  return "Basic " + Base64Encode(user + ":" + pw, false);
}

// Gives a test three working sign-ins: admin, the read-only viewer, and peer2peer. A test calls
// Init before Call, since SetUp leaves the handler member unset so that the test can choose the
// scheme, limit and filter.
class GateTest : public testing::ServiceFilesTest {
 protected:
  // The order matters: the account paths and the deployment settings must be in place before the
  // default password files are created, so that admin and peer2peer can sign in with the passwords
  // written here.
  void SetUp() override {
    ServiceFilesTest::SetUp();
    account::DoInit(std::string(DigestRealm),
                    {{0, global::Ctx().paths.htpasswd}, {1, global::Ctx().paths.htdigest}, {2, global::Ctx().paths.htjwt}},
                    {{"peer2peer", {}}});
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before LoadDeploymentSettings reads it.
    std::ofstream(global::Ctx().paths.persistent + "/deployment.json")
        << R"({"AdminPassword":")" << kAdminPw << R"(","JWTKey":"MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6",)"
        << R"("PeerCredential":")" << Base64Encode("peer2peer:Peer#pass9", false) << R"("})";
    // A returned Error tests true when something failed, so ASSERT_FALSE demands success here and
    // in the other calls that return one.
    ASSERT_FALSE(global::LoadDeploymentSettings(global::Ctx().paths.persistent));
    global::CreateDefaultBasicAuthenticationFile();
    global::CreateDefaultDigestAuthenticationFile();
    global::CreateDefaultJWTAuthenticationFile();
    global::CreateDefaultAccountsFile();
    // A ReadOnly user.
    {
      // The lock covers load, change and save as one step, and the enclosing block releases it
      // before the rest of the set-up goes on.
      std::lock_guard lock(account::AccountsMutex());
      auto accts = account::LoadLocked();
      auto ro = account::NewAccount("viewer", account::RoleReadOnlyN);
      // One password for all three schemes lets a test use viewer under any of them. It is set
      // before AddAuthEntry and Save run, the same order as in the password-file test.
      ro->BasicAuthentication->UserPassword = ro->DigestAuthentication->UserPassword =
          ro->JWTAuthentication->UserPassword = "V1ewer!pw";
      ro->AddAuthEntry();
      accts->Named["viewer"] = ro;
      ASSERT_FALSE(accts->Save(true, true, true, true));
    }
    // DoInit accepts one initialisation until the state is reset, so whatever an earlier test left
    // must go before this test's Init.
    ResetForTest();
    SetHostIPsFunc([] { return std::vector<std::string>{"10.9.8.7"}; });
    // With a known key the tests can sign tokens of their own, good and bad, beside those that
    // /Signin/ issues.
    SetJWTKeyBase64(Base64Encode(kKey, false));
    // Called when a password file is missing or unusable. The test that removes and damages
    // htpasswd depends on this hook to get the file rebuilt.
    SetPasswordFilesMissingHandler(account::RepairPasswordFiles);
  }
  // The gate is reset and the host address hook removed before the base fixture takes its own
  // set-up down, the reverse of the order in SetUp.
  void TearDown() override {
    ResetForTest();
    SetHostIPsFunc(nullptr);
    ServiceFilesTest::TearDown();
  }

  // What a wrapped handler answers an administrator's GET.
  static http::ResponseWriter AsAdmin(const http::Handler& h) {
    // Calls the given handler directly rather than the fixture's own, and leaves the throttle as
    // it is. The tests for failing handlers use it with one-off wrappers.
    http::ResponseWriter w;
    http::Request r = http::Request::Make("GET", "/r/");
    r.header.Set("Authorization", BasicHeader("admin", kAdminPw));
    h(w, r);
    return w;
  }
  // Builds the checkers over the files SetUp wrote, then initialises the gate and wraps the
  // recording handler. Leaving max out passes no limit at all, which differs from passing 0, and
  // an empty filter sets none. A second call in one test needs ResetForTest first, or DoInit
  // refuses it.
  void Init(int type, std::optional<unsigned> max = std::nullopt, const std::string& filter = "") {
    basic = std::make_shared<BasicAuth>(DigestRealm, global::Ctx().paths.htpasswd);
    digest = std::make_shared<DigestAuth>(DigestRealm, global::Ctx().paths.htdigest);
    // A signature proves who issued a token, not that its user still exists. This lookup in the
    // htjwt file answers that second question, and the token cases for a user without an account
    // rely on it.
    SetUserExists(JWTUsers::Of(global::Ctx().paths.htjwt));
    DoInit(basic, digest, type, filter, max, account::ValidateJWTPassword);
    // Stands in for a protected route. It records the user name the gate passed on, the
    // Documentation header as it arrived and the number of calls, so a test can tell a refusal by
    // the gate from a request that reached the route.
    handler = Wrap(
        [this](http::ResponseWriter& w, AuthRequest& ar) {
          seenUser = ar.Username;
          seenDoc = std::string(ar.Request.header.Get("Documentation"));
          ++calls;
          w.WriteHeader(200);
          w.Write("ok");
        },
        account::UserRoleIsAdmin);
  }

  // Runs the request in the calling thread through the wrapped handler, without HeaderGate, so the
  // credentials are checked by the wrapper itself. The writer comes back with status, headers,
  // body and send delay recorded; no delay is waited for here.
  http::ResponseWriter Call(const std::string& method, const std::string& target,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            const std::string& remoteIP = "127.0.0.1") {
    // Each call stands for a client that waited for its previous answer,
    // from a quiet source (the throttle and the refusal count have their own tests).
    Throttle().Reset();
    logx::ResetRefusalsForTest();
    http::ResponseWriter w;
    http::Request r = http::Request::Make(method, target);
    r.host = "127.0.0.1:8080";
    r.remoteIP = remoteIP;
    // The address with its port appears in the client filter's refusal text, so the port 5555 is
    // part of what that test compares.
    r.remoteAddr = remoteIP + ":5555";
    // Add keeps repeated names where Set would replace them. The case with two Authorization
    // values depends on both arriving.
    for (auto& [k, v] : headers) r.header.Add(k, v);
    handler(w, r);
    return w;
  }

  // Parses without exceptions, so a plain-text body such as "401 Unauthorized" gives an empty
  // string instead of ending the test. A body that is JSON must hold an object under Response,
  // because value() throws on other types.
  static std::string Message(const http::ResponseWriter& w) {
    auto j = nlohmann::json::parse(w.Body(), nullptr, false);
    return j.is_discarded() ? "" : j["Response"].value("Message", "");
  }
  // The document is not const, so looking up a missing key inserts null instead of being
  // undefined. The is_object check then turns a refusal without token details into an empty
  // string.
  static std::string TokenError(const http::ResponseWriter& w) {
    auto j = nlohmann::json::parse(w.Body(), nullptr, false);
    if (j.is_discarded()) return "";
    auto asr = j["Response"]["ApplicationSpecificResponse"];
    return asr.is_object() ? asr.value("error", "") : "";
  }

  // Kept beyond Init because tests go back to them: the Digest test compares the challenge with
  // this checker's opaque value, and the second-initialisation test passes both to DoInit again.
  std::shared_ptr<BasicAuth> basic;
  std::shared_ptr<DigestAuth> digest;
  // Empty until Init fills it. The real-server tests look it up through the fixture for each
  // request, so a test may put in another handler after the server has started.
  http::Handler handler;
  std::string seenUser, seenDoc;
  int calls = 0;
};

TEST_F(GateTest, Basic) {
  Init(AuthenticationTypeBasic);
  // The user is compared on a 200 alone. The table pairs right and wrong credentials with methods:
  // viewer and peer2peer may GET, but their PUT or DELETE ends in 403, while a name or password
  // that does not check out ends in 401. An OPTIONS request without credentials passes with an
  // empty user name.
  struct Case {
    std::string method, auth, xrw;
    int status;
    std::string user;
  } cases[] = {
      {"GET", BasicHeader("admin", kAdminPw), "", 200, "admin"},
      {"PUT", BasicHeader("admin", kAdminPw), "", 200, "admin"},
      {"GET", BasicHeader("viewer", "V1ewer!pw"), "", 200, "viewer"},
      {"PUT", BasicHeader("viewer", "V1ewer!pw"), "", 403, ""},
      {"GET", BasicHeader("admin", "wrong"), "", 401, ""},
      {"GET", BasicHeader("nobody", kAdminPw), "", 401, ""},
      {"GET", "Basic !!!", "", 401, ""},
      {"GET", "Basic " + Base64Encode("nocolon", false), "", 401, ""},
      {"GET", "", "", 401, ""},
      {"GET", "", "XMLHttpRequest", 401, ""},
      {"OPTIONS", "", "", 200, ""},
      {"GET", BasicHeader("peer2peer", "Peer#pass9"), "", 200, "peer2peer"},
      {"DELETE", BasicHeader("peer2peer", "Peer#pass9"), "", 403, ""},
  };
  for (const auto& c : cases) {
    // A mark the gate does not produce. In the OPTIONS case the expected name is empty, so finding
    // it empty proves that the handler ran and that nothing was left over from the case before.
    seenUser = "-";
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.auth.empty()) h.emplace_back("Authorization", c.auth);
    if (!c.xrw.empty()) h.emplace_back("X-Requested-With", c.xrw);
    auto w = Call(c.method, "/r/", h);
    SCOPED_TRACE(c.method + " " + c.auth);
    EXPECT_EQ(w.Status(), c.status);
    if (c.status == 200) { EXPECT_EQ(seenUser, c.user); }
    if (c.status == 401) {
      EXPECT_EQ(w.Body(), "401 Unauthorized\n");
      // A browser that receives a Basic challenge opens its own password dialog. Requests marked
      // XMLHttpRequest come from scripts, so they get the 401 without the challenge.
      EXPECT_EQ(w.Header().Get("WWW-Authenticate"), c.xrw.empty() ? "Basic realm=\"Quorvane Corporation\"" : "");
    }
    if (c.status == 403) { EXPECT_NE(Message(w).find(" rejected, method:" + c.method + ", url:/r/"), std::string::npos); }
  }
  // Refused and served requests alike must have given back their place in the count, otherwise the
  // request limit would slowly fill up.
  EXPECT_EQ(ActiveThreads(), 0u);
}

TEST_F(GateTest, OptionsWithoutCredentialsGetsDocumentationOnly) {
  Init(AuthenticationTypeBasic);
  // Without credentials the handler sees Documentation set to Schema if the caller sent none,
  // while a caller's Info is kept. With credentials the header is left as it came, here absent, so
  // seenDoc ends up empty.
  Call("OPTIONS", "/r/");
  EXPECT_EQ(seenDoc, "Schema");
  Call("OPTIONS", "/r/", {{"Documentation", "Info"}});
  EXPECT_EQ(seenDoc, "Info");
  Call("OPTIONS", "/r/", {{"Authorization", BasicHeader("admin", kAdminPw)}});
  EXPECT_EQ(seenDoc, "");  // a signed-in caller asks for what it likes
}

TEST_F(GateTest, OtherHashFormsInHtpasswd) {
  struct crypt_data cd {};
  // crypt_r returns a pointer into cd, so the result is copied into a string at once. The cost of
  // 04 is the lowest bcrypt takes, which keeps the test quick, and the salt has the 22 characters
  // bcrypt needs. The system's crypt library must know the $2b$ form.
  const std::string bcrypt = crypt_r("s3cret", "$2b$04$abcdefghijklmnopqrstuu", &cd);
  std::string md5 = MD5Crypt("s3cret", "$1$saltsalt$");
  std::string apr = MD5Crypt("s3cret", "$apr1$abcdefgh$");
  // Replaces the default file before Init, with one user for each hash form, so a failure message
  // naming b, m or a points to the form at fault.
  Write(global::Ctx().paths.htpasswd, "b:" + bcrypt + "\nm:" + md5 + "\na:" + apr + "\n");
  Init(AuthenticationTypeBasic);
  // The wrong password differs from the right one in the case of a single letter, so a comparison
  // that ignored case would be caught.
  for (const char* u : {"b", "m", "a"}) {
    EXPECT_EQ(Call("GET", "/r/", {{"Authorization", BasicHeader(u, "s3cret")}}).Status(), 200) << u;
    EXPECT_EQ(Call("GET", "/r/", {{"Authorization", BasicHeader(u, "s3creT")}}).Status(), 401) << u;
  }
}

TEST_F(GateTest, MD5CryptMatchesReferences) {
  // $1$ against the system's crypt; apr1 against a published vector.
  struct crypt_data cd {};
  EXPECT_EQ(MD5Crypt("password", "$1$saltsalt$"), crypt_r("password", "$1$saltsalt$", &cd));
  EXPECT_EQ(MD5Crypt("myPassword", "$apr1$qHDFfhPC$"), "$apr1$qHDFfhPC$nITSVHgYbDAK1Y0acGRnY0");
  // A prefix that is neither $1$ nor $apr1$ yields an empty string rather than a hash.
  EXPECT_EQ(MD5Crypt("x", "{SHA}abc"), "");
}

TEST_F(GateTest, Base64) {
  std::string out;
  // The standard form insists on padding and the URL form does without it. In the URL alphabet '-'
  // is 62 and '_' is 63, so "YW-_" carries the bits 011000 010110 111110 111111, which regroup
  // into the bytes 61, 6f and bf. The '+' and '/' of the standard alphabet are refused there, and
  // a lone character holds 6 bits, too few for a byte.
  struct Case {
    std::string in;
    bool url, ok;
    std::string want;
  } cases[] = {
      {"YWRtaW46eA==", false, true, "admin:x"}, {"YWRtaW46eA", false, false, ""},
      {"YWRtaW46eA", true, true, "admin:x"},    {"YW-_", true, true, "a\x6f\xbf"},
      {"YW+/", true, false, ""},                {"Y", true, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Decode(c.in, out, c.url), c.ok) << c.in;
    // The output is compared on success alone; what a failed decode leaves in it is not part of
    // the contract tested here.
    if (c.ok) { EXPECT_EQ(out, c.want) << c.in; }
  }
}

// The two values of a challenge that a client has to send back with its answer.
struct DigestReply {
  std::string nonce, opaque;
};

// The 7 skips the scheme name and its blank. The rest goes through the service's own parameter
// parser, and the realm, algorithm and qop are checked on the way, since DigestHeader has those
// three fixed in its text.
DigestReply ParseChallenge(std::string_view h) {
  EXPECT_TRUE(h.starts_with("Digest ")) << h;
  auto p = ParseDigestParams(h.substr(7));
  EXPECT_EQ(p["realm"], "Quorvane Corporation");
  EXPECT_EQ(p["algorithm"], "MD5");
  EXPECT_EQ(p["qop"], "auth");
  return {p["nonce"], p["opaque"]};
}

std::string MD5Hex(const std::string& s) { return goutil::HexString(goutil::MD5Checksum(s)); }

// Plays the client's part of Digest: the response is the MD5 of HA1, nonce, count, client nonce,
// qop and the MD5 of "method:uri", joined by colons. The count is eight hex digits and must be a
// new one for each use of a nonce. The client nonce stays the same, so the caller tells requests
// apart by the count alone. The user name is inserted without escaping.
std::string DigestHeader(const std::string& user, const std::string& pw, const std::string& method,
                         const std::string& uri, const DigestReply& c, const std::string& nc) {
  const std::string ha1 = DigestChecksum(user, "Quorvane Corporation", pw);
  const std::string resp =
      MD5Hex(ha1 + ":" + c.nonce + ":" + nc + ":cn0nce:auth:" + MD5Hex(method + ":" + uri));
  return "Digest username=\"" + user + "\", realm=\"Quorvane Corporation\", nonce=\"" + c.nonce + "\", uri=\"" +
         uri + "\", algorithm=MD5, response=\"" + resp + "\", opaque=\"" + c.opaque +
         "\", qop=auth, nc=" + nc + ", cnonce=\"cn0nce\"";
}

TEST_F(GateTest, Digest) {
  Init(AuthenticationTypeDigest);
  auto w = Call("GET", "/r/?a=1");
  // One challenge serves the whole test. The later requests all refer to the nonce and opaque
  // value taken from this refusal, apart from the two that replace one of them on purpose.
  ASSERT_EQ(w.Status(), 401);
  EXPECT_EQ(w.Body(), "401 Unauthorized\n");
  DigestReply c = ParseChallenge(w.Header().Get("WWW-Authenticate"));
  EXPECT_EQ(c.nonce.size(), 16u);
  EXPECT_EQ(c.opaque, digest->Opaque());

  // Counts start at 1: a count of 0 is never good.
  EXPECT_EQ(Call("GET", "/r/?a=1", {{"Authorization", DigestHeader("admin", kAdminPw, "GET", "/r/?a=1", c,
                                                                   "00000000")}})
                .Status(),
            401);
  const std::string h1 = DigestHeader("admin", kAdminPw, "GET", "/r/?a=1", c, "00000001");
  EXPECT_EQ(Call("GET", "/r/?a=1", {{"Authorization", h1}}).Status(), 200);
  EXPECT_EQ(seenUser, "admin");
  // The same header again (same nonce count): refused with a new challenge.
  w = Call("GET", "/r/?a=1", {{"Authorization", h1}});
  EXPECT_EQ(w.Status(), 401);
  EXPECT_NE(ParseChallenge(w.Header().Get("WWW-Authenticate")).nonce, c.nonce);
  // The refused replay did not use the nonce up: a count of 2 on the old nonce is still accepted,
  // although a new challenge has been handed out since.
  EXPECT_EQ(Call("GET", "/r/?a=1", {{"Authorization", DigestHeader("admin", kAdminPw, "GET", "/r/?a=1", c,
                                                                   "00000002")}})
                .Status(),
            200);
  // The digest-uri must be this request's target, not a prefix of it.
  EXPECT_EQ(Call("GET", "/r/other/", {{"Authorization", DigestHeader("admin", kAdminPw, "GET", "/r/", c,
                                                                     "00000003")}})
                .Status(),
            401);
  // Wrong password, unknown nonce, wrong opaque.
  EXPECT_EQ(Call("GET", "/r/", {{"Authorization", DigestHeader("admin", "nope", "GET", "/r/", c, "00000004")}})
                .Status(),
            401);
  // A made-up nonce is sent with count 1, the right one for a first use, and the other requests
  // keep counting upwards. So neither this refusal nor the ones around it can be put down to a
  // repeated count.
  EXPECT_EQ(Call("GET", "/r/", {{"Authorization", DigestHeader("admin", kAdminPw, "GET", "/r/",
                                                               {"AAAAAAAAAAAAAAAA", c.opaque}, "00000001")}})
                .Status(),
            401);
  EXPECT_EQ(Call("GET", "/r/", {{"Authorization", DigestHeader("admin", kAdminPw, "GET", "/r/",
                                                               {c.nonce, "x"}, "00000005")}})
                .Status(),
            401);
  // Role rule: a ReadOnly user may not PUT; the X-Requested-With header does
  // not suppress the Digest challenge.
  w = Call("PUT", "/r/", {{"Authorization", DigestHeader("viewer", "V1ewer!pw", "PUT", "/r/", c, "00000006")}});
  // The credentials were right and the role was not, so the answer is 403 without a new challenge
  // to try another password.
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(Message(w), "User viewer rejected, method:PUT");
  w = Call("GET", "/r/", {{"X-Requested-With", "XMLHttpRequest"}});
  EXPECT_NE(w.Header().Get("WWW-Authenticate"), "");
}

// The header gate decides who sends a request to a protected route, and
// whether they may, before any of its body is read; what it lets through
// gets the body limit of its kind.
TEST_F(GateTest, HeaderGateDecidesBeforeTheBody) {
  Init(AuthenticationTypeDigest);
  // The gate needs its own way to tell administrators from readers, because it decides before the
  // wrapped handler and its role check are reached.
  SetAdminCheck(account::UserRoleIsAdmin);
  netx::httpx::RegisterRoute("/gated-by-header/", handler, true);
  // The star stands for one part of the path, and the limit of 12345 bytes belongs to POST alone.
  // The cases below also reach it as "/x/Upload/", so neither letter case nor a closing slash
  // matters.
  netx::httpx::RegisterUpload("/gated-by-header/*/upload", "POST", 12345);
  // Without credentials: refused on the header; its challenge serves below.
  http::ResponseWriter w;
  http::Request r = http::Request::Make("PUT", "/gated-by-header/x/");
  // True means the gate has already written the answer and the request must go no further. False
  // means the request goes on to its route, with what the gate learned noted in it.
  ASSERT_TRUE(HeaderGate(w, r));
  EXPECT_EQ(w.Status(), 401);
  const DigestReply c = ParseChallenge(w.Header().Get("WWW-Authenticate"));
  int nc = 0;
  // 64 << 10 is 65536 bytes, the limit for requests that are not expected to bring a real body,
  // such as GET and DELETE. A change by PUT gets the larger JSON limit.
  const uint64_t small = 64 << 10, json = netx::httpx::kJSONBodyBytes;
  // Mixed letter case on purpose: a media type is compared without regard to case, and the
  // parameter after the semicolon must not hide it.
  const std::string form = "Multipart/Form-Data; boundary=xyz";
  struct Case {
    const char* what;
    std::string method, target, user, password, type;
    int refused;  // the status the gate refuses with; zero when it lets the request through
    uint64_t limit;
  } cases[] = {
      {"an administrator's change", "PUT", "/gated-by-header/x/", "admin", kAdminPw, "", 0, json},
      {"an administrator's read", "GET", "/gated-by-header/x/", "admin", kAdminPw, "", 0, small},
      {"a delete", "DELETE", "/gated-by-header/x/", "admin", kAdminPw, "", 0, small},
      {"a form where no upload is taken", "PUT", "/gated-by-header/x/", "admin", kAdminPw, form, 0, json},
      {"an upload", "POST", "/gated-by-header/x/Upload/", "admin", kAdminPw, form, 0, 12345},
      {"an upload by another method", "PUT", "/gated-by-header/x/upload/", "admin", kAdminPw, form, 0, json},
      {"a reader's read", "GET", "/gated-by-header/x/", "viewer", "V1ewer!pw", "", 0, small},
      {"a reader's change", "PUT", "/gated-by-header/x/", "viewer", "V1ewer!pw", form, 403, 0},
      {"a reader's upload", "POST", "/gated-by-header/x/upload/", "viewer", "V1ewer!pw", form, 403, 0},
      {"wrong credentials", "PUT", "/gated-by-header/x/", "admin", "nope", form, 401, 0},
      {"a made-up user", "POST", "/gated-by-header/x/upload/", "nobody", "nope", form, 401, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The last two cases are both failed sign-ins. Without the reset, the first would close the
    // source and the second would be refused for that instead of for its credentials.
    Throttle().Reset();
    char count[9];
    // All cases share one nonce, so the count goes up with each: 00000001 for the first and
    // 0000000b for the eleventh. Eight digits and the closing zero fill the nine bytes exactly.
    std::snprintf(count, sizeof count, "%08x", ++nc);
    r = http::Request::Make(k.method, k.target);
    r.header.Set("Authorization", DigestHeader(k.user, k.password, k.method, k.target, c, count));
    if (!k.type.empty()) r.header.Set("Content-Type", k.type);
    w = http::ResponseWriter();
    const bool refused = HeaderGate(w, r);
    EXPECT_EQ(refused, k.refused != 0);
    EXPECT_EQ(r.signedIn, !refused);
    if (refused) {
      EXPECT_EQ(w.Status(), k.refused);
      // A failed sign-in's refusal waits for the failure delay.
      EXPECT_EQ(w.SendDelay().count() > 0, k.refused == 401);
      continue;
    }
    EXPECT_EQ(r.bodyLimit, k.limit);
    EXPECT_EQ(netx::httpx::AdmittedUser(r), k.user);
    EXPECT_EQ(netx::httpx::AdmittedAdmin(r), k.user == "admin");
    // The route does not check (nor count) the credentials again.
    const int before = calls;
    // The request still carries the count the gate has just accepted, and a second check would
    // refuse that as a replay. The 200 therefore shows that the route relies on what the gate
    // noted in the request.
    handler(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(calls, before + 1);
    EXPECT_EQ(seenUser, k.user);
  }
  // Routes outside the gate are not looked at; their bodies are small.
  r = http::Request::Make("POST", "/Signin/");
  w = http::ResponseWriter();
  EXPECT_FALSE(HeaderGate(w, r));
  EXPECT_FALSE(w.WroteHeader());
  EXPECT_EQ(r.bodyLimit, small);
  EXPECT_FALSE(r.signedIn);
}

// A user name longer than any account's or directory user's can be, or
// holding a NUL or another control character, is a failed guess of its
// source, refused unchecked whichever way it comes (Basic at the head and
// at the route, Digest, /Signin/): the directory is never asked about it,
// and the source is closed for the failure delay. The longest name a user
// can have is asked about as any other.
TEST_F(GateTest, UserNamesNoUserCanHaveAreFailedGuessesOfTheirSource) {
  const std::string longer(SignInThrottle::kMaxUserBytes + 1, 'n'), longest(SignInThrottle::kMaxUserBytes, 'n');
  // The length has to be given. Built from the bare literal, the string would stop at the NUL and
  // become "admin", a user who exists. The 20 bytes are 5 for the name, 1 NUL and 14 for the rest.
  const std::string nul("admin\0@veltrane.test", 20);
  int asked = 0;
  // The road a name takes: through HeaderGate with Basic or Digest, straight to the wrapped
  // handler as if there were no gate, or in the query of /Signin/.
  enum Way { kBasicHead, kBasicRoute, kDigestHead, kSignin };
  struct Case {
    const char* what;
    Way way;
    std::string user;
    int directoryAsked;
  } cases[] = {
      {"Basic at the head", kBasicHead, longer, 0},      {"Basic at the route", kBasicRoute, longer, 0},
      {"Digest", kDigestHead, longer, 0},                {"/Signin/", kSignin, longer, 0},
      {"the longest name, at the head", kBasicHead, longest, 1},
      {"a NUL, at the head", kBasicHead, nul, 0},        {"a NUL, at the route", kBasicRoute, nul, 0},
      {"a NUL, to /Signin/", kSignin, nul, 0},           {"a tab, by Digest", kDigestHead, "ad\tmin", 0},
      {"DEL", kBasicHead, "admin\x7f", 0},               {"a C1 control", kBasicHead, "admin\xc2\x85", 0},
  };
  DigestReply challenge;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int type = c.way == kDigestHead ? AuthenticationTypeDigest : AuthenticationTypeBasic;
    // The cases switch between Basic and Digest, and DoInit takes a new type only after a reset.
    // The reset also opens the source that the case before has closed.
    ResetForTest();
    Init(type);
    // Stands in for the directory: it counts the questions and returns a default outcome, which
    // lets nobody in. Even the longest permitted name therefore ends in 401, but after one
    // question instead of none.
    SetDirectorySignIn([&](http::ResponseWriter&, http::Request&) {
      ++asked;
      return DirectoryOutcome{};
    });
    netx::httpx::RegisterRoute("/gated-long/", handler, true);
    // A Digest answer needs a nonce the service has issued, so the challenge is fetched first.
    // That request carries no remote address, so it has nothing to do with the source used below.
    if (type == AuthenticationTypeDigest) {
      http::ResponseWriter w;
      http::Request r = http::Request::Make("GET", "/gated-long/");
      ASSERT_TRUE(HeaderGate(w, r));
      challenge = ParseChallenge(w.Header().Get("WWW-Authenticate"));
    }
    auto send = [&](const std::string& user, const std::string& password) {
      http::ResponseWriter w;
      std::string query;
      // Escapes every byte that is not a letter or digit, so control bytes survive the query: 0xc2
      // becomes %C2, its high half 12 picking 'C' and its low half '2'. Reading the bytes as
      // unsigned matters, since isalnum is undefined for negative values.
      for (unsigned char b : user) {
        if (std::isalnum(b)) query.push_back(char(b));
        else query += "%" + std::string(1, "0123456789ABCDEF"[b >> 4]) + "0123456789ABCDEF"[b & 15];
      }
      http::Request r = http::Request::Make(
          "GET", c.way == kSignin ? "/Signin/?username=" + query + "&password=" + password : "/gated-long/");
      r.remoteIP = "10.3.3.3";
      r.remoteAddr = "10.3.3.3:5555";
      if (c.way == kBasicHead || c.way == kBasicRoute) r.header.Set("Authorization", BasicHeader(user, password));
      if (c.way == kDigestHead)
        r.header.Set("Authorization", DigestHeader(user, password, "GET", "/gated-long/", challenge, "00000001"));
      // The route case skips the gate through the short-circuit. The other header cases go on to
      // the handler if the gate lets them through, as in a server.
      if (c.way == kSignin) jwtSignInHandler(w, r);
      else if (c.way == kBasicRoute || !HeaderGate(w, r)) handler(w, r);
      return w;
    };
    const int before = asked;
    http::ResponseWriter w = send(c.user, kAdminPw);
    EXPECT_EQ(w.Status(), 401);
    EXPECT_GT(w.SendDelay().count(), 0) << "a failed guess waits for the failure delay";
    EXPECT_EQ(asked - before, c.directoryAsked);
    // These are the administrator's right credentials from the same address. A 429 instead of a
    // 200 shows that the refused name was counted against its source.
    EXPECT_EQ(send("admin", kAdminPw).Status(), 429) << "its source is closed";
  }
}

// A right answer to a nonce the service no longer holds (evicted by the
// challenges of others, or made up) is told "stale": the client retries
// with the new nonce instead of asking its user again. A wrong one is not.
TEST_F(GateTest, RightAnswerToAGoneNonceIsStale) {
  Init(AuthenticationTypeDigest);
  netx::httpx::RegisterRoute("/gated-stale/", handler, true);
  http::ResponseWriter w;
  http::Request r = http::Request::Make("PUT", "/gated-stale/x/");
  ASSERT_TRUE(HeaderGate(w, r));
  DigestReply gone = ParseChallenge(w.Header().Get("WWW-Authenticate"));
  EXPECT_EQ(w.Header().Get("WWW-Authenticate").find("stale"), std::string::npos);
  // Only the nonce is replaced; the opaque value is still the checker's own, so the nonce is the
  // one thing wrong with an otherwise right answer.
  gone.nonce = "bm90LWlzc3VlZC1oZXJl";
  for (const auto& [password, stale] : {std::pair{std::string(kAdminPw), true}, std::pair{std::string("nope"), false}}) {
    r = http::Request::Make("PUT", "/gated-stale/x/");
    r.header.Set("Authorization", DigestHeader("admin", password, "PUT", "/gated-stale/x/", gone, "00000001"));
    w = http::ResponseWriter();
    if (!HeaderGate(w, r)) handler(w, r);  // a wrong answer is the route's to refuse
    EXPECT_EQ(w.Status(), 401) << password;
    // Compares a truth value, so both directions are tested: the right password must bring stale
    // as the closing parameter, and the wrong one must not.
    EXPECT_EQ(w.Header().Get("WWW-Authenticate").ends_with(", stale=TRUE"), stale) << password;
  }
}

TEST_F(GateTest, DigestNonceCacheIsBounded) {
  DigestAuth d(DigestRealm, global::Ctx().paths.htdigest);
  // A checker of its own is asked for challenges that nobody answers, as a run of anonymous
  // requests would do. The test has force only while 1200 stays above the bound checked on the
  // next line.
  for (int i = 0; i < 1200; ++i) d.Challenge();
  EXPECT_LE(d.NonceCount(), DigestAuth::kCacheSize + DigestAuth::kTolerance + 1);
}

// Builds a compact token: header and payload in URL Base64, joined by a dot, and the HMAC of
// exactly that text as third part. The algorithm named in the header and the digest used are
// separate arguments, so callers must keep them in step. The MAC length follows the digest, 32
// bytes for SHA-256 and 64 for SHA-512.
std::string SignedToken(const std::string& header, const std::string& payload, const std::string& key,
                        const EVP_MD* md) {
  std::string in = Base64Encode(header, true) + "." + Base64Encode(payload, true);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(in.data()), in.size(), mac, &n);
  return in + "." + Base64Encode(std::string(reinterpret_cast<char*>(mac), n), true);
}

int64_t Now() { return int64_t(time(nullptr)); }

TEST_F(GateTest, SigninAndBearerTokens) {
  Init(AuthenticationTypeJWT);
  // A token from /Signin/.
  http::ResponseWriter sw;
  // The username appears twice in the query. The token is later found to belong to admin, so the
  // first value is the one that counts.
  http::Request sr = http::Request::Make("GET", "/Signin/?grant_type=password&username=admin&password=Adm1n%21pass&username=x");
  jwtSignInHandler(sw, sr);
  ASSERT_EQ(sw.Status(), 200) << sw.Body();
  auto j = nlohmann::json::parse(sw.Body());
  EXPECT_EQ(j["token_type"], "bearer");
  EXPECT_EQ(j["expires_in"], 1800);
  const std::string token = j["access_token"];
  Claims claims;
  std::string desc;
  ASSERT_EQ(ParseToken(token, kKey, Now(), claims, desc), TokenFault::None) << desc;
  EXPECT_EQ(claims.Username, "admin");
  // The tolerance of five seconds allows for the clock moving between the signing and this check.
  EXPECT_NEAR(double(claims.ExpiresAt), double(Now() + 1800), 5);
  EXPECT_EQ(sw.SendDelay().count(), 0);

  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // Tokens live for 60 seconds from the moment the table is built, which leaves ample time to run
  // through the cases.
  auto Claim = [](const std::string& user) {
    return R"({"Username":")" + user + R"(","exp":)" + std::to_string(Now() + 60) + "}";
  };
  const std::string admin = Claim("admin");
  // An empty error or message is not compared. Missing tokens, bad signatures and users without an
  // account give 401 with invalid_client; malformed, expired or not yet valid tokens give 400 with
  // invalid_request. The token that is both expired and signed with another key expects 401, so
  // the signature is judged before the dates.
  struct Case {
    std::string name, auth;
    std::string method;
    int status;
    std::string error;  // token error code text
    std::string message;
  } cases[] = {
      {"signin token", "Bearer " + token, "PUT", 200, "", ""},
      {"lower-case scheme", "bearer " + token, "GET", 200, "", ""},
      {"HS512", "Bearer " + SignedToken(R"({"alg":"HS512"})", admin, kKey, EVP_sha512()), "GET", 200, "", ""},
      {"no header", "", "GET", 401, "invalid_client", "No bearer token provided with request"},
      {"OPTIONS needs a token", "", "OPTIONS", 401, "invalid_client", "No bearer token provided with request"},
      {"capital scheme", "BEARER " + token, "GET", 400, "invalid_request", ""},
      {"other key", "Bearer " + SignedToken(hs256, admin, "another key", EVP_sha256()), "GET", 401,
       "invalid_client", "Token signature invalid, err:signature is invalid"},
      {"expired", "Bearer " + SignedToken(hs256, R"({"Username":"admin","exp":)" + std::to_string(Now() - 100) + "}",
                                          kKey, EVP_sha256()),
       "GET", 400, "invalid_request", ""},
      {"expired and other key",
       "Bearer " + SignedToken(hs256, R"({"Username":"admin","exp":1})", "k2", EVP_sha256()), "GET", 401,
       "invalid_client", ""},
      {"not yet valid",
       "Bearer " + SignedToken(hs256, R"({"Username":"admin","nbf":)" + std::to_string(Now() + 100) + "}", kKey,
                               EVP_sha256()),
       "GET", 400, "invalid_request", "Error parsing token in request, err:token is not valid yet"},
      {"alg none", "Bearer " + Base64Encode(R"({"alg":"none"})", true) + "." + Base64Encode(admin, true) + ".",
       "GET", 400, "invalid_request", "Error parsing token in request, err:signing method (alg) is unavailable."},
      {"two segments", "Bearer abc.def", "GET", 400, "invalid_request",
       "Error parsing token in request, err:token contains an invalid number of segments"},
      {"read-only user", "Bearer " + SignedToken(hs256, Claim("viewer"), kKey, EVP_sha256()), "PUT", 403, "",
       "User viewer rejected, method:PUT"},
      {"user without an account",
       "Bearer " + SignedToken(hs256, Claim("gone"), kKey, EVP_sha256()), "GET", 401, "invalid_client",
       "Token user has no account"},
      {"no user", "Bearer " + SignedToken(hs256, R"({"exp":)" + std::to_string(Now() + 60) + "}", kKey, EVP_sha256()),
       "GET", 401, "invalid_client", "Token user has no account"},
      {"no expiry", "Bearer " + SignedToken(hs256, R"({"Username":"admin"})", kKey, EVP_sha256()), "GET", 400,
       "invalid_request", "Error parsing token in request, err:token has no expiration time"},
      {"empty key", "Bearer " + SignedToken(hs256, admin, "", EVP_sha256()), "GET", 401, "invalid_client", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.auth.empty()) h.emplace_back("Authorization", c.auth);
    auto w = Call(c.method, "/r/", h);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    if (!c.error.empty()) {
      EXPECT_EQ(TokenError(w), c.error);
      EXPECT_NE(w.Body().find("http://127.0.0.1:8080/Signin/"), std::string::npos) << w.Body();
    }
    if (!c.message.empty()) { EXPECT_EQ(Message(w), c.message); }
  }
  // The expiry description names the time since expiry.
  auto w = Call("GET", "/r/", {{"Authorization", "Bearer " + SignedToken(hs256, R"({"exp":)" + std::to_string(Now() - 65) + "}", kKey, EVP_sha256())}});
  // A token that expired 65 seconds ago reads as expired by 1m and some seconds. Only the
  // beginning is compared, because the seconds depend on how long the call took. The token names
  // no user, yet the expiry is what gets reported, so the dates are judged before the user is
  // looked up.
  EXPECT_EQ(Message(w).rfind("Error parsing token in request, err:token is expired by 1m", 0), 0u) << Message(w);
  // Two Authorization values.
  w = Call("GET", "/r/", {{"Authorization", "Bearer " + token}, {"Authorization", "Bearer " + token}});
  // Both values are the same good token, and still the request is refused: the service does not
  // choose between two.
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(Message(w), "Error getting token from request");
}

TEST_F(GateTest, SigninRefusals) {
  Init(AuthenticationTypeBasic);  // the endpoint answers under every type
  // A delay belongs to failed sign-ins alone. A GET without any credentials counts as one of
  // those, while a wrong form, method or path is refused at once and is no guess at a password.
  struct Case {
    std::string method, target, contentType, body;
    int status;
    bool delayed;
  } cases[] = {
      {"GET", "/Signin/?username=admin&password=wrong", "", "", 401, true},
      {"GET", "/Signin/", "", "", 401, true},
      {"GET", "/signin/?username=admin&password=Adm1n%21pass", "", "", 200, false},
      {"POST", "/Signin/", "application/x-www-form-urlencoded",
       "grant_type=password&username=admin&password=Adm1n%21pass", 200, false},
      {"POST", "/Signin/", "application/x-www-form-urlencoded", "grant_type=client&username=admin", 400, false},
      // The form is known by its media type, whatever its letter case, blanks and parameters.
      {"POST", "/Signin/", "Application/X-WWW-Form-Urlencoded",
       "grant_type=password&username=admin&password=Adm1n%21pass", 200, false},
      {"POST", "/Signin/", "application/x-www-form-urlencoded ; charset=utf-8",
       "grant_type=password&username=admin&password=Adm1n%21pass", 200, false},
      {"POST", "/Signin/", "application/x-www-form-urlencodedx", "grant_type=password", 400, false},
      // Another body is refused for what it is, not for its method.
      {"POST", "/Signin/", "application/json", "{}", 400, false},
      {"POST", "/Signin/", "", "grant_type=password&username=admin&password=Adm1n%21pass", 400, false},
      {"DELETE", "/Signin/", "", "", 405, false},
      {"HEAD", "/Signin/", "", "", 200, false},
      // Deeper paths are not the route's.
      {"GET", "/Signin/x?username=admin&password=Adm1n%21pass", "", "", 404, false},
      {"GET", "/signin/x/y/", "", "", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    // The requests have no remote address and so share one source, which a 401 would close for the
    // cases that follow.
    Throttle().Reset();
    http::ResponseWriter w;
    http::Request r = http::Request::Make(c.method, c.target, c.body);
    if (!c.contentType.empty()) r.header.Set("Content-Type", c.contentType);
    jwtSignInHandler(w, r);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    EXPECT_EQ(w.SendDelay().count() > 0, c.delayed);
    if (c.status == 401) { EXPECT_EQ(Message(w), "Resource owner credentials invalid"); }
    if (c.status == 405) { EXPECT_NE(w.Header().Get("Allow").find("GET"), std::string_view::npos); }
    // The POST with grant_type=client is a proper form with an unsupported grant, so the text
    // about the content type does not apply to it. The other 400 answers must repeat the type they
    // received, or say that there was none.
    if (c.status == 400 && c.body.rfind("grant_type=client", 0) != 0) {
      EXPECT_EQ(Message(w), "A POST to /Signin/ takes an application/x-www-form-urlencoded body of "
                            "grant_type=password, username and password; this request has " +
                                (c.contentType.empty() ? "no Content-Type" : "Content-Type \"" + c.contentType + "\""));
    }
  }
  // The shortened text matches the password both as typed and as Adm1n%21pass, so a raw query
  // string in the log would be found as well.
  EXPECT_EQ(Log().find("Adm1n"), std::string::npos);  // the password never reaches the log
}

// A request served after its check no longer holds its source's turn: a
// second one from the same address is checked and served while the first
// is still in its handler (it used to wait and then be refused with 429).
TEST_F(GateTest, ServedRequestDoesNotHoldItsSourcesTurn) {
  for (int type : {AuthenticationTypeBasic, AuthenticationTypeJWT}) {
    SCOPED_TRACE(type);
    // The loop initialises the gate once for each scheme, and the second DoInit would be refused
    // without this reset.
    ResetForTest();
    Init(type);
    std::string cred = BasicHeader("admin", kAdminPw);
    if (type == AuthenticationTypeJWT) {
      http::ResponseWriter sw;
      http::Request sr = http::Request::Make("GET", "/Signin/?username=admin&password=Adm1n%21pass");
      jwtSignInHandler(sw, sr);
      ASSERT_EQ(sw.Status(), 200) << sw.Body();
      cred = "Bearer " + nlohmann::json::parse(sw.Body())["access_token"].get<std::string>();
    }
    Throttle().Reset();
    // Two signals: inside tells the test that the first request has reached its handler, and
    // release lets that request finish.
    std::promise<void> inside, release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    http::Handler slow = Wrap(
        [&](http::ResponseWriter& w, AuthRequest&) {
          // Only the first request to arrive stops here. The plain flag is enough because the
          // second request is not started before the first has set inside.
          if (std::exchange(first, false)) {
            inside.set_value();
            released.wait();
          }
          w.WriteHeader(200);
        },
        account::UserRoleIsAdmin);
    auto call = [&] {
      http::ResponseWriter w;
      http::Request r = http::Request::Make("GET", "/r/");
      r.remoteIP = "10.1.1.1";
      r.header.Add("Authorization", cred);
      slow(w, r);
      return w.Status();
    };
    // The async policy is required. A deferred call would not start before get(), so the wait on
    // the next line would not end.
    auto held = std::async(std::launch::async, call);
    inside.get_future().wait();
    // EXPECT rather than ASSERT, so that release is reached even after a failure. Leaving early
    // would make the destructor of held wait for a handler that nobody lets go.
    EXPECT_EQ(call(), 200);
    release.set_value();
    EXPECT_EQ(held.get(), 200);
  }
}

TEST_F(GateTest, RequestLimit) {
  Init(AuthenticationTypeBasic, 1u);
  const auto auth = std::make_pair(std::string("Authorization"), BasicHeader("admin", kAdminPw));
  http::ResponseWriter busy;
  http::Request busyReq = http::Request::Make("GET", "/busy/");
  // Takes the only place by hand, as if a request were being served. The return value is true when
  // the request is refused. ActiveThreadsDecreasing below gives the place back.
  ASSERT_FALSE(ActiveThreadsIncreasing(busy, busyReq));  // one request inside
  auto w = Call("GET", "/r/x/", {auth});
  EXPECT_EQ(w.Status(), 429);
  // The number includes the request being refused: one inside plus this one makes 2.
  EXPECT_EQ(Message(w), "Rejecting call, threads: 2, maxThreads: 1, url:/r/x/");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ActiveThreads(), 1u);  // the refused one has left again
  ActiveThreadsDecreasing();
  EXPECT_EQ(Call("GET", "/r/", {auth}).Status(), 200);

  unsigned zero = 0;
  // The argument is passed by reference and corrected in place: 0 becomes 1, since a limit of 0
  // would shut out every request.
  SetMaxThreads(zero);
  EXPECT_EQ(zero, 1u);
  EXPECT_EQ(MaxThreads(), 1u);
}

// A reader with more slow reads than the request limit (each waits for a
// peer that does not answer) takes the limit only up to the administrators'
// reserve: its further reads, and other readers', are refused 429 from the
// head, and an administrator is still served, again and again.
TEST_F(GateTest, SlowReadsOfOneReaderLeaveTheAdministratorServed) {
  Init(AuthenticationTypeBasic, 10u);
  SetAdminCheck(account::UserRoleIsAdmin);
  ASSERT_EQ(AdministratorsReserve(10), 2u);
  // Registered routes outlive this test, so the handler captures nothing and uses statics instead
  // of locals. They are assigned afresh on each run because a promise can be fulfilled once.
  static std::promise<void> release;
  static std::shared_future<void> released;
  release = std::promise<void>();
  released = release.get_future().share();
  netx::httpx::RegisterRoute("/slow-reads/",
                             Wrap(
                                 [](http::ResponseWriter& w, AuthRequest& ar) {
                                   // The wait has an end, so a failing test finishes instead of
                                   // hanging on its readers. Administrators pass without waiting.
                                   if (ar.Username == "viewer") released.wait_for(std::chrono::seconds(30));
                                   w.WriteHeader(200);
                                 },
                                 account::UserRoleIsAdmin),
                             true);
  // More handler threads than the limit of 10, so a refusal seen here comes from the limit and not
  // from a lack of threads.
  http::Server server({.handlerThreads = 10 + 16 + GateThreads(), .headerGate = HeaderGate},
                      netx::httpx::ServeRoutes);
  ASSERT_FALSE(server.Start());
  const int port = server.Port();
  // The source is the local address the client connects from. The readers and the administrator
  // use different loopback addresses, so the throttle and the request limit do not get mixed up.
  auto get = [port](const std::string& user, const std::string& pw, const char* source) {
    return testing::Exchange(
        port, "GET /slow-reads/x/ HTTP/1.1\r\nHost: x\r\nAuthorization: " + BasicHeader(user, pw) + "\r\n\r\n",
        source);
  };
  // With a limit of 10 and a reserve of 2, readers get 8 places, so 15 reads split into 8 that
  // wait inside and 7 refused.
  constexpr int kReads = 15;
  std::vector<std::future<std::string>> reads;
  for (int i = 0; i < kReads; ++i)
    reads.push_back(std::async(std::launch::async, [&] { return get("viewer", "V1ewer!pw", "127.0.0.5"); }));
  // Every read is in: eight inside, the others answered.
  auto answered = [&] {
    // A zero wait only asks whether an answer is there. This works until get() has been called on
    // the futures, so the counting comes before they are collected.
    return std::count_if(reads.begin(), reads.end(), [](const std::future<std::string>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  };
  // Polls for up to about ten seconds, until both halves are settled: the places are taken and the
  // surplus reads have been answered.
  for (int i = 0; i < 1000 && (ActiveThreads() < 8 || answered() < kReads - 8); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ActiveThreads(), 8u);
  EXPECT_EQ(answered(), kReads - 8);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(testing::Status(get("admin", kAdminPw, "127.0.0.6")), 200) << i;
  const std::string more = get("viewer", "V1ewer!pw", "127.0.0.7");
  EXPECT_EQ(testing::Status(more), 429) << more;
  // The ninth request is below the limit of 10 and still refused, because the last two places are
  // not open to readers. That is why the text names the reserve.
  EXPECT_NE(more.find("Rejecting call, threads: 9, maxThreads: 10 (2 kept for administrators), url:/slow-reads/x/"),
            std::string::npos)
      << more;
  // The waiting reads must be let go before their results are collected, or get() would block
  // until the handler's own wait runs out.
  release.set_value();
  int served = 0, refused = 0, other = 0;
  for (auto& f : reads) {
    const int status = testing::Status(f.get());
    (status == 200 ? served : status == 429 ? refused : other)++;
  }
  EXPECT_EQ(other, 0);
  EXPECT_EQ(served, 8);
  EXPECT_EQ(refused, kReads - 8);
  EXPECT_EQ(ActiveThreads(), 0u);
}

// Above a limit of 1 at least one place is kept for administrators: with a
// limit of 2 a reader's slow request leaves the other place to them.
TEST_F(GateTest, SmallLimitsKeepAPlaceForAdministrators) {
  // The pairs fit a fifth of the limit rounded down, raised to 1 for limits above 1: 9 gives 1, 10
  // gives 2 and 50 gives 10. A limit of 1 keeps nothing back, as otherwise readers could not be
  // served at all.
  const std::pair<unsigned, unsigned> reserves[] = {{0, 0}, {1, 0}, {2, 1}, {4, 1}, {5, 1}, {9, 1}, {10, 2}, {50, 10}};
  for (const auto& [limit, kept] : reserves) EXPECT_EQ(AdministratorsReserve(limit), kept) << limit;
  Init(AuthenticationTypeBasic, 2u);
  SetAdminCheck(account::UserRoleIsAdmin);
  http::ResponseWriter busy;
  http::Request slow = http::Request::Make("GET", "/slow/");
  ASSERT_FALSE(ActiveThreadsIncreasing(busy, slow));  // a reader's request inside
  netx::httpx::RegisterRoute("/small-limit/", handler, true);
  // Through the header gate, which decides who asks, then the route.
  auto get = [](const std::string& user, const std::string& pw) {
    Throttle().Reset();
    http::ResponseWriter w;
    http::Request r = http::Request::Make("GET", "/small-limit/x/");
    r.remoteIP = "127.0.0.1";
    r.header.Set("Authorization", BasicHeader(user, pw));
    // Takes the same road as a server: the gate first, and the routes only if it has not answered.
    if (!HeaderGate(w, r)) netx::httpx::ServeRoutes(w, r);
    return w;
  };
  // With a limit of 2 and a reserve of 1, the place taken above was the only one open to readers.
  // The administrator's request that follows fits into the other.
  auto reader = get("viewer", "V1ewer!pw");
  EXPECT_EQ(reader.Status(), 429);
  EXPECT_EQ(Message(reader),
            "Rejecting call, threads: 2, maxThreads: 2 (1 kept for administrators), url:/small-limit/x/");
  EXPECT_EQ(get("admin", kAdminPw).Status(), 200);
  EXPECT_EQ(calls, 1);
  ActiveThreadsDecreasing();
}

TEST_F(GateTest, ZeroLimitFromStartUpCountsAsOne) {
  // Zero is handed in through DoInit here, not through SetMaxThreads as in the limit test, and
  // must be raised to 1 on this road too.
  Init(AuthenticationTypeBasic, 0u);
  EXPECT_EQ(Call("GET", "/r/", {{"Authorization", BasicHeader("admin", kAdminPw)}}).Status(), 200);
}

TEST_F(GateTest, ClientFilter) {
  Init(AuthenticationTypeBasic, std::nullopt, "^192\\.168\\.1\\.");
  const auto auth = std::make_pair(std::string("Authorization"), BasicHeader("admin", kAdminPw));
  struct Case {
    std::string ip;
    int status;
  } cases[] = {
      {"192.168.1.20", 200}, {"192.168.2.20", 403}, {"127.0.0.1", 200},
      {"127.0.0.10", 403},  // the always-allowed addresses are anchored and escaped
      {"127x0x0x1", 403},   {"10.9.8.7", 200},    {"110.9.8.7", 403},
  };
  for (const auto& c : cases) {
    auto w = Call("GET", "/r/", {auth, {"Origin", "http://gui"}}, c.ip);
    EXPECT_EQ(w.Status(), c.status) << c.ip;
    // Also expected on the refusals: without this header a browser would not let the page's script
    // read the 403 and its message.
    EXPECT_EQ(w.Header().Get("Access-Control-Allow-Origin"), "http://gui");
    if (c.status == 403) {
      EXPECT_EQ(Message(w), "ClientFilter is preventing access. Client " + c.ip +
                                ":5555 does not meet host filter: ^192\\.168\\.1\\."); }
  }
  // A pattern that would shut the asking client out is refused; the old one stays.
  http::ResponseWriter w;
  http::Request r = http::Request::Make("PUT", "/x/");
  r.remoteIP = "192.168.1.20";
  Error err = SetClientFilterViaAPI(w, r, "^10\\.");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "ClientFilter not changed as this host would be filtered");
  EXPECT_EQ(ClientFilter(), "^192\\.168\\.1\\.");
  // An unfinished group is not a valid expression. It is refused with an error and, like the
  // pattern before it, leaves the filter in force.
  EXPECT_TRUE(SetClientFilterViaAPI(w, r, "("));
  EXPECT_EQ(ClientFilter(), "^192\\.168\\.1\\.");
  EXPECT_FALSE(SetClientFilterViaAPI(w, r, "192"));
  EXPECT_EQ(ClientFilter(), "192");
  // An empty pattern is not a filter that matches everything: it removes the filter, and
  // ClientFilter() then holds no value.
  EXPECT_FALSE(SetClientFilter(""));
  EXPECT_FALSE(ClientFilter());
  // A leftmost empty match lets nobody in.
  ASSERT_FALSE(SetClientFilter("a*"));
  EXPECT_EQ(Call("GET", "/r/", {auth}, "127.0.0.1").Status(), 403);
}

// A password file missing, or damaged from outside while the service runs,
// answers 401 once and comes back from the accounts document; a damaged one
// is kept aside first.
TEST_F(GateTest, MissingOrDamagedPasswordFileAnswers401AndComesBackFromTheDocument) {
  Init(AuthenticationTypeBasic);
  // A password changed since the defaults must survive the rebuild.
  {
    std::lock_guard lock(account::AccountsMutex());
    auto accts = account::LoadLocked();
    auto admin = accts->GetAccount("admin");
    // Differs from the default password, so a file rebuilt from the defaults instead of the
    // accounts document would fail the second sign-in below.
    admin->BasicAuthentication->UserPassword = "N3w!admin";
    admin->AddAuthEntry();
    ASSERT_FALSE(accts->Save(true, true, false, false));
  }
  const std::string& path = global::Ctx().paths.htpasswd;
  const std::string before = Read(path);
  // In each case the file is unusable as a whole. One stray line after good entries is enough, and
  // the oversized file is a single byte above the limit.
  const struct {
    const char* how;
    std::optional<std::string> text;  // none: removed
  } cases[] = {
      {"removed", std::nullopt},
      {"garbage", "\x01\x02 not a password line\nnor this\n"},
      {"a line added", before + "stray line\n"},
      {"a line longer than any entry first", std::string(70000, 'x') + "\n" + before},
      {"too large", std::string(file::kPasswordFileLimit + 1, '#')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Clears what the previous case set aside, so that the count at the end belongs to this case
    // alone.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
      if (e.path().filename().string().rfind("htpasswd.damaged-", 0) == 0) std::filesystem::remove(e.path());
    std::filesystem::remove(path);
    if (c.text) Write(path, *c.text);
    auto w = Call("GET", "/r/", {{"Authorization", BasicHeader("admin", "N3w!admin")}});
    // The password is right, but there was no usable file to check it against. The refusal still
    // triggers the repair, so the same request succeeds when it is sent again.
    EXPECT_EQ(w.Status(), 401);
    EXPECT_EQ(Message(w),
              "Password files are missing, returning unauthorized status. Recreating authentication files.");
    // Only the size is compared; the sign-in that follows shows that the contents work.
    EXPECT_EQ(Read(path).size(), before.size());
    EXPECT_EQ(Call("GET", "/r/", {{"Authorization", BasicHeader("admin", "N3w!admin")}}).Status(), 200);
    size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
      if (e.path().filename().string().rfind("htpasswd.damaged-", 0) == 0) {
        ++aside;
        // The copy set aside must hold the damaged bytes unchanged. A file that was removed leaves
        // nothing to keep, so no copy is expected for that case.
        if (c.text) EXPECT_EQ(Read(e.path().string()), *c.text);
      }
    EXPECT_EQ(aside, c.text ? 1u : 0u);
  }
  EXPECT_EQ(ActiveThreads(), 0u);
}

TEST_F(GateTest, FailureInHandlerAnswers500) {
  Init(AuthenticationTypeBasic);
  // The exception has to stop at the wrapper: it becomes a 500 with the exception's text, and the
  // request's place is given back although the handler did not return normally.
  auto h = Wrap([](http::ResponseWriter&, AuthRequest&) { throw std::runtime_error("boom"); },
                account::UserRoleIsAdmin);
  http::ResponseWriter w = AsAdmin(h);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(Message(w), "Error recovering from panic, error:boom");
  EXPECT_EQ(ActiveThreads(), 0u);
}

// A body that cannot be parsed for want of memory ends that request (503,
// try again), and the next request is served.
TEST_F(GateTest, ParseOutOfMemoryAnswers503AndServesTheNext) {
  Init(AuthenticationTypeBasic);
  // The closing "{}]" takes up the comma after the last repeated object. The text is therefore
  // valid JSON, and memory is the one reason its parsing can fail.
  std::string body = "[";
  for (int i = 0; i < 2000; ++i) body += R"({"a":[1,2,{"b":"c"}]},)";
  body += "{}]";
  auto h = Wrap(
      [&body](http::ResponseWriter& w, AuthRequest&) {
        nlohmann::json j;
        {
          // The inner scope ties the failing allocations to the parse. When the exception leaves
          // it, the guard is destroyed first, so writing the 503 answer is not affected.
          testing::FailingAllocations fail(500);
          (void)json::Parse(body, j);
        }
        w.WriteHeader(200);
      },
      account::UserRoleIsAdmin);
  http::ResponseWriter w = AsAdmin(h);
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.Header().Get("Retry-After"), "5");
  EXPECT_EQ(Message(w), "Not enough memory to serve this request now; try again later.");
  EXPECT_EQ(ActiveThreads(), 0u);
  EXPECT_EQ(Call("GET", "/r/", {{"Authorization", BasicHeader("admin", kAdminPw)}}).Status(), 200);
}

TEST_F(GateTest, SecondInitIsRefused) {
  Init(AuthenticationTypeBasic);
  // The call returns no error to its caller. The refusal shows in the log and in the type staying
  // what it was.
  DoInit(basic, digest, AuthenticationTypeJWT, "", std::nullopt, nullptr);
  EXPECT_EQ(AuthenticationType(), AuthenticationTypeBasic);
  EXPECT_NE(Log().find("Only one authentication type can be active at a time."), std::string::npos);
}

TEST_F(GateTest, RefusalsReachTheAuditLogWithoutSecrets) {
  // The audit path belongs to the whole process, so it is remembered here and put back at the end
  // for the tests that follow.
  const std::string saved = logx::GetAuditLogPath();
  logx::DoInit(false);
  // The path must be set before the log is opened, so that the records land in this test's
  // directory.
  logx::SetAuditLogPath(dir / "audit.txt");
  logx::OpenAuditLog();
  Init(AuthenticationTypeBasic);
  Call("GET", "/r/", {{"Authorization", BasicHeader("admin", "Wr0ng!pw")}});
  // A name from the credentials is recorded with its control characters
  // written out, never raw.
  Call("GET", "/r/", {{"Authorization", BasicHeader(std::string("admin\0\x1b[2J", 10), "Wr0ng!pw")}});
  http::ResponseWriter w;
  http::Request r = http::Request::Make("GET", "/Signin/?username=admin&password=S3cret!pw");
  r.remoteIP = "127.0.0.3";  // a source of its own: 127.0.0.1 has just failed
  r.remoteAddr = "127.0.0.3:5555";
  // Goes to the sign-in handler directly, without the throttle reset that Call performs, which is
  // why this request needs an address that has not failed before.
  jwtSignInHandler(w, r);
  EXPECT_EQ(w.Status(), 401) << w.Body();
  const std::string audit = Read(dir / "audit.txt");
  EXPECT_NE(audit.find("|status code:401|user:admin|path:/r/"), std::string::npos) << audit;
  EXPECT_NE(audit.find("path:/Signin/"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("Wr0ng"), std::string::npos);
  EXPECT_EQ(audit.find("S3cret"), std::string::npos);
  EXPECT_NE(audit.find("|user:admin\\x00\\x1b[2J|path:/r/"), std::string::npos) << audit;
  // The explicit length of 6 keeps the NUL in the searched text. Without it the search would be
  // for plain "admin", which the log rightly contains.
  EXPECT_EQ(audit.find(std::string("admin\0", 6)), std::string::npos);
  logx::SetAuditLogPath(saved);
}

// Through the real server, with curl as the client.
class GateServerTest : public GateTest {
 protected:
  // No header gate is set in the options, so the wrapped handler makes the whole decision. The
  // callback reads the handler member for each request, and /Signin/ paths bypass it. The address
  // is put together after Start, once the port is known.
  void Serve(int type, std::optional<unsigned> max, int handlerThreads = 2) {
    Init(type, max);
    server = std::make_unique<http::Server>(http::ServerOptions{.handlerThreads = handlerThreads},
                                            [this](http::ResponseWriter& w, http::Request& r) {
                                              if (r.path.starts_with("/Signin/")) return jwtSignInHandler(w, r);
                                              handler(w, r);
                                            });
    ASSERT_FALSE(server->Start());
    base = "http://127.0.0.1:" + std::to_string(server->Port());
  }
  testing::RunResult Curl(std::vector<std::string> args) {
    // The -i option puts status line and headers into the output, where the tests look for them.
    // The 20 seconds bound a request that is not answered, and must stay longer than the delay of
    // a refused sign-in.
    args.insert(args.begin(), {"-s", "-i", "--max-time", "20"});
    return testing::Curl(args);
  }
  std::unique_ptr<http::Server> server;
  std::string base;
};

TEST_F(GateServerTest, BasicWithCurl) {
  Serve(AuthenticationTypeBasic, std::nullopt);
  auto r = Curl({"-u", std::string("admin:") + kAdminPw, base + "/r/"});
  EXPECT_NE(r.out.find("HTTP/1.1 200"), std::string::npos) << r.out;
  r = Curl({"-u", "admin:wrong", base + "/r/"});
  EXPECT_NE(r.out.find("HTTP/1.1 401"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Www-Authenticate: Basic realm=\"Quorvane Corporation\"\r\n"), std::string::npos) << r.out;
  r = Curl({"-u", "viewer:V1ewer!pw", "-X", "PUT", base + "/r/"});
  EXPECT_NE(r.out.find("HTTP/1.1 403"), std::string::npos) << r.out;
}

TEST_F(GateServerTest, DigestWithCurl) {
  Serve(AuthenticationTypeDigest, std::nullopt);
  // curl sends the request once without credentials and again with its answer to the challenge, so
  // the output holds two responses. The test therefore looks for a 200 anywhere in it, and for
  // none at all when the password is wrong.
  auto r = Curl({"--digest", "-u", std::string("admin:") + kAdminPw, base + "/r/?q=1"});
  EXPECT_NE(r.out.find("HTTP/1.1 200"), std::string::npos) << r.out;
  EXPECT_EQ(seenUser, "admin");
  r = Curl({"--digest", "-u", "admin:wrong", base + "/r/"});
  EXPECT_EQ(r.out.find("HTTP/1.1 200"), std::string::npos) << r.out;
}

TEST_F(GateServerTest, SecondRequestBeyondTheLimitGets429) {
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  bool first = true;
  Serve(AuthenticationTypeBasic, 1u);
  // Replaces the handler that Serve installed. This has to come after Serve, whose Init would
  // overwrite it, and before the first request is sent.
  handler = Wrap(
      [&](http::ResponseWriter& w, AuthRequest&) {
        if (std::exchange(first, false)) {
          entered.set_value();
          // Bounded, so a test that fails before releasing does not keep the server's thread for
          // good.
          releaseFuture.wait_for(std::chrono::seconds(20));
        }
        w.WriteHeader(200);
      },
      account::UserRoleIsAdmin);
  const std::string user = std::string("admin:") + kAdminPw;
  auto slow = std::async(std::launch::async, [&] { return Curl({"-u", user, base + "/slow/"}); });
  // The second request is sent only when the first is known to be inside; otherwise either of them
  // might be the one refused.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = Curl({"-u", user, base + "/fast/"});
  // Released before the checks, so the slow request can finish whatever they find. Of the two
  // handler threads it held one, which left the other free to answer the 429.
  release.set_value();
  EXPECT_NE(r.out.find("HTTP/1.1 429"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Rejecting call, threads: 2, maxThreads: 1, url:/fast/"), std::string::npos) << r.out;
  EXPECT_NE(slow.get().out.find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(GateServerTest, RefusedSigninWaitsWithoutHoldingAThread) {
  // One handler thread: the delayed refusal must not keep it.
  Serve(AuthenticationTypeJWT, std::nullopt, 1);
  // Written by the thread that runs the refused client and read by the test, hence atomic.
  std::atomic<bool> refusedDone{false};
  auto refused = std::async(std::launch::async, [&] {
    auto r = Curl({base + "/Signin/?username=admin&password=nope"});
    refusedDone = true;
    return r;
  });
  // Wait for the refusal to be on its way, then sign in properly.
  for (int i = 0; i < 6000 && Log().find("Resource owner credentials invalid") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The log line shows that the refusal has been decided, while its answer is still being held
  // back. Only from here on does the second sign-in prove anything about the single thread.
  ASSERT_NE(Log().find("Resource owner credentials invalid"), std::string::npos);
  // From another address: the failing one waits for its turn.
  auto ok = Curl({"--interface", "127.0.0.2", base + "/Signin/?username=admin&password=Adm1n%21pass"});
  EXPECT_NE(ok.out.find("HTTP/1.1 200"), std::string::npos) << ok.out;
  EXPECT_FALSE(refusedDone.load());  // the token came while the refusal was still waiting
  auto r = refused.get();
  EXPECT_NE(r.out.find("HTTP/1.1 401"), std::string::npos) << r.out;
  // The token opens a protected route.
  const std::string token = nlohmann::json::parse(testing::BodyOf(ok.out))["access_token"];
  r = Curl({"-H", "Authorization: Bearer " + token, base + "/r/"});
  EXPECT_NE(r.out.find("HTTP/1.1 200"), std::string::npos) << r.out;
}

// An IPv4 client inside IPv6 (under 6to4, any /64 of its /48; behind a
// translator; on the dual-stack listener, where it arrives mapped) is the
// source of its IPv4 address whichever way it comes: a failed guess through
// one form closes the others, the next address of its /24 is a source of
// its own, each form signs in once the source opens again, and the bound of
// open connections per source counts all the forms together.
TEST_F(GateServerTest, AnIPv4ClientInsideIPv6IsItsIPv4Source) {
  // The forms of 192.0.2.`o`.
  auto formsOf = [](int o) {
    const std::string d = std::to_string(o);
    return std::vector<std::string>{"2002:c000:20" + d + "::1", "2002:c000:20" + d + ":ffff::2",
                                    "64:ff9b::c000:20" + d, "64:ff9b:1::c000:20" + d, "192.0.2." + d};
  };
  const std::vector<std::string> forms = formsOf(1), fresh = formsOf(3);
  const char* neighbour = "2002:c000:202::1";  // 192.0.2.2
  // The addresses are put on the loopback of a separate network namespace, so the host's own
  // network is not touched. Where such a namespace cannot be made, the test is skipped at the end.
  bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    std::string line = "ip link set lo up && ip addr add 192.0.2.1/32 dev lo && ip addr add 192.0.2.3/32 dev lo";
    for (const auto* list : {&forms, &fresh})
      for (const std::string& a : *list)
        if (a.find(':') != std::string::npos) line += " && ip -6 addr add " + a + "/128 dev lo nodad";
    ASSERT_EQ(testing::Sh(line + " && ip -6 addr add " + neighbour + "/128 dev lo nodad"), 0);
    Init(AuthenticationTypeBasic);
    netx::httpx::RegisterRoute("/carried/", handler, true);
    constexpr int kPerSource = 8;
    // One loop takes the connections, in the order they came.
    http::Server s(
        {.handlerThreads = 8, .ioThreads = 1, .maxConnectionsPerSource = kPerSource, .headerGate = HeaderGate},
        netx::httpx::ServeRoutes);
    ASSERT_FALSE(s.Start());
    auto get = [&](const std::string& from, const std::string& pw) {
      return testing::Status(testing::Exchange(
          s.Port(), "GET /carried/ HTTP/1.1\r\nHost: x\r\nAuthorization: " + BasicHeader("admin", pw) + "\r\n\r\n",
          from.c_str()));
    };
    // The wrong guess's refusal waits until its source opens again.
    auto guess = std::async(std::launch::async, [&] { return get(forms[0], "wrong"); });
    int closed = 200;
    // Until the wrong guess has been judged, the right password still gets 200 through the second
    // form. The loop asks until the answer turns to 429, and gives up after 200 tries.
    for (int i = 0; i < 200 && (closed = get(forms[1], kAdminPw)) != 429; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(closed, 429);
    for (const std::string& from : forms) EXPECT_EQ(get(from, kAdminPw), 429) << from << ": the same source, closed";
    EXPECT_EQ(get(neighbour, kAdminPw), 200);
    // Waiting for the held answer also waits for the source to open again, so the sign-ins in the
    // next loop are not refused.
    EXPECT_EQ(guess.get(), 401);
    for (const std::string& from : forms) EXPECT_EQ(get(from, kAdminPw), 200) << from;

    // Connections held open through 6to4 by an address that sent nothing
    // before take the source's bound: no form of the address gets another
    // (refused connections are never counted).
    std::vector<int> held;
    for (int i = 0; i < kPerSource; ++i) {
      held.push_back(testing::DialLocal(s.Port(), fresh[0].c_str()));
      // The header is left unfinished, so the server keeps waiting for the rest and the connection
      // stays open.
      testing::SendAll(held.back(), "GET /carried/ HTTP/1.1\r\nX-Slow: ");
    }
    EXPECT_EQ(std::count(held.begin(), held.end(), -1), 0);
    // 503 tells the bound on connections apart from the throttle's 429. It applies to each form,
    // although all eight open connections came through the first one.
    for (const std::string& from : fresh) EXPECT_EQ(get(from, kAdminPw), 503) << from;
    EXPECT_EQ(get(neighbour, kAdminPw), 200);
    // Closed inside the namespace callback, before the server declared there is destroyed.
    for (int fd : held) close(fd);
  });
  if (!made) GTEST_SKIP() << "cannot make a network namespace";
}

}  // namespace
}  // namespace veltrane::auth
