/*
 * Checks the service's web pages by handing built requests straight to the handler and inspecting
 * the response, with no socket involved. The fixture writes a small set of pages into a temporary
 * directory, sets the ports in the shared context, and only then registers the routes. The tests
 * then change files or ports and ask again, to see what is read afresh for each request. Ports are
 * changed under the settings lock, which is released before the next request is served.
 */
#include "app/app.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "app/template.h"
#include "global/servers.h"
#include "global/context.h"
#include "global/settings.h"
#include "../global/files_fixture.h"

namespace veltrane::app {
namespace {

namespace fs = std::filesystem;
using http::Request;
using http::ResponseWriter;

// Parse and Execute return something that tests true on failure. Values are HTML-escaped while the
// template's own markup is kept, so "<x>" comes out as &lt;x&gt; and <b> stays as it is.
TEST(Template, ParseAndExecute) {
  Template t;
  ASSERT_FALSE(Template::Parse("p", "<b>{{.HTTP}}</b>:{{ .HTTPS }}", t));
  std::string out;
  ASSERT_FALSE(t.Execute({{"HTTP", "80"}, {"HTTPS", "<x>"}}, out));
  EXPECT_EQ(out, "<b>80</b>:&lt;x&gt;");
  out.clear();
  EXPECT_TRUE(t.Execute({{"HTTP", "80"}}, out));  // a field without a value

  // Only plain fields are accepted: an unclosed brace, an if block, a dot without a name and a
  // name with a hyphen are all refused when parsed, before any page is served.
  for (const char* bad : {"{{.A", "{{if .A}}x{{end}}", "{{.}}", "{{.A-B}}"}) {
    EXPECT_TRUE(Template::Parse("p", bad, t)) << bad;
  }
}

class GuiTest : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    fs::create_directories(dir.path() / "app/dist/static");
    fs::create_directories(dir.path() / "app/templates");
    Write(dir / "app/dist/index.html", "<p>http {{.HTTP}} https {{.HTTPS}} trees {{.Trees}}</p>");
    Write(dir / "app/dist/static/site.css", "body{}");
    Write(dir / "app/templates/testing.html", "<p>test page</p>");
    fs::create_directories(dir.path() / "supportfiles");
    Write(dir / "supportfiles/htpasswd", "admin:secret");
    {
      std::unique_lock lock(global::Ctx().settings.lock);
      // The port asked for and the port listened on are kept apart, and the page shows the second.
      // HTTPS starts with neither, so its place on the page is empty.
      global::Ctx().servers.httpPort = 8080;
      global::Ctx().servers.httpsPort.reset();
      global::Ctx().servers.httpListening = 8080;
      global::Ctx().servers.httpsListening.reset();
    }
    // Clears what an earlier test registered. The pages must already be on disk here, since
    // registering looks for the home page template.
    ResetForTest();
    RegisterRoutes({"/Compute/Devices/", "/Storage/Devices/"});
  }
  void TearDown() override {
    ResetForTest();
    ServiceFilesTest::TearDown();
  }
  static ResponseWriter Serve(const std::string& method, const std::string& target) {
    Request r = Request::Make(method, target);
    ResponseWriter w;
    Handler(w, r);
    return w;
  }
};

// The two spaces after "https" in the expected text are an empty port between the template's own
// spaces. The trees given to RegisterRoutes are joined by one space.
TEST_F(GuiTest, HomeShowsTheCurrentPorts) {
  ResponseWriter w = Serve("GET", "/");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "<p>http 8080 https  trees /Compute/Devices/ /Storage/Devices/</p>");
  {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().servers.httpPort = 9090;
    global::Ctx().servers.httpListening = 9090;
  }
  // Any path no other route takes.
  EXPECT_EQ(Serve("GET", "/no/such/page").Body(), "<p>http 9090 https  trees /Compute/Devices/ /Storage/Devices/</p>");
  // A port asked for that does not listen (taken by another program) is
  // not shown.
  {
    // The HTTP port asked for is still 9090, but nothing listens on it, so the page must leave it
    // blank.
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().servers.httpsPort = 8443;
    global::Ctx().servers.httpListening.reset();
    global::Ctx().servers.httpsListening = 8443;
  }
  EXPECT_EQ(Serve("GET", "/").Body(), "<p>http  https 8443 trees /Compute/Devices/ /Storage/Devices/</p>");
}

