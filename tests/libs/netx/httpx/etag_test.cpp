/*
 * Pins how a document's tag is computed and how a conditional request is decided against it. The
 * first test shows that the tag follows the exact bytes. The second sends a table of requests
 * through AddHeaders and then CheckEtag on one writer, and compares the two returned flags, the
 * status and the Etag header.
 */
#include "libs/netx/httpx/etag.h"

#include <gtest/gtest.h>

#include "libs/netx/httpx/writer.h"

namespace veltrane::netx::httpx {
namespace etag_test {
namespace {

using http::Request;
using http::ResponseWriter;

const std::string kDoc = R"({"ID":"D1","Name":"disk"})";

TEST(Etag, DigestOfExactBytes) {
  EXPECT_EQ(MakeEtag(""), "d41d8cd98f00b204e9800998ecf8427e");
  // Key order and a single blank change the tag, so a client's tag matches again only if the
  // document is serialised the same way.
  EXPECT_NE(MakeEtag(R"({"a":1,"b":2})"), MakeEtag(R"({"b":2,"a":1})"));
  EXPECT_NE(MakeEtag(R"({"a":1})"), MakeEtag(R"({"a": 1})"));
}

TEST(Etag, ConditionalRequestTable) {
  const std::string tag = MakeEtag(kDoc);
  struct {
    std::string method, target, header, value;
    // The flags are independent: a GET with an IPAddress query matches but is not answered, so the
    // caller still has to send the document.
    bool match, answered;
    int status;        // 0: nothing written
    bool etagHeader;
  } cases[] = {
      {"GET", "/x/", "If-None-Match", tag, true, true, 304, true},
      {"HEAD", "/x/", "If-None-Match", tag, true, true, 304, true},
      {"GET", "/x/?IPAddress=10.0.0.5", "If-None-Match", tag, true, false, 0, true},
      {"GET", "/x/", "If-None-Match", "\"" + tag + "\"", false, false, 0, true},
      {"GET", "/x/", "If-None-Match", tag + ", abc", false, false, 0, true},
      {"GET", "/x/", "If-None-Match", "*", false, false, 0, true},
      {"GET", "/x/", "", "", false, false, 0, true},
      {"PUT", "/x/", "If-Match", tag, true, false, 0, false},
      {"PUT", "/x/", "If-Match", "*", false, true, 412, false},
      {"DELETE", "/x/", "If-Match", "other", false, true, 412, false},
      {"DELETE", "/x/", "", "", false, true, 428, false},
      {"DELETE", "/x/", "If-None-Match", tag, false, true, 428, false},
      {"POST", "/x/", "If-None-Match", tag, true, false, 0, false},
      {"OPTIONS", "/x/", "If-None-Match", "zzz", false, false, 0, false},
  };
  for (const auto& c : cases) {
    Request r = Request::Make(c.method, c.target);
    // An empty header name stands for a request without a condition, which a DELETE pays for with
    // 428.
    if (!c.header.empty()) r.header.Set(c.header, c.value);
    ResponseWriter w;
    AddHeaders(w, r, {"GET", "PUT", "DELETE", "HEAD", "OPTIONS"});
    EtagCheck got = CheckEtag(w, r, kDoc, {"GET", "PUT", "DELETE", "HEAD", "OPTIONS"});
    std::string what = c.method + " " + c.header + "=" + c.value;
    EXPECT_EQ(got.etagMatch, c.match) << what;
    EXPECT_EQ(got.statusReturned, c.answered) << what;
    EXPECT_EQ(w.WroteHeader() ? w.Status() : 0, c.status) << what;
    EXPECT_EQ(w.Header().Get("Etag"), c.etagHeader ? tag : "") << what;
    // AddHeaders ran before the check, yet the serialised 304 must end at its blank line without
    // the headers that describe a body.
    if (c.status == 304) {
      std::string raw;
      http::SerializeResponse(raw, w, c.method == "HEAD");
      EXPECT_EQ(raw.find("Content-Type"), std::string::npos) << raw;
      EXPECT_EQ(raw.find("Content-Length"), std::string::npos) << raw;
      EXPECT_TRUE(raw.ends_with("\r\n\r\n"));
    }
    if (c.status == 412 || c.status == 428) {
      EXPECT_NE(w.Body().find(std::to_string(c.status) + " - Precondition"), std::string::npos) << w.Body();
    }
  }
}

}  // namespace
}  // namespace etag_test
}  // namespace veltrane::netx::httpx
