// Where stored, default and peer credentials go, against one recording peer
// with HTTPS listeners on the service port 443 and on 8443, plain HTTP ones
// on 80 and 8081, and a second TLS key: group member probes, inventory reads
// and proxied enclosure reads each send a credential only over checked TLS to
// the device's service port (or the port the assets index keeps with the
// address), and a key that changed, also across a restart, gets nothing.
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "global/context.h"
#include "global/paths.h"
#include "platform/httpclient/httpclient.h"
#include "redfish/enclosure.h"
#include "support/namespaces.h"
#include "system/systemgroup/fixture.h"
#include "system/systemgroup/inventory.h"

namespace veltrane::system::systemgroup {
namespace credentialroutes_test {

using testfixture::Json;

constexpr const char* kHost = "127.0.0.9";
const std::string kDefault = std::string("Basic ") + testfixture::kDefaultCredential;
const std::string kPeer = std::string("Basic ") + testfixture::kPeerCredential;

class CredentialRoutes : public testfixture::GroupsTest {
 protected:
  void TearDown() override {
    httpclient::SetPinDirectory("");
    global::Ctx().paths.persistent = savedPersistent_;
    testfixture::GroupsTest::TearDown();
  }
  // The peer's listeners; `key` names the TLS key of the service port.
  std::unique_ptr<testing::PeerProcess> StartPeer(const std::string& key) {
    std::vector<std::string> argv = {testing::PeerScript("recording_peer.py"), "--log", dir_ / "peer.log"};
    auto tls = [&](int port, const std::string& name) {
      return std::string(kHost) + "," + std::to_string(port) + ",tls," + (dir_ / (name + ".crt")) + "," +
             (dir_ / (name + ".key")) + "," + name;
    };
    for (const std::string& l : {tls(443, key), tls(8443, "a"), std::string(kHost) + ",8081,plain",
                                 std::string(kHost) + ",80,plain"})
      argv.insert(argv.end(), {"--listen", l});
    auto peer = std::make_unique<testing::PeerProcess>(argv);
    EXPECT_EQ(peer->port(), 443) << "the recording peer did not start";
    return peer;
  }
  // The requests recorded since the last call.
  std::vector<Json> Recorded() {
    std::vector<Json> out;
    std::ifstream in(dir_ / "peer.log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && n++ >= seen_) out.push_back(Json::parse(line));
    seen_ += static_cast<int>(out.size());
    return out;
  }
  // A proxied read of an enclosure; the status written (0: none).
  int ProxiedRead(const std::string& address, std::string* body = nullptr) {
    http::Request r = http::Request::Make("GET", "/Storage/Devices/abc-A/?IPAddress=" + address);
    r.host = "127.0.0.1:8080";
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    redfish::GetRedfishEnclosure(&c, r, false);
    if (body) *body = w.Body();
    return w.WroteHeader() ? w.Status() : 0;
  }
  void Probe(const std::string& self) {
    std::vector<Resource> list = {Member(self, "m")};
    updateResourcesListAttributes(list, false, nullptr);
  }
  void InventoryRead(const std::string& self) { (void)getDRALTIOMAddresses(Member(self), CurrentCredentials()); }

  std::string savedPersistent_ = global::Ctx().paths.persistent;
  int seen_ = 0;
};

TEST_F(CredentialRoutes, OnlyCheckedTLSToTheServicePortGetsOne) {
  bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
    for (const char* name : {"a", "b"})
      ASSERT_EQ(testing::Sh(std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                                        "-subj /CN=127.0.0.9 -keyout '") +
                            (dir_ / (std::string(name) + ".key")) + "' -out '" + (dir_ / (std::string(name) + ".crt")) +
                            "' 2>/dev/null"),
                0);
    // Pins live in the persistent directory, as start-up wires them.
    global::Ctx().paths.persistent = dir_.path().string();
    global::PrepareTLSPinDirectory();
    auto peer = StartPeer("a");

