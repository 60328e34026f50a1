// Test helper: enclosures read from the page fixtures of tests/fixtures/ses
// through the sg_ses stand-in (first on PATH; its calls are logged), and a
// test device tree that serves the element collections built afresh for
// each request, as the storage tree does:
//
//   /Storage/Devices/ElemE5/<collection>/...   the enclosure of sg5
//   /Storage/Devices/ElemE7/<collection>/...   the 102-slot enclosure of sg7
//   /Storage/Devices/ElemNone/<collection>/... a device without the collection
//
//   ElementTest::Get("/Storage/Devices/ElemE5/Connectors/");
#pragma once

#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libs/enclosure/enclosure.h"
#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/route.h"
#include "libs/scsi/ses/pages.h"
#include "element/connector/connector.h"
#include "element/expander/expander.h"
#include "element/slot/slot.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::testing {

inline const std::string kSesFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/ses";
inline const std::string kSesStandIn = std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/sgses";

// An enclosure whose status, descriptor and additional status pages come
// from the fixture device `handle` ("/dev/sg5").
inline std::shared_ptr<enclosure::SesEnclosure> FixtureEnclosure(const std::string& handle,
                                                                  const logx::ExecSource& runner) {
  auto enc = std::make_shared<enclosure::SesEnclosure>();
  enc->SCSIEnclosureDevice = std::make_shared<scsi::Device>();
  enc->SCSIEnclosureDevice->DeviceHandle = handle;
  enc->SCSIEnclosureDevice->Pages = std::make_shared<scsi::ses::Pages>();
  enc->SCSIEnclosureDevice->Pages->DeviceHandle = handle;
  EXPECT_FALSE(enc->SCSIEnclosureDevice->Pages->GetPage02(&runner)) << handle;
  EXPECT_FALSE(enc->SCSIEnclosureDevice->Pages->GetPage0A(&runner)) << handle;
  return enc;
}

class ElementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (kSesStandIn + ":" + oldPath_).c_str(), 1);
    setenv("SGSES_FIXTURES", kSesFixtures.c_str(), 1);
    setenv("SGSES_LOG", (dir_ / "calls").c_str(), 1);
    logx::SetLogging(dir_ / "log", "debug", 1 << 30);
    static bool registered = false;
    if (!registered) {
      registered = true;
      for (const char* dev : {"ElemE5", "ElemE7", "ElemNone"})
        netx::httpx::RegisterRoute(std::string("/Storage/Devices/") + dev + "/", Tree, true);
    }
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("SGSES_LOG");
    logx::SetLogging("", "error", 1 << 30);
  }

  // The sg_ses calls that changed something (reads left out).
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir_ / "calls"));
    for (std::string l; std::getline(in, l);)
      if (l.find("-rr") == std::string::npos) out.push_back(l);
    return out;
  }
  std::string Log() const { return ReadFile(dir_ / "log"); }

  static http::ResponseWriter Serve(const std::string& method, const std::string& target,
                                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                                    const std::string& body = {}) {
    http::Request r = http::Request::Make(method, target, body);
    r.host = "10.0.0.5:8080";
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:5555";
    netx::httpx::AdmissionOf(r).user = "admin";  // the tree's gate has passed
    for (const auto& [k, v] : headers) r.header.Add(k, v);
    http::ResponseWriter w;
    netx::httpx::ServeRoutes(w, r);
    return w;
  }
  static std::string Message(const http::ResponseWriter& w) {
    auto j = nlohmann::json::parse(w.Body(), nullptr, false);
    return j.is_object() && j.contains("Response") ? j["Response"].value("Message", "") : "";
  }

  // The test tree: the collection named after the device ID, built for the
  // request from the device's enclosure.
  static void Tree(http::ResponseWriter& w, http::Request& r) {
    static const logx::ExecSource runner;
    std::shared_ptr<enclosure::SesEnclosure> enc;
    if (r.path.starts_with("/Storage/Devices/ElemE5/")) enc = FixtureEnclosure("/dev/sg5", runner);
    if (r.path.starts_with("/Storage/Devices/ElemE7/")) enc = FixtureEnclosure("/dev/sg7", runner);
    auto in = [&](std::string_view name) { return r.path.find("/" + std::string(name)) != std::string::npos; };
    component::base::Call c(w, r, netx::httpx::AdmittedUser(r));
    if (in("Connectors"))
      return element::connector::Handler(element::connector::New(r, enc.get()), c, enc.get(), &runner);
    if (in("Expanders")) return element::expander::Handler(element::expander::New(r, enc.get()), c);
    if (in("Slots")) return element::slot::Handler(element::slot::New(r, enc.get()), c, enc.get(), &runner);
    w.WriteHeader(418);
  }

  TempDir dir_;
  std::string oldPath_;
};

}  // namespace veltrane::testing
