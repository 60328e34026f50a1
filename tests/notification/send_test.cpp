// Alert mail and traps against real peers on loopback, inside a network
// namespace of the test's own: a mail server (plain with our CRAM-MD5,
// STARTTLS, and TLS on 127.0.0.2:465 with a CA made here) whose messages
// Python's email parser reads, and snmptrapd printing numeric OIDs.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "global/context.h"
#include "global/paths.h"
#include "libs/logx/log.h"
#include "notification/notification.h"
#include "platform/httpclient/httpclient.h"
#include "support/namespaces.h"
#include "support/peer.h"
#include "support/snmptrapd.h"
#include "support/tempdir.h"

namespace veltrane::notification {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Checks the mapping from event values to trap bindings without any network. The parent picks the
// branch under the enterprise OID and the type the last number: a slot in a Chassis ends in
// .1.1.10, and cooling devices in a Storage in .1.2.13. The same type can be known under one
// parent and not under another, as slot is.
TEST(PreparePDUs, TrapOIDsAndDefaults) {
  const std::string e = TrapEnterpriseOID();
  struct Case {
    TrapValues df;
    std::string oid;  // "" = no trap
  } cases[] = {
      {{{"parentType", "Self"}, {"type", "Chassis"}}, e + ".1.1"},
      {{{"parentType", "Self"}, {"type", "Storage"}}, e + ".1.2"},
      {{{"parentType", "Chassis"}, {"type", "slot"}}, e + ".1.1.10"},
      {{{"parentType", "Storage"}, {"type", "coolingdevices"}}, e + ".1.2.13"},
      {{{"parentType", "Storage"}, {"type", "slot"}}, ""},
      {{{"parentType", "Chassis"}, {"type", "sensor"}}, ""},  // letter case counts
      {{{"parentType", "Self"}, {"type", "Sensor"}}, ""},
      {{{"parentType", "Other"}, {"type", "Sensor"}}, ""},
      {{{"type", "Sensor"}}, ""},
      {{{"parentType", "Chassis"}}, ""},
  };
  for (const Case& c : cases) {
    std::vector<Binding> b = preparePDUs(c.df);
    // An unknown pair, or one with either key absent, gives an empty list and not a partial one,
    // which lets the sender tell that there is no trap to send.
    if (c.oid.empty()) {
      EXPECT_TRUE(b.empty()) << c.df.at("type");
      continue;
    }
    // The seven are the trap's own OID and six values. An ASSERT is needed because the lines after
    // it index into the vector.
    ASSERT_EQ(b.size(), 7u);
    // The first binding is named by the standard snmpTrapOID.0. Its flag is true because its value
    // is itself an OID; snmptrapd prints it as one in the trap test below.
    EXPECT_EQ(b[0], (Binding{".1.3.6.1.6.3.1.1.4.1.0", true, c.oid}));
    EXPECT_EQ(b[6].oid, c.oid + ".6");
  }
  // Index 2 is the name and index 3 the id. They treat an empty value differently: the name falls
  // back to "default", the id does not.
  std::vector<Binding> b = preparePDUs({{"parentType", "Chassis"}, {"type", "Port"}, {"name", ""}, {"id", ""}});
  ASSERT_EQ(b.size(), 7u);
  EXPECT_EQ(b[2].value, "default");  // an empty name
  EXPECT_EQ(b[3].value, "");         // an empty id stays
  EXPECT_EQ(b[4].value, "default");  // absent
}

// Runs `body` in a network namespace of its own with loopback up.
template <typename F>
void InOwnNetwork(F body) {
  // A new network namespace starts with its loopback down, so it is brought up before body starts
  // any peer. If that fails, the ASSERT leaves this lambda and body does not run.
  bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
    body();
  });
  // Making a namespace needs rights that a build machine may not give, so the test is skipped
  // there instead of failing.
  if (!made) GTEST_SKIP() << "cannot make a network namespace";
}

