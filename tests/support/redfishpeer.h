// Test helper: a fake Redfish enclosure over HTTPS on loopback
// (tests/peers/fake_redfish_enclosure.py) that serves documents from a map,
// plays faults per path and scripted action replies and records each
// request, with the service set up to reach it on port 443 of a loopback
// address of its own (the tests run as root): the
// default device credential "def:defpw", the netmask 127.0.0.0/8 enabled,
// and key pins kept in memory.
//
//   testing::RedfishEnclosure enc;
//   enc.Script(R"([{"status": 200, "json": {"error": {"message": "x"}}}])");
//   ... a request with "?IPAddress=" + enc.address() ...
//   enc.Documents({{"/redfish/v1/", {{"Id", "RootService"}}}});
//   enc.Faults({{"/redfish/v1/Chassis/Enclosure/", {{"status", 200}, {"text", "null"}}}});
//   nlohmann::json reqs = enc.Requests();
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "global/deployment.h"
#include "global/context.h"
#include "global/settings.h"
#include "platform/httpclient/httpclient.h"
#include "support/peer.h"
#include "support/tempdir.h"

namespace veltrane::testing {

class RedfishEnclosure {
 public:
  static constexpr const char* kDefaultAuthorization = "Basic ZGVmOmRlZnB3";  // def:defpw

  RedfishEnclosure() {
    // One certificate per test program, removed with the program's statics.
    static const TempDir certs_dir;
    static const TempDir* certs = [] {
      const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                              "-subj /CN=127.0.0.1 -keyout '" + (certs_dir / "key.pem") + "' -out '" +
                              (certs_dir / "cert.pem") + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl could not make a certificate";
      return &certs_dir;
    }();
    httpclient::SetPinDirectory("");
    setenv("VELTRANE_DEFAULT_DEVICE_CREDENTIAL", "ZGVmOmRlZnB3", 1);
    if (global::LoadDeploymentSettings(dir_.path())) ADD_FAILURE() << "deployment settings";
    unsetenv("VELTRANE_DEFAULT_DEVICE_CREDENTIAL");
    // Port 443 of a loopback address of its own: credentials go only to a
    // device's service port.
    peer_ = StartOnServicePort({PeerScript("fake_redfish_enclosure.py"), "--cert", *certs / "cert.pem", "--key",
                                *certs / "key.pem"},
                               host_);
    if (peer_->port() != 443) ADD_FAILURE() << "the fake enclosure did not start on port 443";
    SetNetmask("127.0.0.0/8");
  }
  ~RedfishEnclosure() { SetNetmask(""); }
  RedfishEnclosure(const RedfishEnclosure&) = delete;
  RedfishEnclosure& operator=(const RedfishEnclosure&) = delete;

  // The enclosure's loopback address ("127.a.b.c", port 443), the value of
  // an "IPAddress" query.
  std::string address() const { return host_; }
  int port() const { return peer_->port(); }
  const TempDir& dir() const { return dir_; }

  // The one enabled netmask of the settings ("": none).
  static void SetNetmask(const std::string& cidr) {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().settings.netmasks.clear();
    if (cidr.empty()) return;
    auto mask = std::make_shared<global::NetMaskInfo>();
    mask->Netmask = cidr;
    mask->Enabled = true;
    global::Ctx().settings.netmasks = {mask};
  }
  // The replies of the next action requests, in order (a JSON list).
  void Script(const std::string& replies) {
    httpclient::Request req{.method = "POST", .url = "https://" + host_ + "/_fake/script",
                            .body = R"({"replies": )" + replies + "}"};
    httpclient::Result res = httpclient::Do(req, {});
    if (res.err) ADD_FAILURE() << res.err.Message();
  }
  // Documents served by path, added to those set before.
  void Documents(const nlohmann::json& byPath) { Control("documents", byPath); }
  // Faults by path ({"status", "json"|"text"}, {"close": true}, "delay").
  void Faults(const nlohmann::json& byPath) { Control("faults", byPath); }
  // A wait before every answer.
  void Delay(double seconds) { Control("delay", {{"seconds", seconds}}); }
  // Forgets documents, faults, replies, delay and the request log.
  void Reset() { Control("reset", nlohmann::json::object()); }
  // Every request so far (control requests aside).
  nlohmann::json Requests() {
    httpclient::Result res = httpclient::Do({.url = "https://" + host_ + "/_fake/requests"}, {});
    return nlohmann::json::parse(res.body, nullptr, false);
  }
  void Stop() { peer_->Stop(); }
  // The paths of the requests so far, in order.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.value("path", ""));
    return out;
  }

 private:
  void Control(const std::string& what, const nlohmann::json& body) {
    httpclient::Request req{.method = "POST", .url = "https://" + host_ + "/_fake/" + what, .body = body.dump()};
    httpclient::Result res = httpclient::Do(req, {});
    if (res.err) ADD_FAILURE() << res.err.Message();
  }
  TempDir dir_;
  std::string host_;
  std::unique_ptr<PeerProcess> peer_;
};

}  // namespace veltrane::testing