TEST_F(GuiTest, PagesAreOnlyRead) {
  // HEAD answers as GET does; a change to any GUI path is refused, never
  // answered with a page as if it had been made.
  EXPECT_EQ(Serve("HEAD", "/no/such/page").Status(), 200);
  EXPECT_EQ(Serve("HEAD", "/static/site.css").Status(), 200);
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    // One target for each kind of path: the home page, a path that falls back to it, the test
    // page, and the files under /dist and /static.
    for (const char* target : {"/", "/Network/Devices/", "/one", "/dist/index.html", "/static/site.css"}) {
      ResponseWriter w = Serve(method, target);
      EXPECT_EQ(w.Status(), 405) << method << " " << target;
      EXPECT_EQ(w.Header().Get("Allow"), "GET,HEAD") << method << " " << target;
      EXPECT_FALSE(w.HasFile()) << method << " " << target;
      EXPECT_NE(w.Body().find("Method not allowed. Allowed methods: GET,HEAD"), std::string::npos) << w.Body();
    }
  }
}

TEST_F(GuiTest, StaticFilesStayInTheirDirectory) {
  ResponseWriter w = Serve("GET", "/static/site.css");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/css; charset=utf-8");
  // The path served is the canonical one, so the expected path is resolved too; the temporary
  // directory may itself be reached through a link.
  EXPECT_EQ(w.FilePath(), fs::canonical(dir.path() / "app/dist/static/site.css").string());
  EXPECT_EQ(Serve("GET", "/dist/static/site.css").Status(), 200);

  // The link sits inside the served directory and its target exists, so a 404 for it means the
  // link was refused and not that a file was missing.
  fs::create_symlink(dir.path() / "supportfiles/htpasswd", dir.path() / "app/dist/link");
  fs::create_directories(dir.path() / "app/dist/empty");
  // The ways out of the directory are tried plain and escaped, where %2e is a dot and %2f a slash.
  // The rest are the link, a directory without an index page and a file that does not exist.
  for (std::string target : {"/dist/../supportfiles/htpasswd", "/dist/%2e%2e/supportfiles/htpasswd",
                             "/dist/..%2fsupportfiles%2fhtpasswd", "/static/../../supportfiles/htpasswd",
                             "/dist/link", "/dist/empty/", "/dist/missing.js"}) {
    ResponseWriter r = Serve("GET", target);
    EXPECT_EQ(r.Status(), 404) << target;
    EXPECT_FALSE(r.HasFile()) << target;
  }
  // A directory with an index page shows the page, never a listing.
  EXPECT_EQ(Serve("GET", "/dist/").FilePath(), fs::canonical(dir.path() / "app/dist/index.html").string());
}

TEST_F(GuiTest, TestPageReadAfreshEachTime) {
  EXPECT_EQ(Serve("GET", "/one").Body(), "<p>test page</p>");
  Write(dir / "app/templates/testing.html", "<p>edited</p>");
  EXPECT_EQ(Serve("GET", "/one").Body(), "<p>edited</p>");
  fs::remove(dir.path() / "app/templates/testing.html");
  // Another template keeps the directory from being empty, so the 404 is about the one name that
  // /one needs.
  Write(dir / "app/templates/other.html", "x");
  ResponseWriter w = Serve("GET", "/one");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_NE(Log().find("No such template: testing.html"), std::string::npos);
}

TEST_F(GuiTest, NoTemplatesNoRoutes) {
  // Drops the routes SetUp registered. The index page has to be gone before routes are registered
  // again, because that is when its absence is logged.
  ResetForTest();
  fs::remove(dir.path() / "app/dist/index.html");
  RegisterRoutes();
  EXPECT_NE(Log().find("GUI application template not detected; err: "), std::string::npos);
  // No home page: "/" answers the plain 404 instead of failing.
  ResponseWriter w = Serve("GET", "/");
  EXPECT_EQ(w.Status(), 404);
}

}  // namespace
}  // namespace veltrane::app