// Tests write the targets to the store, call SendNotification, then look at what the peer received
// and at the log. The store's path, the log settings and the CA file are process-wide and are
// reset after each test.
class Sending : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = global::Ctx().paths.notifications;
    global::Ctx().paths.notifications = dir_ / "notifications.json";
    // The tests learn why a notification was not sent from the log alone, so it goes to a file of
    // their own, at debug level.
    logx::SetLogging(dir_ / "log", "debug", 200'000'000);
  }
  void TearDown() override {
    logx::SetLogging("", "info", 20'000'000);
    global::Ctx().paths.notifications = saved_;
    // The TLS test points this at a CA in its own directory, which must not stay in force for
    // later tests.
    httpclient::SetCAFile("");
  }
  // Writes the store directly in the shape that the resource saves, replacing all earlier targets.
  // This goes round the checks of a POST, so a test can store a recipient with a line break in it.
  void Targets(const Json& map) { std::ofstream(global::Ctx().paths.notifications) << Json{{"NotificationMap", map}}.dump(); }
  std::string Log() const { return testing::ReadFile(dir_ / "log"); }
  // The messages a sink wrote to `out` so far.
  static std::vector<Json> Received(const std::string& out) {
    // The sink writes one JSON object to a line and the file is not emptied between sends, so the
    // counts in a test are running totals.
    std::vector<Json> v;
    std::istringstream in(testing::ReadFile(out));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) v.push_back(Json::parse(line));
    return v;
  }
  // A CA and a server certificate for 127.0.0.2, made with openssl.
  void MakeCA() {
    // The server is reached by address, so the certificate needs that address as a subjectAltName
    // for verification to match it. The option -nodes leaves the keys without a pass phrase, so
    // nothing has to ask for one.
    const std::string d = dir_.path().string();
    ASSERT_EQ(testing::Sh("cd " + d +
                          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                          "-subj /CN=test-ca 2>/dev/null"
                          " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.2 "
                          "2>/dev/null"
                          " && printf 'subjectAltName=IP:127.0.0.2\\n' > ext"
                          " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
                          "-days 2 -extfile ext 2>/dev/null"),
              0);
  }
  // The subject holds a non-ASCII letter, so it has to be encoded for the header and come back
  // whole from the parser. There is no setting for TLS: the transport follows from the port and
  // from what the server offers.
  static Json MailTarget(const std::string& name, const std::string& server, int port, const std::string& password,
                         const Json& distributions) {
    return {{"ID", name},
            {"Name", name},
            {"Type", {{"ID", 1}}},
            {"SMTPSettings",
             {{"Server", server},
              {"Port", port},
              {"Subject", "Disk trouble é"},
              {"Username", "mailer"},
              {"Password", password},
              {"From", "alerts@example.com"}}},
            {"Distributions", distributions}};
  }

  testing::TempDir dir_;
  std::string saved_;
};

