/*
 * Pins the text rules for building and taking apart the addresses that responses carry: joining
 * segments, naming the host a client used, turning names into identifiers, reading and writing
 * queries, and blanking query values. The functions are called directly with strings or with
 * requests made by Req, so no server or route is needed.
 */
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"

#include <gtest/gtest.h>

#include "global/uri.h"

namespace veltrane::netx::httpx {
namespace {

// Slashes around a part are dropped and runs inside it collapse, but a part that is just "//"
// leaves a doubled slash. No parts at all give "/".
TEST(JoinURIs, NormalisedForm) {
  EXPECT_EQ(JoinURIs({"Storage", "/", "", "//Devices//"}), "/Storage/Devices/");
  EXPECT_EQ(JoinURIs({}), "/");
  EXPECT_EQ(JoinURIs({"", "/", ""}), "/");
  EXPECT_EQ(JoinURIs({"a", "//", "b"}), "/a//b/");
  EXPECT_EQ(JoinURIs({"/a//b///c/"}), "/a/b/c/");
  EXPECT_EQ(JoinURIs(std::vector<std::string>{"x", "y"}), "/x/y/");
  EXPECT_EQ(JoinURLAndURI("http://h:80/", {"Storage/Devices"}), "http://h:80/Storage/Devices/");
  EXPECT_EQ(JoinURLAndURI("h", {"x"}), "/h/x/");
}

// Host and TLS flag are set by hand because together they decide the scheme and the default port.
http::Request Req(std::string host, bool tls, std::string target = "/") {
  http::Request r = http::Request::Make("GET", std::move(target));
  r.host = std::move(host);
  r.tls = tls;
  return r;
}

// A missing port is filled in as 443 with TLS and 80 without. The colons inside the brackets of an
// IPv6 address must not be taken for a port.
TEST(ProtocolHost, PortsAndBrackets) {
  EXPECT_EQ(ProtocolHostPort(Req("10.0.0.5", true)), "https://10.0.0.5:443/");
  EXPECT_EQ(ProtocolHostPort(Req("[fe80::1]", false)), "http://[fe80::1]:80/");
  EXPECT_EQ(ProtocolHostPort(Req("h:8080", false)), "http://h:8080/");
  EXPECT_EQ(ProtocolHost(Req("[fe80::1]:8080", false)), "http://[fe80::1]/");
  EXPECT_EQ(ProtocolHost(Req("h:8080", true)), "https://h/");
}

// A listed last segment is removed whatever its case, and the result ends in a slash only if the
// request did. An absolute target loses its scheme and host together with the slash after them.
TEST(CallerURI, RemovesFullAndAbsolutePrefix) {
  EXPECT_EQ(CallerURI(Req("h:80", false, "/Storage/Devices/D1/Full/"), {"Full"}), "/Storage/Devices/D1/");
  EXPECT_EQ(CallerURI(Req("h:80", false, "/Storage/Devices/D1/full"), {"Full"}), "/Storage/Devices/D1");
  EXPECT_EQ(CallerURI(Req("h:80", false, "/Storage/Devices/D1/"), {"Full"}), "/Storage/Devices/D1/");
  EXPECT_EQ(CallerURI(Req("h:80", false, "http://h:80/Storage/x/"), {}), "Storage/x/");
  EXPECT_EQ(CallerURL(Req("h", false, "/Storage/Devices/D1/Full/"), {"Full"}), "http://h:80/Storage/Devices/D1/");
}

TEST(MakeID, Table) {
  // A run of bytes that are not allowed becomes one underscore, and none remain at the ends. The
  // two euro signs are six bytes but give a single one. The literal is split before "b" because
  // the hex escape would otherwise swallow that letter.
  struct {
    std::string in, want;
  } cases[] = {
      {"  Slot 01 (front) ", "Slot_01_front"},
      {"10.0.0.5", "10_0_0_5"},
      {"__a--b__", "a--b"},
      {"", ""},
      {"***", ""},
      {"caf\xc3\xa9 x", "caf_x"},
      {"a\xe2\x82\xac\xe2\x82\xac" "b", "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeID(c.in), c.want) << c.in;
  EXPECT_EQ(MakeNameFromID("Slot_01"), "Slot 01");
}

TEST(QueryHelpers, IntegerLinkAndHost) {
  EXPECT_EQ(GetIntegerQueryParam("/x/?n=5", "n"), 5);
  EXPECT_EQ(GetIntegerQueryParam("/x/?n=-3&m=1", "n"), -3);
  // A repeated, empty, partly numeric or absent parameter gives no value, so callers never get
  // half a number.
  for (std::string url : {"/x/?n=5&n=6", "/x/?n=", "/x/?n=5x", "/x/", "/x/?m=1"}) {
    EXPECT_FALSE(GetIntegerQueryParam(url, "n")) << url;
  }
  EXPECT_EQ(IPOrHostFromURLWithoutPort("https://10.0.0.5:8443/x"), "10.0.0.5");
  EXPECT_EQ(IPOrHostFromURLWithoutPort("http://h/a"), "h/a");
  EXPECT_EQ(CreateQueryStringLink("P1", "Ports", "Adapters", "http://h:80/Storage/Devices/D1/ports/", "Ports"),
            "http://h:80/Storage/Devices/D1/Adapters/?Ports=P1");
  // With no query name the link uses "id", and a URL that does not end in the old segment simply
  // gets the new one appended.
  EXPECT_EQ(CreateQueryStringLink("P1", "Ports", "Adapters", "http://h:80/D1/", ""), "http://h:80/D1/Adapters/?id=P1");
  EXPECT_FALSE(CreateQueryStringLink("", "Ports", "Adapters", "http://h:80/D1/", ""));
  http::Request r = http::Request::Make("GET", "/a/?x=1&x=2");
  ASSERT_NE(ParseRequestURLQueryMap(&r), nullptr);
  EXPECT_EQ(ParseRequestURLQueryMap(&r)->at("x").size(), 2u);
  EXPECT_EQ(ParseRequestURLQueryMap(nullptr), nullptr);
}

TEST(WithoutQueryValues, EveryURLOfATextLosesItsQueryValues) {
  // Names and separators stay, and so does a fragment. A value runs to the next separator, so
  // "a==b=c" shrinks to "a=". Text is touched only inside a URL, which ends at a blank or a quote.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://h/fw.bin?pw=s3cret&v=2", "https://h/fw.bin?pw=&v="},
      {"OPERATION: update: https://h/f?a=1;b=2#frag=x then http://g/?k=v", "OPERATION: update: https://h/f?a=;b=#frag=x then http://g/?k="},
      {"fetch 'https://h/f?token=t0ken' failed", "fetch 'https://h/f?token=' failed"},
      {"\"ftp://h/f?only\"", "\"ftp://h/f?only\""},
      {"no URL here? a=b", "no URL here? a=b"},
      {"https://h/path then ?x=1", "https://h/path then ?x=1"},
      {"https://h/f?a==b=c&&d=e", "https://h/f?a=&&d="},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutQueryValues(c.in), c.out) << c.in;
}

TEST(UpdateRedfishSelfEntry, CarriesTheQuery) {
  http::Request r = http::Request::Make("GET", "/Storage/Devices/abc/Full/?IPAddress=192.0.2.7");
  r.host = "h";
  // Full is dropped from the path, but the query must stay, or following the link would lose the
  // address the device was asked for with.
  EXPECT_EQ(global::UpdateRedfishSelfEntry(r, "/Storage/Devices/abc/Full/"), "/Storage/Devices/abc/?IPAddress=192.0.2.7");
}

}  // namespace
}  // namespace veltrane::netx::httpx
