/*
 * Checks how Redfish addresses are recognised and made into URLs, and how requests are sent,
 * retried and judged. The sending tests talk to RedfishEnclosure, a local peer that plays back
 * scripted replies and records what it receives. A test scripts the replies, sends, and then
 * compares both the reply object and the recorded requests. The credentials passed by the caller
 * decide whether an address may be contacted at all and which account goes first; only the
 * retrying functions follow a refused stored account with the default credential.
 */
#include "libs/redfishclient/redfishclient.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "global/escredentials.h"
#include "support/redfishpeer.h"

namespace veltrane::redfishclient {
namespace {

using Json = nlohmann::json;

TEST(RedfishAddresses, LiteralsAndURLs) {
  // An optional port must not be 0, and brackets are for IPv6 only. The colons of a bare fd00::5
  // belong to the address, so a port there needs the bracketed form.
  struct Case {
    std::string address;
    bool ip;
  } cases[] = {
      {"10.0.0.5", true},    {"10.0.0.5:8443", true},   {"fd00::5", true},     {"[fd00::5]:443", true},
      {"[fd00::5]", true},   {"encl-7.example", false}, {"10.0.0.5:0", false}, {"10.0.0.5/x", false},
      {"a@10.0.0.5", false}, {"[10.0.0.5]:80", false},  {"", false},           {"10.0.0.5:80:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIPAddress(c.address), c.ip) << c.address;
  // "10.0.0" is refused although its characters would suit a host name: digits and dots alone do
  // not make one. "encl:" fails because a colon must be followed by a port.
  struct Name {
    std::string address;
    bool name;
  } names[] = {
      {"encl-7.example", true}, {"encl-7.example:8443", true}, {"encl", true},        {"10.0.0", false},
      {"-encl.example", false}, {"encl..example", false},      {"a@encl", false},    {"encl/x", false},
      {"encl:0", false},        {"encl:", false},              {"encl example", false}, {"", false},
  };
  for (const auto& n : names) EXPECT_EQ(IsHostName(n.address), n.name) << n.address;

  EXPECT_EQ(RedfishURL("10.0.0.5:8443", {"Chassis", "FAN_1", "Actions", "Chassis.Locate"}),
            "https://10.0.0.5:8443/redfish/v1/Chassis/FAN_1/Actions/Chassis.Locate");
  // A URL needs brackets around an IPv6 literal, so they are added when the address comes without
  // them.
  EXPECT_EQ(RedfishURL("fd00::5", {"Chassis"}), "https://[fd00::5]/redfish/v1/Chassis");
  // IDs from requests cannot step out of their segment or add a query.
  EXPECT_EQ(RedfishURL("10.0.0.5", {"Chassis", "../Managers/x?y#z", "Actions"}),
            "https://10.0.0.5/redfish/v1/Chassis/..%2FManagers%2Fx%3Fy%23z/Actions");
  // A segment that is exactly ".." gets its dots escaped; in "../Managers" above they stay,
  // because the slash after them is already %2F.
  EXPECT_EQ(PathSegment(".."), "%2E%2E");
  // The percent sign is escaped too, so text that is already escaped would be escaped a second
  // time.
  EXPECT_EQ(PathSegment("a b%"), "a%20b%25");
}

// The query value ends with the request's closing slash. Just one is taken off, so a second slash
// stays part of the address.
TEST(RedfishAddresses, RequestAddressLosesOneSlash) {
  auto one = http::Request::Make("PUT", "/x/?IPAddress=10.0.0.5/", "");
  auto two = http::Request::Make("PUT", "/x/?IPAddress=10.0.0.5//", "");
  EXPECT_EQ(RedfishAddress(one), "10.0.0.5");
  EXPECT_EQ(RedfishAddress(two), "10.0.0.5/");
}

class RedfishAction : public ::testing::Test {
 protected:
  // The address is passed beside the URL because the credentials are looked up by it.
  RedfishReply Post(const std::string& body = R"({"LocateState": "On"})") {
    return setRedfishPostRequest(global::RedfishCredentials(),
                                 RedfishURL(enc_.address(), {"Chassis", "C1", "Actions", "Chassis.Locate"}),
                                 enc_.address(), body);
  }
  testing::RedfishEnclosure enc_;
};

TEST_F(RedfishAction, RepliesAndTheOneRetry) {
  // The error object's message is what Reason() has to return at the end of this test.
  const std::string err = R"({"status": 400, "json": {"error": {"message": "x"}}})";
  struct Case {
    std::string replies;
    bool failed;
    std::size_t requests;
  } cases[] = {
      {R"([{"status": 204}])", false, 1},
      {R"([{"status": 200, "json": {"Id": "C1"}}])", false, 1},
      {R"([{"status": 200, "json": {"error": null}}])", false, 1},
      {R"([{"status": 200, "text": "not json"}])", false, 1},
      // The default credential went first: its refusal is final.
      {"[" + err + R"(, {"status": 200, "json": {}}])", true, 1},
      // A refusal without an "error" member is still a refusal, and is not retried.
      {R"([{"status": 500, "json": {}}])", true, 1},
      {R"([{"status": 502, "text": "<html>gateway</html>"}])", true, 1},
  };
  // The enclosure keeps its requests for the whole test, so this marks where the current case
  // begins.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    // Script replaces replies not yet used. The refusal case leaves a 200 behind, which would
    // otherwise answer the following case and turn its expected failure into a success.
    enc_.Script(c.replies);
    RedfishReply rep = Post();
    EXPECT_EQ(rep.Failed(), c.failed) << c.replies;
    Json reqs = enc_.Requests();
    // An ASSERT, because the loop below and the next case's start index rely on the count.
    ASSERT_EQ(reqs.size(), seen + c.requests) << c.replies;
    for (std::size_t i = seen; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i]["method"], "POST");
      EXPECT_EQ(reqs[i]["path"], "/redfish/v1/Chassis/C1/Actions/Chassis.Locate");
      EXPECT_EQ(reqs[i]["body"], R"({"LocateState": "On"})");
      EXPECT_EQ(reqs[i]["contentType"], "application/json");
      EXPECT_EQ(reqs[i]["authorization"], testing::RedfishEnclosure::kDefaultAuthorization);
    }
    seen = reqs.size();
  }
  enc_.Script("[" + err + "]");
  EXPECT_EQ(Post().Reason(), "x");
}

TEST_F(RedfishAction, NothingGoesToUnknownOrUnreachableAddresses) {
  // The enclosure listens on a loopback address outside this netmask, so the request is refused
  // before anything is sent.
  testing::RedfishEnclosure::SetNetmask("10.0.0.0/8");
  RedfishReply refused = Post();
  EXPECT_TRUE(refused.Failed());
  EXPECT_FALSE(refused.sent);
  EXPECT_EQ(enc_.Requests().size(), 0u);

  // Now the address is allowed but nobody listens. The sent member tells the two failures apart:
  // false when the request was held back, true when it was tried and lost.
  testing::RedfishEnclosure::SetNetmask("127.0.0.0/8");
  enc_.Stop();
  RedfishReply lost = Post();
  EXPECT_TRUE(lost.sent);
  EXPECT_TRUE(lost.Failed()) << "a transport failure is no success";
  EXPECT_FALSE(lost.Reason().empty());
}

TEST_F(RedfishAction, CredentialsAreTheCallersOnly) {
  // No netmask holds the enclosure; the caller's store does, with an
  // account of its own; only the retrying form takes the default credential
  // after that account's refusal.
  Credentials creds;
  creds.defaultCredential = "ZGVmOmRlZnB3";  // def:defpw
  testing::RedfishEnclosure::SetNetmask("10.0.0.0/8");
  // With no stored account and no matching netmask, an address and a host name are both unknown.
  EXPECT_FALSE(KnownDevice(creds, enc_.address()));
  EXPECT_FALSE(KnownDevice(creds, "encl-7.example"));
  std::vector<std::string> asked;
  // Notes each address it is asked for, so the end of the test can show that no other device's
  // account was looked up.
  creds.storedAccount = [&](const std::string& address) {
    asked.push_back(address);
    return std::pair<std::string, std::string>("ops", "secret");
  };
  // The netmask still does not match; the stored account alone makes the device known.
  EXPECT_TRUE(KnownDevice(creds, enc_.address()));
  const std::string url = RedfishURL(enc_.address(), {"Chassis"});
  struct Case {
    std::string name;
    std::function<RedfishReply()> send;
    bool retried;
  } cases[] = {
      {"retrying POST", [&] { return setRedfishRetryingPost(creds, url, enc_.address(), ""); }, true},
      {"retrying PATCH", [&] { return setRedfishRetryingRequest(creds, "PATCH", url, enc_.address(), "{}"); }, true},
      // The enclosure's own actions and the account changes: sent once.
      {"POST", [&] { return setRedfishPostRequest(creds, url, enc_.address(), ""); }, false},
      {"DELETE", [&] { return setRedfishRequest(creds, "DELETE", url, enc_.address(), ""); }, false},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets the same two replies, a refusal and then a 204. A retrying function reaches
    // the 204 and succeeds after two requests; the others stop at the refusal after one.
    enc_.Script(R"([{"status": 400, "json": {"error": {"message": "x"}}}, {"status": 204}])");
    RedfishReply rep = c.send();
    EXPECT_EQ(rep.Failed(), !c.retried) << rep.Reason();
    Json reqs = enc_.Requests();
    ASSERT_EQ(reqs.size(), seen + (c.retried ? 2u : 1u));
    // The stored account goes first in each case, also where a retry is allowed.
    EXPECT_EQ(reqs[seen]["authorization"], "Basic b3BzOnNlY3JldA==");  // ops:secret
    if (c.retried) {
      EXPECT_EQ(reqs[seen + 1]["authorization"], testing::RedfishEnclosure::kDefaultAuthorization);
      // The retry changes the account only; the body is sent again as it was.
      EXPECT_EQ(reqs[seen + 1]["body"], reqs[seen]["body"]);
    }
    seen = reqs.size();
  }
  // Without this check the loop below would pass on an empty list.
  EXPECT_FALSE(asked.empty());
  for (const auto& a : asked) EXPECT_EQ(a, enc_.address());
}

TEST_F(RedfishAction, ChassisLocateAndItsGuard) {
  auto r = http::Request::Make("PUT", "/x/?IPAddress=" + enc_.address() + "/", "");
  // State 3 is sent as "Off", and the blank in the name becomes %20 in the path. No reply is
  // scripted, so the enclosure's default one has to count as success.
  EXPECT_TRUE(SetRedfishChassisLocate(global::RedfishCredentials(), r, "FAN 1", 3, "Fan"));
  Json reqs = enc_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/redfish/v1/Chassis/FAN%201/Actions/Chassis.Locate");
  EXPECT_EQ(reqs[0]["body"], R"({"LocateState": "Off"})");

  // An "error" member that is no object escapes to the guard: 500.
  enc_.Script(R"([{"status": 400, "json": {"error": "bad"}}, {"status": 400, "json": {"error": "bad"}}])");
  // The guard runs the callback, catches what it throws, writes status 500 into w and returns
  // false, so a malformed reply does not end the caller.
  http::ResponseWriter w;
  bool ok = true;
  EXPECT_FALSE(
      RedfishGuard(w, r, [&] { ok = SetRedfishChassisLocate(global::RedfishCredentials(), r, "FAN_1", 2, "Fan"); }));
  EXPECT_EQ(w.Status(), 500);
}

}  // namespace
}  // namespace veltrane::redfishclient