TEST_F(Sending, MailGoesToTheListsOfThePolicyTypeOverEachTransport) {
  InOwnNetwork([&] {
    const std::string out = dir_ / "mail.jsonl";
    // No port is asked for; the target below uses the one that the peer reports, and 0 would mean
    // that it did not start.
    testing::PeerProcess plain({testing::PeerScript("smtp_sink.py"), "--out", out, "--mechs", "CRAM-MD5,PLAIN"});
    ASSERT_NE(plain.port(), 0);
    // The first two lists are good. The third differs from Admin only in letter case and must be
    // skipped, and the last has no recipients and must be logged as incomplete.
    const Json lists = Json::parse(R"([{"Name":"Admin","Recipients":["a1@example.com","a2@example.com"]},
                                       {"Name":"Operator","Recipients":["op@example.com"]},
                                       {"Name":"admin","Recipients":["never@example.com"]},
                                       {"Name":"Admin"}])");
    Targets({{"m", MailTarget("m", "127.0.0.1", plain.port(), "s3cret-pass", lists)}});

    // The text holds a line break, an equals sign and non-ASCII letters, which quoted-printable
    // has to handle: "=" travels as "=3D" and "ü" as "=C3=BC".
    SendNotification("mail", "Health is 20\nline two = ünïcode", "CheckHealth", "user", std::nullopt);
    std::vector<Json> got = Received(out);
    // One message goes to each recipient, not to each list: two for Admin and one for Operator
    // make three. They are read without waiting, so the mail must have been handed over by the
    // time the call returns.
    ASSERT_EQ(got.size(), 3u) << Log();
    std::vector<std::string> to;
    for (const Json& m : got) to.push_back(m["rcpt_tos"][0]);
    EXPECT_EQ(to, (std::vector<std::string>{"a1@example.com", "a2@example.com", "op@example.com"}));
    const Json& m = got[0];
    EXPECT_EQ(m["subject"], "[ALERT EMAIL: Quorvane TIRN] Sub: Disk trouble é Rule: CheckHealth");
    EXPECT_EQ(m["from"], "alerts@example.com");
    EXPECT_EQ(m["mail_from"], "alerts@example.com");
    // The header names this recipient alone, although the list holds two.
    EXPECT_EQ(m["to"], "a1@example.com");
    EXPECT_EQ(m["content_type"], "text/plain");
    EXPECT_EQ(m["charset"], "utf-8");
    EXPECT_EQ(m["encoding"], "quoted-printable");
    // The message ends with a line break that the text passed in did not have.
    EXPECT_EQ(m["body"], "Health is 20\nline two = ünïcode\n");
    // The sink offers PLAIN too, but on a connection without TLS the mechanism that does not send
    // the password itself is the one used.
    EXPECT_EQ(m["mech"], "CRAM-MD5");
    EXPECT_EQ(m["helo"], "localhost");
    const std::string log = Log();
    EXPECT_NE(log.find("skipping list of  admin"), std::string::npos);
    EXPECT_NE(log.find("Distribution list is incomplete"), std::string::npos);
    EXPECT_NE(log.find("Mail Sent successfully for rulename:  CheckHealth"), std::string::npos);

    SendNotification("mail", "x", "R", "system", std::nullopt);
    // The type "system" leaves out the Operator list that "user" included, so the total goes from
    // 3 to 3 + 2 = 5.
    EXPECT_EQ(Received(out).size(), 5u);  // the Admin list only

    // A wrong password is refused, logged with the reason, and sends nothing.
    Targets({{"m", MailTarget("m", "127.0.0.1", plain.port(), "wrong", lists)}});
    SendNotification("mail", "x", "R", "system", std::nullopt);
    EXPECT_EQ(Received(out).size(), 5u);
    EXPECT_NE(Log().find("Error received while sending mail, Error:  "), std::string::npos);
    // 535 is the SMTP reply code for failed authentication, so the log carries the server's own
    // answer and not just the fact of a failure.
    EXPECT_NE(Log().find("535"), std::string::npos) << Log();

    // A line break in a header value fails that mail only.
    Json evil = MailTarget("m", "127.0.0.1", plain.port(), "s3cret-pass",
                           Json::parse(R"([{"Name":"Admin","Recipients":["x@example.com\r\nBcc: y@example.com",
                                                                         "ok@example.com"]}])"));
    Targets({{"m", evil}});
    SendNotification("mail", "x", "R", "system", std::nullopt);
    got = Received(out);
    // The first recipient is dropped and the one after it still gets its mail, so the total rises
    // from 5 by one. Stopping at the error would leave it at 5.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got.back()["rcpt_tos"], Json::array({"ok@example.com"}));
  });
}

