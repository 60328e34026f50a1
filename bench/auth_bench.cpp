// Requests through the request gate, handler calls in process (no sockets):
// an unprotected handler, then the same handler behind the gate with Basic
// credentials ({SHA} htpasswd), with a bearer token, and refused without
// credentials. The difference is the cost of the gate per request.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "account/account.h"
#include "global/context.h"
#include "global/defaultfiles.h"
#include "global/deployment.h"
#include "global/paths.h"
#include "libs/auth/checkers.h"
#include "libs/auth/encoding.h"
#include "libs/auth/gate.h"
#include "libs/auth/jwt.h"
#include "libs/auth/passwordfile.h"
#include "libs/logx/log.h"
#include "platform/http/http.h"

namespace {

using namespace veltrane;

// Each gated benchmark builds a Setup, which fills a temporary directory with credential files,
// initialises the account and auth modules from them and wraps Handler in the gate; Run then sends
// requests through the result. The paths, accounts and gate settings are process-wide, so only one
// Setup may live at a time, and its destructor resets the gate before the next one. BM_Unprotected
// needs none of this and calls Handler directly.
constexpr const char* kPassword = "Adm1n!pass";
const std::string kKey = "0123456789abcdefghijklmnopqrstuvwxyz";

void Handler(http::ResponseWriter& w, auth::AuthRequest&) {
  w.WriteHeader(200);
  w.Write("{}");
}

struct Setup {
  std::string dir;
  http::Handler gated;
  std::string token;

  // The type selects which kind of credentials the gate checks; everything else is the same for
  // each benchmark. The paths must be set first, since all later steps take their file names from
  // them.
  explicit Setup(int type) {
    char tmpl[] = "/tmp/veltrane-auth-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/tmp");
    global::Ctx().paths = global::Paths(dir, dir + "/tmp");
    std::filesystem::create_directories(global::Ctx().paths.support);
    global::CreateLastRequestFile();
    logx::SetLogging(dir + "/service.log", "error", 20'000'000);
    // The numbers key the three credential files: 0 htpasswd, 1 htdigest, 2 htjwt.
    account::DoInit(std::string(auth::DigestRealm),
                    {{0, global::Ctx().paths.htpasswd}, {1, global::Ctx().paths.htdigest}, {2, global::Ctx().paths.htjwt}},
                    {{"peer2peer", {}}});
    // The temporary stream closes at the end of the statement, so the load below reads a whole
    // file. The password is pasted in unescaped and must not contain a quote or backslash.
    std::ofstream(global::Ctx().paths.persistent + "/deployment.json")
        << R"({"AdminPassword":")" << kPassword << R"(","JWTKey":")" << auth::Base64Encode(kKey, false) << R"("})";
    (void)global::LoadDeploymentSettings(global::Ctx().paths.persistent);
    global::CreateDefaultBasicAuthenticationFile();
    global::CreateDefaultDigestAuthenticationFile();
    global::CreateDefaultJWTAuthenticationFile();
    global::CreateDefaultAccountsFile();
    account::Load();
    auth::ResetForTest();
    // The key has to match the one in the deployment file and the one that signs the token below,
    // or the bearer requests would be refused.
    auth::SetJWTKeyBase64(auth::Base64Encode(kKey, false));
    auth::DoInit(std::make_shared<auth::BasicAuth>(auth::DigestRealm, global::Ctx().paths.htpasswd),
                 std::make_shared<auth::DigestAuth>(auth::DigestRealm, global::Ctx().paths.htdigest), type, "",
                 std::nullopt, account::ValidateJWTPassword);
    gated = auth::Wrap(Handler, account::UserRoleIsAdmin);
    // Expiry in seconds since the epoch, one hour ahead, so the token stays valid throughout the
    // run.
    const int64_t exp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        3600;
    (void)auth::SignToken(kKey, "admin", exp, token);
  }
  ~Setup() {
    auth::ResetForTest();
    std::filesystem::remove_all(dir);
  }
};

void Run(benchmark::State& state, const http::Handler& h, const std::string& authorization) {
  for (auto _ : state) {
    // Request and writer are new in each iteration, so no state carries over. Building them is
    // timed too, but equally in all four benchmarks, so it cancels out when they are compared.
    http::Request r = http::Request::Make("GET", "/Compute/Fans/");
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:40000";
    // An empty string means no Authorization header at all, not an empty one.
    if (!authorization.empty()) r.header.Set("Authorization", authorization);
    http::ResponseWriter w;
    h(w, r);
    benchmark::DoNotOptimize(w.Status());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Unprotected(benchmark::State& state) {
  http::Handler h = [](http::ResponseWriter& w, http::Request& r) {
    // Builds by hand the AuthRequest that Handler expects, giving Run an http::Handler just like
    // the gated one.
    auth::AuthRequest ar{r, ""};
    Handler(w, ar);
  };
  Run(state, h, "");
}
BENCHMARK(BM_Unprotected);

void BM_GateBasic(benchmark::State& state) {
  Setup s(auth::AuthenticationTypeBasic);
  // The header value is encoded once, before the loop; the timed part holds only its checking.
  Run(state, s.gated, "Basic " + auth::Base64Encode(std::string("admin:") + kPassword, false));
}
BENCHMARK(BM_GateBasic);

void BM_GateBasicRefused(benchmark::State& state) {
  Setup s(auth::AuthenticationTypeBasic);
  Run(state, s.gated, "");
}
BENCHMARK(BM_GateBasicRefused);

void BM_GateJWT(benchmark::State& state) {
  Setup s(auth::AuthenticationTypeJWT);
  Run(state, s.gated, "Bearer " + s.token);
}
BENCHMARK(BM_GateJWT);

}  // namespace

BENCHMARK_MAIN();
