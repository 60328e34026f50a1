/*
 * Checks how OptionsFormat turns a request, a document and a usage text into the body of an
 * OPTIONS answer. The Documentation header chooses between usage text, indented schema and compact
 * schema. Requests that ProxiedRequest recognises take another path, where the schema comes from a
 * file in supportfiles. The cases that are not proxied build a new Widget for each call, and the
 * last test sends the same requests through the router to check status and headers too.
 */
#include "libs/schema/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "libs/cim/records.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/writer.h"
#include "platform/file/file.h"
#include "support/tempdir.h"

namespace veltrane::schema {
namespace options_test {
namespace {

using Json = nlohmann::json;

// A small resource: GET, HEAD and OPTIONS allowed.
struct Widget : OptionsDocumentation {
  SchemaPtr Schema;
  // The type is written with its namespace because the member has the same name. JSON_NEVER keeps
  // it out of the output; it serves for the usage text and the allowed methods.
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(ID, std::optional<std::string>);
  std::shared_ptr<cim::Status> Status;

  std::string Info() override { return "\nResource:    Widget Resource\n"; }
  static constexpr auto JSONFields() {
    // The texts for ID are empty here, so MakeWidget sets IDSchema by hand.
    return json::Describe(JSON_EMBED(Widget, Schema), JSON_NEVER(Widget, HTTPInformationSchema),
                          JSON_DOC(Widget, ID, "", "", json::Optional), JSON_FIELD(Widget, Status, json::Optional));
  }
};

std::shared_ptr<Widget> MakeWidget() {
  auto w = std::make_shared<Widget>();
  w->Schema = NewSchema("Widget instance.", true, "Widget", "object");
  // DELETE, POST and PUT get only codes from 403 up, which leaves GET, HEAD and OPTIONS as the
  // allowed methods.
  w->HTTPInformationSchema = NewHTTPInformationSchema({403, 405, 429}, {}, {200, 304, 403, 429}, {}, {200, 403, 429},
                                                      {}, {200, 403, 429}, {}, {403, 405, 429}, {}, {403, 405, 429}, {});
  w->ID = "w1";
  w->IDSchema = NewSchema("Identifier for this object.", true, "ID", "string");
  w->Status = cim::NewStatus(16, 5);
  return w;
}

http::Request Options(const std::string& target, const char* documentation) {
  http::Request r = http::Request::Make("OPTIONS", target);
  // A null pointer leaves the header unset, which is a different case from a header with an
  // unknown value.
  if (documentation) r.header.Set("Documentation", documentation);
  return r;
}

// Needs HTTPInformationSchema to be set. The tests call it in the argument list, so the text is
// finished before OptionsFormat starts on the widget.
std::string Usage(const Widget& w) {
  return w.HTTPInformationSchema->MethodsAndResponseCodes("Widgets", "Widget", "instance");
}

TEST(OptionsFormat, InfoIsTheUsageTextOfTheAllowedMethods) {
  auto w = MakeWidget();
  auto r = Options("/Widgets/w1/", "Info");
  auto [body, err] = OptionsFormat(r, w.get(), Usage(*w));
  EXPECT_FALSE(err);
  // The text of Info() comes first and the usage text follows directly, which gives the run of
  // three newlines.
  EXPECT_EQ(body.rfind("\nResource:    Widget Resource\n\n\nALLOWED METHODS: GET, HEAD, OPTIONS\n", 0), 0u);
  auto get = body.find("\nGET - Retrieve a specific Widget instance");
  auto head = body.find("\nHEAD - Ping a specific Widget");
  auto options = body.find("\nOPTIONS - Allowable Methods");
  // npos is the largest size_t, so without this check a missing OPTIONS paragraph would still pass
  // the order comparison below.
  ASSERT_NE(options, std::string::npos);
  EXPECT_LT(get, head);
  EXPECT_LT(head, options);
  EXPECT_EQ(body.find("\nPUT - "), std::string::npos);
}

TEST(OptionsFormat, SchemaAndCompactForms) {
  auto w = MakeWidget();
  auto r = Options("/Widgets/w1/", "Schema");
  auto [pretty, err] = OptionsFormat(r, w.get(), "");
  EXPECT_FALSE(err);
  // The keys lose their "Schema" prefix on the way out: SchemaDescription becomes Description, and
  // so on.
  EXPECT_EQ(pretty.rfind("{\n  \"Description\": \"Widget instance.\",\n  \"ReadOnly\": true,", 0), 0u) << pretty;
  EXPECT_NE(pretty.find("\n  \"Properties\": {\n    \"ID\": {\n      \"Description\": \"Identifier"),
            std::string::npos)
      << pretty;
  // The opening quote limits the search to strings that begin with Schema, so the word may still
  // occur inside a text.
  EXPECT_EQ(pretty.find("\"Schema"), std::string::npos);
  EXPECT_EQ(pretty.find("w1"), std::string::npos);  // no data
  // The integer enumerations stand on one line.
  EXPECT_NE(pretty.find("\"Enum\": [0,1,2,3,4,5,6,7,8,9,10,"), std::string::npos) << pretty;

  // The parsed form is kept as the reference for the compact output below, which differs in its
  // white space.
  Json doc = Json::parse(pretty);
  EXPECT_EQ(doc["Properties"]["Status"]["Properties"]["State"]["Title"], "Object state.");
  EXPECT_EQ(doc["Properties"]["Status"]["Properties"]["Details"]["Type"], "[]string");

  // No header, and an unknown value (with a warning), give the compact form
  // of the same document.
  testing::TempDir dir;
  // Logging goes to a file for a while so that the warning can be read back.
  std::string logPath = dir / "log.txt";
  logx::SetLogging(logPath, "info", 20'000'000);
  auto w2 = MakeWidget();
  auto r2 = Options("/Widgets/w1/", nullptr);
  auto [compact, err2] = OptionsFormat(r2, w2.get(), "");
  auto w3 = MakeWidget();
  // The header value is compared with case: "Info" asks for the usage text, while "info" is
  // unknown and causes the warning.
  auto r3 = Options("/Widgets/w1/", "info");
  auto [lower, err3] = OptionsFormat(r3, w3.get(), "");
  // Logging leaves the file before the file is read and before TempDir goes out of scope.
  logx::SetLogging("", "info", 20'000'000);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_EQ(Json::parse(compact), doc);
  EXPECT_EQ(lower, compact);
  std::string log;
  ASSERT_FALSE(file::Read(logPath, log));
  EXPECT_NE(log.find("Invalid header, key: Documentation, value: info"), std::string::npos) << log;
}

TEST(OptionsFormat, ProxiedRequests) {
  struct Case {
    const char* target;
    bool proxied;
  };
  // A request counts as proxied when its path is a Storage device or its Accounts or Ports, the
  // path ends in a slash and IPAddress has a value. Each false case breaks one of these: another
  // subresource (Fans), no slash after abc, an empty IPAddress, no query at all, or a Compute
  // path.
  const Case cases[] = {
      {"/Storage/Devices/abc/?IPAddress=10.1.1.1", true},
      {"/Storage/Devices/abc/Accounts/xyz/?IPAddress=10.1.1.1", true},
      {"/Storage/Devices/abc/Accounts/?IPAddress=10.1.1.1", true},
      {"/Storage/Devices/abc/Ports/p1/?IPAddress=10.1.1.1", true},
      {"/Storage/Devices/abc/Fans/?IPAddress=10.1.1.1", false},
      {"/Storage/Devices/abc?IPAddress=10.1.1.1", false},
      {"/Storage/Devices/abc/?IPAddress=", false},
      {"/Storage/Devices/abc/", false},
      {"/Compute/Devices/abc/?IPAddress=10.1.1.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxiedRequest(Options(c.target, nullptr)), c.proxied) << c.target;
}

TEST(OptionsFormat, ProxiedAnswers) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "supportfiles");
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before they are read. The Ports schema is left out on purpose to get the missing-file case.
  for (const char* name : {"accountsSchema.txt", "deviceSchema.txt"})
    std::ofstream(dir.path() / "supportfiles" / name) << "file " << name;
  auto cwd = std::filesystem::current_path();
  // The supportfiles directory is looked up relative to the working directory, so the test moves
  // there.
  std::filesystem::current_path(dir.path());

  auto w = MakeWidget();
  auto accounts = Options("/Storage/Devices/abc/Accounts/?IPAddress=10.1.1.1", "Schema");
  auto device = Options("/Storage/Devices/abc/?IPAddress=10.1.1.1", "Schema");
  auto ports = Options("/Storage/Devices/abc/Ports/?IPAddress=10.1.1.1", "Schema");  // no file here
  // The answer comes from the file, so a null document is fine here; with a document, as in the
  // next check, the file still wins.
  EXPECT_EQ(OptionsFormat(accounts, nullptr, "").first, "file accountsSchema.txt");
  EXPECT_EQ(OptionsFormat(device, w.get(), "").first, "file deviceSchema.txt");
  // A missing file gives an empty body and no error.
  auto [missing, err] = OptionsFormat(ports, w.get(), "");
  EXPECT_EQ(missing, "");
  EXPECT_FALSE(err);
  // The working directory belongs to the whole process, so it is put back for the later tests and
  // before the temporary directory goes.
  std::filesystem::current_path(cwd);

  // Info: the document's own text alone; none without a document.
  auto info = Options("/Storage/Devices/abc/?IPAddress=10.1.1.1", "Info");
  // The third argument, "more", is dropped here, whereas an ordinary Info answer appends it.
  EXPECT_EQ(OptionsFormat(info, w.get(), "more").first, "\nResource:    Widget Resource\n");
  EXPECT_EQ(OptionsFormat(info, nullptr, "more").first, "");

  // No header: the whole document, data and schema, with the schema keys
  // renamed and the companions kept.
  auto plain = Options("/Storage/Devices/abc/?IPAddress=10.1.1.1", nullptr);
  std::string body = OptionsFormat(plain, w.get(), "").first;
  Json doc = Json::parse(body);
  EXPECT_EQ(doc["ID"], "w1");
  EXPECT_EQ(doc["Description"], "Widget instance.");
  EXPECT_EQ(doc["IDSchema"]["Description"], "Identifier for this object.");
  // The key "IDSchema" does not match, since its quote is followed by ID; only keys that start
  // with Schema were renamed.
  EXPECT_EQ(body.find("\"Schema"), std::string::npos);
  // A null document is written as the JSON text null.
  EXPECT_EQ(OptionsFormat(plain, nullptr, "").first, "null");
}

}  // namespace
}  // namespace options_test
}  // namespace veltrane::schema