TEST_F(Sending, MailOverTLSFromTheStartAndOverSTARTTLS) {
  // Ports below 1024 are privileged, and the sink has to bind 465 itself, since that number is
  // what makes the client start with TLS.
  if (geteuid() != 0) GTEST_SKIP() << "port 465 needs root";
  MakeCA();
  InOwnNetwork([&] {
    const std::string out = dir_ / "mail.jsonl";
    const std::string cert = dir_ / "srv.pem", key = dir_ / "srv.key";
    testing::PeerProcess tls({testing::PeerScript("smtp_sink.py"), "--out", out, "--host", "127.0.0.2", "--port",
                              "465", "--mode", "tls", "--cert", cert, "--key", key, "--mechs", "PLAIN,LOGIN"});
    testing::PeerProcess starttls({testing::PeerScript("smtp_sink.py"), "--out", out, "--host", "127.0.0.2",
                                   "--mode", "starttls", "--cert", cert, "--key", key, "--mechs", "LOGIN"});
    ASSERT_EQ(tls.port(), 465);
    ASSERT_NE(starttls.port(), 0);
    // The certificates are signed by a CA made for this test, so verification can only succeed
    // once the client is given it.
    httpclient::SetCAFile(dir_ / "ca.pem");
    const Json admin = Json::parse(R"([{"Name":"Admin","Recipients":["a@example.com"]}])");
    // A Json object keeps its keys sorted, so "a" is sent before "b". The mechanism checks below
    // depend on that order.
    Targets({{"a", MailTarget("a", "127.0.0.2", 465, "s3cret-pass", admin)},
             {"b", MailTarget("b", "127.0.0.2", starttls.port(), "s3cret-pass", admin)}});
    SendNotification("mail", "over TLS", "R", "system", std::nullopt);
    std::vector<Json> got = Received(out);
    ASSERT_EQ(got.size(), 2u) << Log();
    for (const Json& m : got) {
      // The sink's own view of the connection: for the STARTTLS target it shows that the upgrade
      // took place before the message was sent.
      EXPECT_TRUE(m["tls"].get<bool>());
      EXPECT_EQ(m["body"], "over TLS\n");
    }
    EXPECT_EQ(got[0]["mech"], "PLAIN");  // PLAIN before LOGIN when both are offered
    EXPECT_EQ(got[1]["mech"], "LOGIN");

    // A CA that did not sign the server's certificate: nothing is sent.
    const std::string d = dir_.path().string();
    ASSERT_EQ(testing::Sh("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout o.key -out other.pem "
                                      "-days 2 -subj /CN=other 2>/dev/null"),
              0);
    httpclient::SetCAFile(dir_ / "other.pem");
    SendNotification("mail", "x", "R", "system", std::nullopt);
    // The total stays at 2 for both targets, so a failed check stops the STARTTLS mail too, and it
    // does not go out in clear instead.
    EXPECT_EQ(Received(out).size(), 2u);
    EXPECT_NE(Log().find("Error received while sending mail, Error:  "), std::string::npos);
  });
}

