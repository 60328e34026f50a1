// The enclosure read against a hostile enclosure: one deadline for the reads
// of a request, a size limit per document and a cap on followed members, each
// answered clearly within its bound and with bounded memory.
#include "redfish/enclosure_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/hostilepeer.h"

namespace veltrane::redfish {
namespace {

using namespace testfix;
using namespace std::chrono_literals;

constexpr auto kDeadline = 1s;
// The deadline of the cases that show a size or a count: far enough that a
// loaded machine's slow read of a 4 MiB document does not reach it first.
constexpr auto kRoomy = 30s;
// What an answer may take past the deadline on a loaded machine.
constexpr auto kMargin = 5s;

class EnclosureBounds : public EnclosureRead {
 protected:
  void SetUp() override {
    EnclosureRead::SetUp();
    saved_ = redfishclient::Limits();
    // A list of 20,000 links (2.4 MB) fits in a document: the member cap
    // refuses it, not the size limit.
    redfishclient::SetLimits({.deadline = kDeadline, .maxMembers = 1024, .maxAnswerBytes = 4 << 20});
    testing::RedfishEnclosure::SetNetmask(peer_.address() + "/32");
  }
  void TearDown() override {
    redfishclient::SetLimits(saved_);
    EnclosureRead::TearDown();
  }
  // A healthy enclosure's documents, then `changes`.
  void Serve(const Json& changes) {
    Json modes;
    const Json healthy = Healthy("4.1.0", peer_.address());
    for (const auto& [path, doc] : healthy.items())
      modes[path] = {{"mode", "json"}, {"json", doc}};
    modes.update(changes);
    peer_.Reset();
    peer_.Modes(modes);
  }
  testing::HostilePeer peer_{testing::HostilePeer::kServicePort};
  redfishclient::ReadLimits saved_;
};

TEST_F(EnclosureBounds, ReadsPastTheirBoundsAnswerClearly) {
  const Json hang = {{"mode", "hang"}};
  Json links = {{"mode", "links"}, {"count", 20000}, {"prefix", kStorage + "/Drives/"}};
  Json accounts = {{"mode", "links"}, {"count", 20000}, {"prefix", "/redfish/v1/AccountService/Accounts/"}};
  const std::string at = "the enclosure at " + peer_.address();
  const std::string late = "The enclosure at " + peer_.address() + " did not answer within 1 seconds.";
  const std::string large = "Invalid answer from " + at + ": a document larger than 4194304 bytes.";
  struct Case {
    const char* what;
    std::string path;
    Json changes;
    int status;
    std::string message;
    std::chrono::seconds deadline = kDeadline;
  } cases[] = {
      {"every path but the root hangs", "abc-A/", {{"/redfish/v1/*", hang}, {kOobmA, hang}, {kOobmB, hang}, {kChassis, hang}},
       504, late},
      {"a later document hangs", "abc-A/Fans/", {{"/redfish/v1/Chassis/FanInternalFRU2", hang}}, 504, late},
      {"a document drips", "abc-A/", {{kChassis, {{"mode", "drip"}, {"interval", 0.05}}}}, 504, late},
      {"a huge service root", "abc-A/", {{kRoot, {{"mode", "huge"}, {"bytes", 400 << 20}}}}, 502, large, kRoomy},
      {"a service root that fails", "abc-A/", {{kRoot, {{"mode", "json"}, {"status", 500}, {"json", "oops"}}}}, 502,
       "Invalid answer from " + at + ": its service root answered 500."},
      {"a service root that fails with a JSON error", "abc-A/",
       {{kRoot, {{"mode", "json"}, {"status", 500}, {"json", {{"error", {{"code", "Base.1.0.GeneralError"}, {"message", "down"}}}}}}}},
       502, "Invalid answer from " + at + ": its service root answered 500."},
      {"a service root that fails with a document", "abc-A/",
       {{kRoot, {{"mode", "json"}, {"status", 503}, {"json", {{"Id", "RootService"}}}}}}, 502,
       "Invalid answer from " + at + ": its service root answered 503."},
      {"an endless document", "abc-A/", {{kChassis, {{"mode", "endless"}}}}, 502, large, kRoomy},
      {"20,000 drive links", "abc-A/Media/", {{kStorage, links}}, 502,
       "Invalid answer from " + at + ": it lists 20000 drives, more than the 1024 read.", kRoomy},
      {"20,000 account links", "abc-A/Accounts/", {{"/redfish/v1/AccountService/Accounts/", accounts}}, 502,
       "Invalid answer from " + at + ": it lists 20000 accounts, more than the 1024 read.", kRoomy},
      {"drives that parse into large trees", "abc-A/Media/",
       {{kStorage, {{"mode", "links"}, {"count", 64}, {"prefix", kStorage + "/Drives/"}}},
        {kStorage + "/Drives/*", {{"mode", "crowded"}, {"bytes", 3900 << 10}}}},
       502, "Invalid answer from " + at + ": its answers to one request take more than 33554432 bytes read and parsed.",
       kRoomy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(c.changes);
    auto limits = redfishclient::Limits();
    limits.deadline = c.deadline;
    redfishclient::SetLimits(limits);
    testing::ResetPeakRSS();
    const auto t0 = std::chrono::steady_clock::now();
    Answer a = Get(c.path, peer_.address());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, c.deadline + kMargin);
    EXPECT_LT(testing::PeakRSS(), testing::kPeakRSSBound);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.json()["Response"]["Message"], c.message) << a.body;
    // A bounded number of reads: the enclosure's own documents, and no
    // member of a list past the cap.
    EXPECT_LT(peer_.Count()["requests"].get<int>(), 40);
    // Every read the request made has ended with its answer.
    EXPECT_EQ(peer_.WaitIdle(), 0);
  }

  // Under the cap the drives are read (in parallel) and served.
  Json drive = {{"Id", "1"}, {"Name", "Drive"}, {"Status", {{"State", "Enabled"}, {"Health", "OK"}}}};
  Serve({{kStorage, {{"mode", "links"}, {"count", 50}, {"prefix", kStorage + "/Drives/"}}},
         {kStorage + "/Drives/*", {{"mode", "json"}, {"json", drive}}}});
  Answer a = Get("abc-A/Media/", peer_.address());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["Members"].size(), 50u) << a.body;
}

// A client that leaves ends the read long before its deadline.
TEST_F(EnclosureBounds, ReadEndsWhenTheClientLeaves) {
  redfishclient::SetLimits({.deadline = 60s});
  Serve({{kOobmA, {{"mode", "hang"}}}});
  http::Request r = http::Request::Make("GET", "/Storage/Devices/abc-A/?IPAddress=" + peer_.address());
  r.host = "127.0.0.1:8080";
  std::stop_source leave;
  r.WatchClient([leave] { return leave; });
  std::jthread leaver([&] {
    std::this_thread::sleep_for(300ms);
    leave.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  http::ResponseWriter w;
  component::base::Call c(w, r, "admin");
  EXPECT_TRUE(GetRedfishEnclosure(&c, r, false).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(w.Status(), 504);
  EXPECT_NE(w.Body().find("The client left before the enclosure answered."), std::string::npos) << w.Body();
  EXPECT_EQ(peer_.WaitIdle(), 0);
}

}  // namespace
}  // namespace veltrane::redfish
