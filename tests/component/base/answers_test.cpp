// What the access server answers, request by request, where the dispatcher,
// the device tree and the GUI pages meet: HEAD of collections that look
// nothing up, a change without a body against one without If-Match,
// sub-routes the device has no collection for, paths spelt in lower case,
// and changes sent to trees the access server does not serve. Each case is
// (method, path, headers, body) -> (status, ETag present, what the body
// holds), asked of the real executable with the fake search engine.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/accessserver.h"

namespace veltrane::testing {
namespace {

using json = nlohmann::json;

constexpr const char* kNoMessage = R"("Message": "",)";

struct Case {
  std::string method;
  std::string path;  // "{dev}" stands for the device's path
  std::string headers;
  std::optional<std::string> body;  // nullopt: the request carries no body at all
  int status = 0;
  bool etag = false;
  std::string holds;  // a text the answer's body holds; "" for no body
};

class Answers : public AccessServer {
 protected:
  // The request as written, without a Content-Length when it has no body.
  std::string Ask(const Case& c, bool signedIn = true) {
    std::string path = c.path;
    if (size_t at = path.find("{dev}"); at != std::string::npos) path.replace(at, 5, Path());
    std::string req = c.method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_) + "\r\n" +
                      (signedIn ? kAuth : "") + c.headers;
    if (c.body) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(c.body->size()) + "\r\n";
    return Exchange(http_, req + "\r\n" + c.body.value_or(""));
  }
  void Check(const std::vector<Case>& cases, bool signedIn = true) {
    for (const Case& c : cases) {
      const std::string a = Ask(c, signedIn);
      const std::string what = c.method + " " + c.path + " " + c.headers + (c.body ? "with body" : "without body");
      EXPECT_EQ(Status(a), c.status) << what << "\n" << a;
      EXPECT_EQ(!Header(a, "Etag").empty(), c.etag) << what << "\n" << a;
      if (c.holds.empty())
        EXPECT_EQ(BodyOf(a), "") << what;
      else
        EXPECT_NE(BodyOf(a).find(c.holds), std::string::npos) << what << "\n" << a;
    }
  }
  std::string Tag(const std::string& path) { return Header(Req("GET", path), "Etag"); }
  // The new member's ID from a 201's Location.
  static std::string Created(const std::string& answer) {
    std::string loc = Header(answer, "Location");
    EXPECT_EQ(Status(answer), 201) << answer;
    if (!loc.empty() && loc.back() == '/') loc.pop_back();
    return loc.substr(loc.rfind('/') + 1);
  }
};

TEST_F(Answers, TheAccessServerAnswersEachAsItsResourceSays) {
  InOwnNetwork([&] {
    Cluster(json::object(), json::object(), json::object());
    Start("2024-07-31 12:00:00");
    const std::string mail = json{{"Name", "ops"},
                                  {"Type", {{"ID", 1}}},
                                  {"SMTPSettings", {{"Server", "127.0.0.1"}, {"Port", 25}, {"From", "a@b"}}},
                                  {"Distributions", {{{"Name", "Admin"}, {"Recipients", {"x@y"}}}}}}
                                 .dump();
    const std::string n = Created(Req("POST", Path("Notifications/"), "", mail));
    const std::string p = Created(Req("POST", Path("Policies/"), "", R"({"Name":"p","Rules":[]})"));
    ASSERT_FALSE(n.empty());
    ASSERT_FALSE(p.empty());
    const std::string nTag = "If-Match: " + Tag(Path("Notifications/" + n + "/")) + "\r\n";
    const std::string pTag = "If-Match: " + Tag(Path("Policies/" + p + "/")) + "\r\n";
    const std::string adminTag = "If-Match: " + Tag(Path("Accounts/admin/")) + "\r\n";
    const std::string defaultRoute = "Compute default route, no valid ID or component found in URI.";

    {
      SCOPED_TRACE("HEAD of Notifications and Policies: the headers alone, whatever the ID");
      Check({
          {"HEAD", "{dev}Notifications/", "", {}, 200, false, ""},
          {"HEAD", "{dev}Notifications/" + n + "/", "", {}, 200, false, ""},
          {"HEAD", "{dev}Notifications/nosuch/", "", {}, 200, false, ""},
          {"HEAD", "{dev}Notifications/" + n + "/Other/", "", {}, 404, false, ""},
          {"HEAD", "{dev}Policies/", "", {}, 200, false, ""},
          {"HEAD", "{dev}Policies/nosuch/", "", {}, 200, false, ""},
          {"GET", "{dev}Notifications/nosuch/", "", {}, 404, false, "Notification ID doesn't exist: nosuch"},
          {"GET", "{dev}Policies/" + p + "/", "", {}, 200, true, R"("Name":"p")"},
      });
    }

    {
      SCOPED_TRACE("PUT: the body before If-Match where the resource reads it first");
      Check({
          {"PUT", "{dev}Notifications/" + n + "/", "", {}, 400, false, kNoMessage},
          {"PUT", "{dev}Notifications/" + n + "/", "", "{}", 428, false, "Precondition"},
          {"PUT", "{dev}Notifications/", "", {}, 400, false, kNoMessage},
          {"PUT", "{dev}Policies/" + p + "/", "", {}, 400, false, kNoMessage},
          {"PUT", "{dev}Policies/" + p + "/", pTag, {}, 400, false, kNoMessage},
          {"PUT", "{dev}Policies/" + p + "/", pTag, "", 400, false,
           "Error calling Unmarshal (invalid JSON) on body for Policy:"},
          {"PUT", "{dev}Policies/", pTag, "{}", 405, false, "Method not allowed."},
          {"PUT", "{dev}Assets/", "", {}, 400, false, kNoMessage},
          {"PUT", "{dev}Assets/", "", "{}", 405, false, "Method not allowed."},
          {"PUT", "{dev}Analytics/", "", {}, 400, false, kNoMessage},
          {"PUT", "{dev}Reports/", "", {}, 400, false, kNoMessage},
          {"PUT", "{dev}Accounts/admin/", "", {}, 400, false, kNoMessage},
          {"PUT", "{dev}Accounts/admin/", "", "{}", 428, false, "Precondition"},
          {"PUT", "/System/Groups/", "", {}, 400, false, kNoMessage},
          {"POST", "{dev}Notifications/", "", {}, 400, false, kNoMessage},
          // Where If-Match comes first, it still does.
          {"PUT", "{dev}Location/", "", {}, 428, false, "Precondition"},
          {"PUT", "{dev}ApplicationSettings/", "", {}, 428, false, "Precondition"},
          {"PUT", "{dev}Accounts/admin/", adminTag, {}, 400, false, kNoMessage},
          {"PUT", "{dev}Notifications/" + n + "/", nTag, R"({"Description":"d"})", 200, false, ""},
      });
    }

    {
      SCOPED_TRACE("A sub-route the device has no collection for: the tree's 404");
      Check({
          {"GET", "{dev}Adapters/", "", {}, 404, false, defaultRoute},
          {"GET", "{dev}ports/", "", {}, 404, false, defaultRoute},
          {"PUT", "{dev}Ports/", "", "{}", 404, false, defaultRoute},
          {"OPTIONS", "{dev}Adapters/", "Documentation: Info\r\n", {}, 404, false, defaultRoute},
          {"GET", "{dev}Processors/", "", {}, 404, false, defaultRoute},
      });
    }

    const std::string lower = "/compute/devices/" + Path().substr(std::string("/Compute/Devices/").size());
    {
      SCOPED_TRACE("Paths in lower case name what they name in any case");
      Check({
          {"GET", lower + "accounts/admin/", "", {}, 200, true, R"("ID":"admin")"},
          {"GET", lower + "accounts/nosuch/", "", {}, 404, false, "No account for userID: nosuch"},
          {"GET", lower + "assets/nosuch/", "", {}, 404, false, "Asset ID doesn't exist: nosuch"},
          {"GET", lower + "policies/" + p + "/", "", {}, 200, true, R"("Name":"p")"},
          {"GET", lower + "notifications/nosuch/", "", {}, 404, false, "Notification ID doesn't exist: nosuch"},
      });
    }
    // The account alone, not the collection around it.
    const json admin = json::parse(BodyOf(Req("GET", lower + "accounts/admin/")), nullptr, false);
    EXPECT_FALSE(admin.contains("Members")) << admin;

    // Changes to trees this device does not serve are refused by the GUI
    // pages, with or without credentials.
    std::vector<Case> refused;
    for (const char* tree : {"/Network/Devices/", "/Chassis/Devices/", "/Memory/Devices/"})
      for (const char* method : {"POST", "PUT", "PATCH", "DELETE"})
        refused.push_back({method, tree, "", "{}", 405, false, "Allowed methods: GET,HEAD"});
    Check(refused);
    Check(refused, false);
    for (const char* tree : {"/Network/Devices/", "/Chassis/Devices/", "/Memory/Devices/"}) {
      const std::string a = Req("PATCH", tree, "", "{}");
      EXPECT_EQ(Header(a, "Allow"), "GET,HEAD") << a;
      EXPECT_EQ(Status(Req("GET", tree)), 200) << tree;  // the page itself
    }
  });
}

}  // namespace
}  // namespace veltrane::testing
