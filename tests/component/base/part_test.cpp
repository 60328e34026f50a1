// A tree's sub-collections as rows: the document is filled in row order,
// the sub-route table serves the rows inside the tree, and a row with a
// handler of its own answers its route under the device, served through
// the route registry behind the Basic gate.
#include "component/base/part.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "../../global/files_fixture.h"
#include "component/base/resource.h"
#include "global/context.h"
#include "libs/auth/encoding.h"
#include "libs/auth/gate.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/writer.h"

namespace veltrane::component {
namespace part_test {
namespace {

namespace httpx = netx::httpx;

// The names the rows' fills ran with, in the order they ran.
struct Filled {
  std::vector<std::string> filled;
};

base::Part<Filled> Row(std::string_view name, bool last = false, bool inSummary = false) {
  return {.name = name,
          .fill = [name](Filled& l) { l.filled.emplace_back(name); },
          .last = last,
          .inSummary = inSummary};
}

TEST(PartRows, FilledInRowOrderWithTheLastOnesAfterAndTheSummaryAlone) {
  const std::vector<base::Part<Filled>> parts{Row("Accounts"), Row("Performance", true), Row("Media"),
                                           Row("Support", false, true), {.name = "Pools"}};
  Filled full;
  base::Fill(parts, full);
  EXPECT_EQ(full.filled, (std::vector<std::string>{"Accounts", "Media", "Support", "Performance"}));
  Filled summary;
  base::Fill(parts, summary, true);
  EXPECT_EQ(summary.filled, (std::vector<std::string>{"Support"}));
  // Only what the document links takes a place in it.
  EXPECT_EQ(base::Names(parts),
            (std::vector<std::string_view>{"Accounts", "Performance", "Media", "Support"}));
  // A row with neither a sub-route nor a route of its own is no sub-route.
  std::vector<std::string_view> routed;
  for (const base::SubRoute& s : base::SubRoutes(parts)) routed.push_back(s.name);
  EXPECT_TRUE(routed.empty());
}

std::string Sha1Base64(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return auth::Base64Encode(std::string(reinterpret_cast<char*>(d), sizeof d), false);
}

// Answers 200 with `text` as the body.
std::function<void(base::Call&)> TreeAnswer(std::string text) {
  return [text](base::Call& c) { httpx::Page200HandlerFuncWithBody(c.w, c.r, text); };
}
http::Handler OwnAnswer(std::string text) {
  return [text](http::ResponseWriter& w, http::Request& r) { httpx::Page200HandlerFuncWithBody(w, r, text); };
}

class PartTree : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    Write(global::Ctx().paths.htpasswd, "admin:{SHA}" + Sha1Base64("Adm1n!pw") + "\n");
    auth::ResetForTest();
    auth::DoInit(std::make_shared<auth::BasicAuth>(auth::DigestRealm, global::Ctx().paths.htpasswd),
                 std::make_shared<auth::DigestAuth>(auth::DigestRealm, global::Ctx().paths.htdigest),
                 auth::AuthenticationTypeBasic, "", std::nullopt, nullptr);
    base::SetAdminCheck([](const std::string& user) { return user == "admin"; });
    static bool registered = false;
    if (!registered) Register();
    registered = true;
  }
  void TearDown() override {
    base::SetAdminCheck(nullptr);
    auth::ResetForTest();
    ServiceFilesTest::TearDown();
  }

  static void Register() {
    static const base::Service svc;
    static const std::vector<base::Part<Filled>> parts{
        {.name = "Files", .serve = TreeAnswer("tree Files")},
        {.name = "Clock", .serve = TreeAnswer("tree Clock"), .own = OwnAnswer("own Clock")},
        {.name = "Accounts", .own = OwnAnswer("own Accounts")},
    };
    base::RegisterTree({.root = "/PartTree/Devices/",
                        .top = "PartTree",
                        .name = "PartTree",
                        .methods = [](bool) { return base::ReadOnlyMethods(); },
                        .known = [](base::Call& c) { return c.uc.reqID == "d1"; },
                        .text = [](base::Call&, base::Form) { return std::string("{}"); },
                        .routes = base::SubRoutes(parts),
                        .device = "d1",
                        .defaultMessage = "PartTree default route."},
                       svc);
  }

