/*
 * Checks two parts of the fabric code: how an error from the storage stack becomes an HTTP answer,
 * and how the enclosure collection is built and documented. The first part feeds error records to
 * HTTPResponseToSPDKError and reads the response writer, then checks the code table by itself. The
 * second part calls NewEnclosures with different requests and IDs; its default ID comes from the
 * process-wide host facts, which the test replaces for a while.
 */
#include "fabric/fabric.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "global/context.h"
#include "libs/netx/httpx/uri.h"
#include "libs/schema/document.h"
#include "libs/osx/hostfacts.h"

namespace veltrane::fabric {
namespace {

using veltrane::fabric::spdk::RPCError;

TEST(StackRefusals, AnswerWithTheStacksOwnMessage) {
  struct Case {
    const char* name;
    std::optional<RPCError> err;
    int status;           // nothing written when it stays 0
    std::string message;  // "Message" of the body
  };
  // An absent code and code 0 differ: without a code the refusal is answered with 400, with code 0
  // nothing is written. Without a message the error record itself, as JSON, becomes the message.
  const Case cases[] = {
      {"in use", RPCError{.Code = 5, .Message = "volume is in use"}, 409, "volume is in use"},
      {"other code", RPCError{.Code = 2, .Message = "no such host"}, 400, "no such host"},
      {"invalid params", RPCError{.Code = -32602, .Message = "Invalid parameters"}, 400, "Invalid parameters"},
      {"no message", RPCError{.Code = 77}, 409, R"({"code":77})"},
      {"no code", RPCError{.Message = "refused"}, 400, "refused"},
      {"code 0", RPCError{.Code = 0, .Message = "fine"}, 0, ""},
      {"no refusal", std::nullopt, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::Request::Make("DELETE", "/Storage/Devices/D1/Hosts/h/");
    http::ResponseWriter w;
    component::base::Call call(w, r, "admin");
    HTTPResponseToSPDKError(call, c.err);
    if (c.status == 0) {
      EXPECT_FALSE(w.WroteHeader());
      EXPECT_EQ(w.Body(), "");
      // An unanswered call leaves an empty body, which the JSON parser below would reject with an
      // exception.
      continue;
    }
    EXPECT_EQ(w.Status(), c.status);
    auto body = nlohmann::json::parse(w.Body());
    EXPECT_EQ(body["Response"]["HTTPStatusCode"], c.status);
    EXPECT_EQ(body["Response"]["Message"], c.message);
    EXPECT_EQ(body["Response"]["ApplicationSpecificResponse"], "");
  }
}

TEST(StackRefusals, CodeTable) {
  // The rows 77 and 78 sit on either side of a boundary: the first is a conflict, the next code
  // already a plain bad request.
  const std::pair<int64_t, int> cases[] = {{0, 200},  {1, 409},  {14, 409}, {77, 409},  {2, 400},
                                           {78, 400}, {-1, 400}, {4, 400},  {-32601, 400}};
  for (auto [code, status] : cases) EXPECT_EQ(RPCCodeToHTTPStatus(code), status) << code;
}

TEST(Enclosures, OneMemberNamedAfterTheMachine) {
  std::string saved = global::Ctx().host.OSMachineID;
  // The blank in this ID makes the conversion matter, so the expected value goes through MakeID
  // instead of being written out.
  global::Ctx().host.OSMachineID = "4c1f 9a";
  auto r = http::Request::Make("GET", "/Chassis/Devices/");
  auto all = NewEnclosures(r, "/Chassis/Devices/");
  ASSERT_EQ(all->Members.size(), 1u);
  EXPECT_EQ(all->Members[0]->Base->ID, netx::httpx::MakeID("4c1f 9a"));

  // An explicit ID takes the place of the machine's.
  auto given = NewEnclosures(r, "/Chassis/Devices/", "E1");
  ASSERT_EQ(given->Members.size(), 1u);
  EXPECT_EQ(given->Members[0]->Base->ID, "E1");

  // The URL names E2 while the sole enclosure is E1, so narrowing to the requested member leaves
  // none.
  auto other = http::Request::Make("GET", "/Chassis/Devices/E2/");
  EXPECT_TRUE(NewEnclosures(other, "/Chassis/Devices/", "E1")->Members.empty());
  global::Ctx().host.OSMachineID = saved;
}

TEST(Enclosures, DocumentThemselvesNotTheirHeads) {
  auto r = http::Request::Make("GET", "/Chassis/Devices/");
  auto doc = nlohmann::json::parse(schema::Document(NewEnclosures(r, "/Chassis/Devices/", "E1")).DataAndSchema());
  EXPECT_EQ(doc["SchemaDescription"], "Enclosures instance");
  EXPECT_EQ(doc["SchemaTitle"], "Enclosures");
  EXPECT_EQ(doc["SchemaType"], "[]object");
  ASSERT_EQ(doc["Members"].size(), 1u);
  EXPECT_EQ(doc["Members"][0]["SchemaDescription"], "Enclosure instance");
  EXPECT_EQ(doc["Members"][0]["SchemaTitle"], "Enclosure");
  EXPECT_EQ(doc["Members"][0]["SchemaType"], "object");
  EXPECT_EQ(doc["Members"][0]["IDSchema"]["SchemaTitle"], "ID");
  // The data form stays free of documentation.
  auto data = schema::Document(NewEnclosures(r, "/Chassis/Devices/", "E1")).Data();
  // The bare word also matches inside longer keys such as IDSchema or SchemaTitle, so one search
  // covers them all.
  EXPECT_EQ(data.find("Schema"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::fabric
