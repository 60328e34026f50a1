// The element collection frame, seen through the kinds that use it as it
// is (Connectors, Expanders) and one with PUT (Slots).
#include <gtest/gtest.h>

#include "element_fixture.h"
#include "global/devicetype.h"
#include "libs/netx/httpx/etag.h"
#include "platform/http/server.h"
#include "support/rawhttp.h"

namespace veltrane::element {
namespace {

using testing::ElementTest;

// Kinds of answer that a row of the table can expect. Info is a usage text with a list of methods,
// InfoAlone one without it; Error also covers bodies that are not JSON.
enum class Body { Empty, Collection, Member, Info, InfoAlone, Schema, Null, Error };

// Gives each kind a word, so that a failed comparison prints "member" against "error" instead of
// the raw value gtest shows for an enum class it has no printer for.
std::string Name(Body b) {
  switch (b) {
    case Body::Empty: return "empty";
    case Body::Collection: return "collection";
    case Body::Member: return "member";
    case Body::Info: return "info";
    case Body::InfoAlone: return "info alone";
    case Body::Schema: return "schema";
    case Body::Null: return "null";
    case Body::Error: return "error";
  }
  return "";
}

// Sorts a body by its text first and by its JSON keys second. The order counts: "null" is valid
// JSON but no object, and a usage text is no JSON at all, so both would come out as Error if the
// parse came first.
Body KindOf(const http::ResponseWriter& w) {
  const std::string& b = w.Body();
  if (b.empty()) return Body::Empty;
  if (b == "null") return Body::Null;
  if (b.starts_with("\nResource:"))
    return b.find("ALLOWED METHODS:") == std::string::npos ? Body::InfoAlone : Body::Info;
  // With exceptions turned off a bad text gives a discarded value, which is no object, so it is
  // reported as Error and nothing is thrown.
  auto j = nlohmann::json::parse(b, nullptr, false);
  if (!j.is_object()) return Body::Error;
  if (j.contains("Response")) return Body::Error;
  // Must come before the test for Members: a collection's schema has its Members under Properties,
  // so at the top level it would pass for a plain member.
  if (j.contains("Description")) return Body::Schema;
  return j.contains("Members") ? Body::Collection : Body::Member;
}

// Each row is one request with its status, Allow header and kind of body. Connectors and Expanders
// refuse everything but reads; a slot also takes PUT, while the Slots collection does not.
TEST_F(ElementTest, MethodsAcrossKinds) {
  const std::string ro = "GET,HEAD,OPTIONS";
  const std::string put = "GET,PUT,HEAD,OPTIONS";
  const std::string e5 = "/Storage/Devices/ElemE5/";
  const std::string proxied = "?IPAddress=10.9.9.9";
  struct Case {
    std::string method, path, documentation;
    int status;
    std::string allow;  // "" = not checked
    Body body;
  } cases[] = {
      {"GET", e5 + "Connectors/", "", 200, "", Body::Collection},
      {"GET", e5 + "Connectors/Port_1/", "", 200, "", Body::Member},
      {"HEAD", e5 + "Connectors/", "", 200, "", Body::Empty},
      {"OPTIONS", e5 + "Connectors/", "", 200, ro, Body::Empty},
      {"OPTIONS", e5 + "Connectors/Port_0/", "", 200, ro, Body::Empty},
      {"OPTIONS", e5 + "Connectors/", "Info", 200, ro, Body::Info},
      {"OPTIONS", e5 + "Connectors/Port_0/", "Info", 200, ro, Body::Info},
      {"OPTIONS", e5 + "Connectors/", "Schema", 200, ro, Body::Schema},
      {"PUT", e5 + "Connectors/", "", 405, ro, Body::Error},
      {"PUT", e5 + "Connectors/Port_0/", "", 405, ro, Body::Error},
      {"DELETE", e5 + "Connectors/Port_0/", "", 405, ro, Body::Error},
      {"GET", e5 + "Connectors/Port_9/", "", 404, "", Body::Error},
      {"GET", e5 + "Expanders/Expander_A/", "", 200, "", Body::Member},
      {"PUT", e5 + "Expanders/Expander_A/", "", 405, ro, Body::Error},
      {"POST", e5 + "Expanders/", "", 405, ro, Body::Error},
      {"OPTIONS", e5 + "Expanders/Expander_A/", "Info", 200, ro, Body::Info},
      {"GET", "/Storage/Devices/ElemNone/Expanders/", "", 404, "", Body::Error},
      {"OPTIONS", e5 + "Slots/", "", 200, ro, Body::Empty},
      {"OPTIONS", e5 + "Slots/Slot_00/", "", 200, put, Body::Empty},
      {"OPTIONS", e5 + "Slots/Slot_00/", "Info", 200, put, Body::Info},
      {"PUT", e5 + "Slots/", "", 405, ro, Body::Error},
      {"POST", e5 + "Slots/Slot_00/", "", 405, ro, Body::Error},  // the collection's methods
      // A proxied member: its schema is null, its usage text stands alone.
      {"OPTIONS", e5 + "Connectors/Port_0/" + proxied, "Schema", 200, ro, Body::Null},
      {"OPTIONS", e5 + "Connectors/Port_0/" + proxied, "Info", 200, ro, Body::InfoAlone},
      {"OPTIONS", e5 + "Connectors/" + proxied, "Info", 200, ro, Body::InfoAlone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.documentation);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.documentation.empty()) h.emplace_back("Documentation", c.documentation);
    http::ResponseWriter w = Serve(c.method, c.path, h);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    if (!c.allow.empty()) {
      EXPECT_EQ(w.Header().Get("Allow"), c.allow);
    }
    EXPECT_EQ(Name(KindOf(w)), Name(c.body)) << w.Body();
    // The message repeats the Allow value unchanged, so a 405 row has to fill in allow; left
    // empty, the row would expect a message that ends after the colon.
    if (c.status == 405) {
      EXPECT_EQ(Message(w), "Method not allowed. Allowed methods: " + c.allow);
    }
    // The usage text separates the methods with a comma and a blank while the header uses a bare
    // comma, so "GET,PUT,HEAD,OPTIONS" is looked for as "GET, PUT, HEAD, OPTIONS".
    if (c.body == Body::Info) {
      const std::string methods = "ALLOWED METHODS: " + std::string(c.allow == put ? "GET, PUT, HEAD, OPTIONS" : "GET, HEAD, OPTIONS");
      EXPECT_NE(w.Body().find(methods), std::string::npos) << w.Body();
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain");
    }
  }
  // Checked after the whole table: none of its requests, the refused PUT, POST and DELETE
  // included, may leave a change behind.
  EXPECT_TRUE(Changes().empty());
  // A missing member and a missing device read alike: the message names the collection, not the
  // port or device that was asked for.
  EXPECT_EQ(Message(Serve("GET", e5 + "Connectors/Port_9/")), "Connectors is nil or Connectors has no instances.");
  EXPECT_EQ(Message(Serve("GET", "/Storage/Devices/ElemNone/Expanders/")),
            "Expanders is nil or Expanders has no instances.");
}

TEST_F(ElementTest, SchemaOfTheCollectionShowsItsFirstMember) {
  auto j = nlohmann::json::parse(
      Serve("OPTIONS", "/Storage/Devices/ElemE5/Connectors/", {{"Documentation", "Schema"}}).Body());
  EXPECT_EQ(j["Description"], "Connectors collection.");
  EXPECT_EQ(j["Type"], "[]object");
  // Stops here if Members is missing or empty, since the next line takes its first entry. On the
  // non-const document a missing key reads as null with size 0, so the check fails instead of
  // throwing.
  ASSERT_EQ(j["Properties"]["Members"].size(), 1u) << j.dump(2);
  const auto& member = j["Properties"]["Members"][0];
  EXPECT_EQ(member["Title"], element::connector::kConnectorDoc) << member.dump(2);
  // Arrays compare item by item, so the order is fixed along with the values: 0 first, then the
  // powers of two up to 64.
  EXPECT_EQ(member["Properties"]["Layout"]["Properties"]["ID"]["Enum"],
            nlohmann::json::parse("[0,1,2,4,8,16,32,64]"));
  EXPECT_EQ(member["Properties"]["CablePresent"]["Type"], "bool");
}

// The usage texts: layout, the tree word of the request, and what a kind
// adds to its instance text.
TEST_F(ElementTest, UsageTexts) {
  const std::string collection =
      Serve("OPTIONS", "/Storage/Devices/ElemE5/Expanders/", {{"Documentation", "Info"}}).Body();
  // The tree word in the example links is asked for, not written out. The rest of each link is
  // fixed text: Device_0 stands there although the request named ElemE5.
  const std::string tree = global::GetDeviceType(false);
  EXPECT_TRUE(collection.starts_with(
      "\nResource:    Expanders Collection\n"
      "URI:         /Expanders/\n"
      "Description: The Device-level methods and attributes for operations on the Expanders Collection resource.\n"
      "Usage:       Use allowable HTTP Methods below with the URI along with proper attributes to operate on the "
      "Expanders Collection resource.\n"
      "\n"
      "Purpose:     The purpose of the Expanders Collection is to provide 0 or more available entries in the "
      "Collection.\n"
      "\t\t\t \n"
      "Examples:    These examples use the cURL command line commands to give samples of how to use the API as a "
      "web client communicating with the Device.\n"
      "\t\t\t \n"
      "             GET Request (Retrieve):\n"
      "               curl -i -u <user>:<password> https://192.168.0.10/" + tree + "/Devices/Device_0/Expanders/\n"
      "               Response: 200 OK with ETag and JSON output\n"
      "\n\nALLOWED METHODS: GET, HEAD, OPTIONS\n"))
      << collection;

  const std::string slot =
      Serve("OPTIONS", "/Storage/Devices/ElemE5/Slots/Slot_01/", {{"Documentation", "Info"}}).Body();
  EXPECT_NE(slot.find("URI:         /Slots/{ID}/ (ID = unique identifier for the Slot)\n"), std::string::npos);
  // One search over the joined lines also fixes their order: the slot's note and PUT example
  // follow directly on the GET answer. The example names SLOT_000 although Slot_01 was asked.
  EXPECT_NE(slot.find("               Response: 200 OK with ETag and JSON output\n"
                      "             (NOTE: Some Models support Slot power modes)\n"
                      "             PUT Request (Modify; Located LED):\n"
                      "               curl -i -u <user>:<password> -X PUT -H \"If-Match: <ETag>\" -H \"Content-Type: "
                      "application/json\" -d '{\"IndicatorLED\" : {\"ID\":2}}' https://192.168.0.10/" +
                      tree + "/Devices/Device_0/Slots/SLOT_000/\n"
                      "               Response: 200 OK and JSON output\n"),
            std::string::npos)
      << slot;
}

// Through a server: the redirect of a collection named without its "/",
// and the tag of a read.
TEST_F(ElementTest, RedirectAndNotModifiedOverHTTP) {
  http::ServerOptions opts;
  opts.address = "127.0.0.1";
  http::Server s(opts, netx::httpx::ServeRoutes);
  ASSERT_FALSE(s.Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(s.Port()) + "/Storage/Devices/ElemE5/Connectors";
  // The test tree passes every request as the gate would.
  auto moved = testing::Curl({"-i", base});
  EXPECT_EQ(testing::Status(moved.out), 301) << moved.out;
  EXPECT_NE(moved.out.find("Location: /Storage/Devices/ElemE5/Connectors/\r\n"), std::string::npos) << moved.out;
  // An IPAddress key in the query, even without a value, lets the name without its "/" be answered
  // at once instead of redirected.
  EXPECT_EQ(testing::Status(testing::Curl({"-i", base + "?IPAddress="}).out), 200);

  auto got = testing::Curl({"-i", base + "/"});
  ASSERT_EQ(testing::Status(got.out), 200) << got.out;
  // The tag is worked out again from the body that curl received, which holds only while the
  // server makes it from those same bytes.
  const std::string tag = netx::httpx::MakeEtag(testing::BodyOf(got.out));
  EXPECT_NE(got.out.find("Etag: " + tag + "\r\n"), std::string::npos) << got.out;
  auto same = testing::Curl({"-i", "-H", "If-None-Match: " + tag, base + "/"});
  EXPECT_EQ(testing::Status(same.out), 304) << same.out;
  EXPECT_EQ(testing::BodyOf(same.out), "");
  // The same tag with a query on the path gets the full answer again, not a 304.
  auto query = testing::Curl({"-i", "-H", "If-None-Match: " + tag, base + "/?x=1"});
  EXPECT_EQ(testing::Status(query.out), 200) << query.out;
}

}  // namespace
}  // namespace veltrane::element