TEST_F(Sending, TrapsOfEachVersionReachTheManager) {
  if (std::system("command -v snmptrapd >/dev/null") != 0) GTEST_SKIP() << "snmptrapd is not installed";
  InOwnNetwork([&] {
    // A fixed port will do, because the namespace is the test's own and nothing else is bound in
    // it.
    const int port = 21162;
    testing::TrapReceiver rx(dir_, port);
    ASSERT_TRUE(rx.ok());
    // Carries the settings of all three versions at once, so the cases differ only in the version
    // and the authentication protocol.
    auto target = [&](const std::string& id, const std::string& version, const std::string& auth) {
      return Json{{"ID", id},
                  {"Name", id},
                  {"Type", {{"ID", 2}}},
                  {"SNMPSettings",
                   {{"TargetIP", "127.0.0.1"},
                    {"TargetPort", port},
                    {"Version", version},
                    {"Community", "public"},
                    {"UserName", "trapuser"},
                    {"EngineID", "engine-01"},
                    {"AuthenticationProtocol", auth},
                    {"AuthenticationPassphrase", "auth-pass-1"},
                    {"PrivacyProtocol", "DES"},
                    {"PrivacyPassphrase", "priv-pass-1"}}}};
    };
    // The key "model" is not among those the trap carries, and its value must not turn up: binding
    // .5 still prints "default".
    const TrapValues df = {{"parentType", "Storage"}, {"type", "Sensor"}, {"name", "Temp 1"},
                           {"id", "S1"},              {"self", "/x/"},    {"model", "ignored"}};
    const std::string e = TrapEnterpriseOID();
    // Storage as parent gives .1.2 and Sensor under it gives .7.
    const std::string oid = e + ".1.2.7";

    Targets({{"a", target("a", "Version1", "SHA")}});
    SendNotification("trap", "", "R", "user", df);
    // The receiver's list is a running total like the mail sink's: one trap now, three after the
    // next two targets.
    std::vector<std::string> got = rx.Traps(1);
    ASSERT_EQ(got.size(), 1u) << rx.Output() << Log();
    const std::string& v1 = got[0];
    // A version 1 trap has a header of its own with the enterprise OID, the agent address, the
    // generic and specific numbers and the uptime. Generic number 6 means that the trap is
    // enterprise-specific.
    EXPECT_EQ(v1.rfind("V1 " + e + " 127.0.0.1 6 .32473 0:00:03.00\t", 0), 0u) << v1;
    EXPECT_NE(v1.find(".1.3.6.1.6.3.1.1.4.1.0 = OID: " + oid), std::string::npos) << v1;
    EXPECT_NE(v1.find(oid + ".2 = STRING: \"Temp 1\""), std::string::npos) << v1;
    EXPECT_NE(v1.find(oid + ".5 = STRING: \"default\""), std::string::npos) << v1;
    EXPECT_NE(v1.find(oid + ".6 = STRING: \"/x/\""), std::string::npos) << v1;
    std::size_t bindings = 0;
    // None of the values holds " = ", so counting that separator counts the bindings: the trap OID
    // and six values.
    for (std::size_t at = v1.find(" = "); at != std::string::npos; at = v1.find(" = ", at + 1)) ++bindings;
    EXPECT_EQ(bindings, 7u) << v1;

    // Version 3 decodes with the user of the engine ID; 2c arrives too.
    Targets({{"b", target("b", "Version3", "SHA")}, {"c", target("c", "Version2c", "SHA")}});
    SendNotification("trap", "", "R", "user", df);
    got = rx.Traps(3);
    ASSERT_EQ(got.size(), 3u) << rx.Output() << Log();
    int v2 = 0;
    // Starts at 1 to pass over the version 1 trap. The two that follow may come in either order,
    // as a version 3 trap carries the same kind of PDU as a 2c one and is printed as V2 as well.
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(got[i].rfind("V2 ", 0), 0u);
      EXPECT_NE(got[i].find(".1.3.6.1.6.3.1.1.4.1.0 = OID: " + oid), std::string::npos) << got[i];
      // This is sysUpTime.0, which traps of versions 2c and 3 carry as a binding. Version 1 has
      // the uptime in its header, so it was not among the seven above.
      EXPECT_NE(got[i].find(".1.3.6.1.2.1.1.3.0 = Timeticks"), std::string::npos) << got[i];
      ++v2;
    }
    EXPECT_EQ(v2, 2);
    EXPECT_NE(Log().find("Trap sent successfully (v3)"), std::string::npos);

    // Refused before anything is sent.
    Targets({{"d", target("d", "Version3", "AES")}, {"e", target("e", "version3", "SHA")}});
    // Target d names AES, a privacy protocol, for authentication, and e writes the version in
    // lower case. Each is refused with a log line of its own.
    SendNotification("trap", "", "R", "user", df);
    // The parent and type have no trap OID, as in the PreparePDUs cases, so this one fails before
    // the target's settings could matter.
    SendNotification("trap", "", "R", "user", TrapValues{{"parentType", "Storage"}, {"type", "slot"}});
    // A trap that should not come gives nothing to wait for, so a wrongly sent one is given time
    // to arrive before the total is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rx.Traps(3).size(), 3u);
    const std::string log = Log();
    EXPECT_NE(log.find("Error: trap version 3 mentioned protocol invalid"), std::string::npos);
    EXPECT_NE(log.find("Error: trap version invalid"), std::string::npos);
    EXPECT_NE(log.find("preparePDUs() Err: deviceType not yet supported, deviceType =  \"slot\""), std::string::npos);
  });
}

}  // namespace
}  // namespace veltrane::notification