  static http::ResponseWriter Get(const std::string& path) {
    http::Request r = http::Request::Make("GET", path);
    r.host = "127.0.0.1:8080";
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:5555";
    r.header.Set("Authorization", "Basic " + auth::Base64Encode("admin:Adm1n!pw", false));
    http::ResponseWriter w;
    httpx::ServeRoutes(w, r);
    return w;
  }
};

TEST_F(PartTree, OwnRouteAnswersAsLinkedAndInLowerCaseTheTreeEveryOtherSpelling) {
  struct {
    std::string path;
    int status;
    std::string body;  // contained in the answer
  } cases[] = {
      {"/PartTree/Devices/d1/Clock/", 200, "own Clock"},
      {"/parttree/devices/d1/clock/", 200, "own Clock"},
      {"/PartTree/Devices/d1/CLOCK/", 200, "tree Clock"},
      {"/PartTree/Devices/d1/Clock", 301, ""},
      {"/PartTree/Devices/d1/Accounts/", 200, "own Accounts"},
      {"/parttree/devices/d1/accounts/", 200, "own Accounts"},
      {"/PartTree/Devices/d1/ACCOUNTS/", 404, "PartTree default route."},
      {"/PartTree/Devices/d1/fILES/", 200, "tree Files"},
      {"/PartTree/Devices/d2/Clock/", 400, "Invalid device ID."},
  };
  for (const auto& c : cases) {
    http::ResponseWriter w = Get(c.path);
    EXPECT_EQ(w.Status(), c.status) << c.path << " " << w.Body();
    EXPECT_NE(w.Body().find(c.body), std::string::npos) << c.path << " " << w.Body();
  }
  EXPECT_EQ(Get("/PartTree/Devices/d1/Clock").Header().Get("Location"), "/PartTree/Devices/d1/Clock/");
}

// A root with a second tree for the requests that name an enclosure
// address: each request is served by one of them, whichever was registered
// first, and registering the root's own tree again keeps the other.
TEST_F(PartTree, EnclosureAddressChoosesTheRootsSecondTree) {
  static const base::Service svc;
  auto tree = [](bool proxied) {
    const std::string who = proxied ? "enclosure tree" : "own tree";
    return base::Tree{.proxied = proxied,
                      .root = "/PairTree/Devices/",
                      .top = "PairTree",
                      .name = "PairTree",
                      .methods = [](bool) { return base::ReadOnlyMethods(); },
                      .text = [](base::Call&, base::Form) { return std::string("{}"); },
                      .routes = {{.name = "Who", .serve = TreeAnswer(who)}},
                      .defaultMessage = "PairTree default route."};
  };
  base::RegisterTree(tree(true), svc);
  base::RegisterTree(tree(false), svc);
  base::RegisterTree(tree(false), svc);
  struct {
    std::string path;
    std::string body;
  } cases[] = {
      {"/PairTree/Devices/d1/Who/", "own tree"},
      {"/PairTree/Devices/d1/Who/?IPAddress=192.0.2.7", "enclosure tree"},
      {"/PairTree/Devices/d1/Who/?SlotNumber=1", "own tree"},
      {"/pairtree/devices/d1/who/?IPAddress=192.0.2.7", "enclosure tree"},
  };
  for (const auto& c : cases) {
    http::ResponseWriter w = Get(c.path);
    EXPECT_EQ(w.Status(), 200) << c.path << " " << w.Body();
    EXPECT_NE(w.Body().find(c.body), std::string::npos) << c.path << " " << w.Body();
  }
  EXPECT_EQ(Get("/PairTree/").Status(), 403);
}

}  // namespace
}  // namespace part_test
}  // namespace veltrane::component