    const std::string h = kHost;
    struct Row {
      std::string what;
      std::function<void()> act;
      std::string authorization;  // what every request carried ("" none)
      bool sent = true;           // whether any request went out
    } rows[] = {
        {"member on 443", [&] { Probe("https://" + h + "/Storage/Devices/E1/"); }, kDefault},
        {"member on 443 written out", [&] { Probe("https://" + h + ":443/Storage/Devices/E1/"); }, kDefault},
        {"Redfish member", [&] { Probe("http://127.0.0.1:1/Storage/Devices/R1/?IPAddress=" + h); }, kDefault},
        {"member on 8443", [&] { Probe("https://" + h + ":8443/Storage/Devices/E1/"); }, ""},
        {"plain member on 8081", [&] { Probe("http://" + h + ":8081/Storage/Devices/E1/"); }, ""},
        {"plain member on 80", [&] { Probe("http://" + h + "/Storage/Devices/E1/"); }, ""},
        {"inventory read on 443", [&] { InventoryRead("https://" + h + "/Storage/Devices/E1/"); }, kPeer},
        {"inventory read on 8443", [&] { InventoryRead("https://" + h + ":8443/Storage/Devices/E1/"); }, ""},
        {"inventory read on 8081", [&] { InventoryRead("http://" + h + ":8081/Storage/Devices/E1/"); }, ""},
        {"proxied read", [&] { EXPECT_NE(ProxiedRead(h), 400); }, kDefault},
        {"proxied read on 443", [&] { EXPECT_NE(ProxiedRead(h + ":443"), 400); }, kDefault},
        {"proxied read on 8443", [&] { EXPECT_EQ(ProxiedRead(h + ":8443"), 400); }, "", false},
        {"proxied read on 8081", [&] { EXPECT_EQ(ProxiedRead(h + ":8081"), 400); }, "", false},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      row.act();
      std::vector<Json> got = Recorded();
      EXPECT_EQ(!got.empty(), row.sent);
      for (const Json& q : got) {
        EXPECT_EQ(q["authorization"], row.authorization) << q;
        if (!row.authorization.empty()) {
          EXPECT_EQ(q["scheme"], "https") << q;
          EXPECT_EQ(q["port"], 443) << q;
        }
      }
    }

    // A port the assets index keeps with the address is the device's own:
    // its account goes there, and only there.
    Engine({{"127_0_0_9_8443", Account("su", "spw")}});
    EXPECT_NE(ProxiedRead(h + ":8443"), 400);
    std::vector<Json> stored = Recorded();
    ASSERT_FALSE(stored.empty());
    for (const Json& q : stored) {
      EXPECT_EQ(q["port"], 8443);
      EXPECT_EQ(q["authorization"], httpclient::BasicAuth("su", "spw"));
    }
    EXPECT_EQ(ProxiedRead(h + ":8081"), 400);
    EXPECT_TRUE(Recorded().empty());
    global::Elastic.reset();

    // The service-port key was pinned on disk, in a private directory.
    const std::string pins = dir_ / global::TLSPinDirectoryName;
    struct stat st {};
    ASSERT_EQ(stat(pins.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(stat(httpclient::PinFilePath(h, 443).c_str(), &st), 0);

    // The peer comes back with another key, the service restarts: every
    // route is refused before anything is sent, and the proxied read says why.
    peer.reset();
    peer = StartPeer("b");
    httpclient::SetPinDirectory("");  // the pins of the old process are gone
    global::PrepareTLSPinDirectory();
    std::string body;
    EXPECT_EQ(ProxiedRead(h, &body), 502);
    EXPECT_NE(body.find("TLS public key of the device at 127.0.0.9 differs from the key pinned on first contact"),
              std::string::npos)
        << body;
    Probe("https://" + h + "/Storage/Devices/E1/");
    InventoryRead("https://" + h + "/Storage/Devices/E1/");
    EXPECT_TRUE(Recorded().empty()) << "nothing reaches a peer whose key changed";
  });
  if (!made) GTEST_SKIP() << "cannot make a network namespace";
}

}  // namespace credentialroutes_test
}  // namespace veltrane::system::systemgroup