namespace veltrane::schema {
namespace options_test {
namespace {

// The whole path of an OPTIONS request: router, handler, the one writer.
void WidgetHandler(http::ResponseWriter& w, http::Request& r) {
  auto widget = MakeWidget();
  auto allow = widget->HTTPInformationSchema->AllowedMethods();
  // The same list that the usage text is built on becomes the Allow header, joined by commas
  // without spaces. It is added before the body is written.
  netx::httpx::AddHeaders(w, r, allow);
  auto [body, err] = OptionsFormat(r, widget.get(), Usage(*widget));
  netx::httpx::Page200HandlerFuncWithBody(w, r, body);
}

TEST(OptionsFormat, AnsweredThroughTheRouter) {
  // The route is registered by its prefix and serves the longer path /OptionsTest/Widgets/w1/ used
  // below.
  netx::httpx::RegisterRoute("/OptionsTest/Widgets/", WidgetHandler, true);
  struct Case {
    const char* documentation;
    const char* contentType;
    const char* begins;
  };
  // The content type follows the form: Info is plain text, while the indented and compact schemas
  // are JSON.
  const Case cases[] = {
      {"Info", "text/plain", "\nResource:    Widget Resource\n\n\nALLOWED METHODS: GET, HEAD, OPTIONS\n"},
      {"Schema", "application/json", "{\n  \"Description\": \"Widget instance.\","},
      {nullptr, "application/json", "{\"Description\":\"Widget instance.\","},
  };
  for (const auto& c : cases) {
    http::Request r = Options("/OptionsTest/Widgets/w1/", c.documentation);
    http::ResponseWriter w;
    netx::httpx::ServeRoutes(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), c.contentType);
    EXPECT_EQ(w.Header().Get("Allow"), "GET,HEAD,OPTIONS");
    EXPECT_EQ(w.Body().rfind(c.begins, 0), 0u) << w.Body();
  }
}

}  // namespace
}  // namespace options_test
}  // namespace veltrane::schema
