// The usage texts of collection and element documents take their tree word
// from the request OPTIONS asks with; without a request they name the
// device type's own tree.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alert/alert.h"
#include "asset/asset.h"
#include "component/systemclock/systemclock.h"
#include "element/fan/fan.h"
#include "fabric/host/host.h"
#include "fabric/path/path.h"
#include "fabric/vlantag/vlantag.h"
#include "file/files.h"
#include "global/devicetype.h"
#include "network/adapter/adapter.h"
#include "network/port/port.h"
#include "notification/notification.h"
#include "performance/performance.h"
#include "platform/http/http.h"
#include "policy/policy.h"
#include "pool/pool.h"
#include "subscription/subscription.h"
#include "telemetry/telemetry.h"
#include "volume/volume.h"
#include "zoneset/zoneset.h"

namespace veltrane::component::base {
namespace {

TEST(TreeUsageOfDocuments, NameTheTreeOfTheAskingRequest) {
  auto saved = global::DeviceType;
  // The one device type whose proxied enclosures answer under another tree.
  global::DeviceType = global::DeviceTIRNN;

  auto fans = std::make_shared<element::fan::Fans>();
  fans->kind = &element::fan::kSwitchFans;
  auto fan = std::make_shared<element::fan::Fan>();
  fan->link = {&element::fan::kSwitchFans};

  const std::vector<std::pair<std::string, std::shared_ptr<schema::OptionsDocumentation>>> docs = {
      {"Notifications", std::make_shared<notification::Notifications>()},
      {"VLANTags", std::make_shared<fabric::vlantag::VLANTags>()},
      {"Paths", std::make_shared<fabric::path::Paths>()},
      {"Hosts", std::make_shared<fabric::host::Hosts>()},
      {"Assets", std::make_shared<asset::Assets>()},
      {"Policies", std::make_shared<policy::Policies>()},
      {"Pools", std::make_shared<pool::Pools>()},
      {"Volumes", std::make_shared<volume::Volumes>()},
      {"Adapters", std::make_shared<network::adapter::Adapters>()},
      {"Ports", std::make_shared<network::port::Ports>()},
      {"Fans", fans},
      {"Fan", fan},
      {"Port", std::make_shared<network::port::Port>()},
      {"Asset", std::make_shared<asset::Asset>()},
      {"Policy", std::make_shared<policy::Policy>()},
      {"Performance", std::make_shared<performance::Performance>()},
      {"Telemetry", std::make_shared<telemetry::Telemetry>()},
      {"SystemClock", std::make_shared<component::systemclock::SystemClock>()},
      {"Files", std::make_shared<file::Files>()},
      {"File", std::make_shared<file::File>()},
      {"ZoneSets", std::make_shared<zoneset::ZoneSets>()},
      {"ZoneSet", std::make_shared<zoneset::ZoneSet>()},
      {"Alerts", std::make_shared<alert::Alerts>()},
      {"Alert", std::make_shared<alert::Alert>()},
      {"Subscriptions", std::make_shared<subscription::Subscriptions>()},
      {"Subscription", std::make_shared<subscription::Subscription>()},
  };
  const http::Request own = http::Request::Make("OPTIONS", "/Compute/Devices/D1/X/");
  const http::Request proxied = http::Request::Make("OPTIONS", "/Storage/Devices/D1/X/?IPAddress=192.0.2.7");
  for (const auto& [name, doc] : docs) {
    SCOPED_TRACE(name);
    const std::string alone = doc->Info();
    EXPECT_NE(alone.find("/Compute/Devices/"), std::string::npos) << alone;
    EXPECT_EQ(alone.find("/Storage/"), std::string::npos) << alone;
    EXPECT_EQ(doc->InfoFor(own), alone);
    const std::string forProxied = doc->InfoFor(proxied);
    EXPECT_NE(forProxied.find("/Storage/Devices/"), std::string::npos) << forProxied;
    EXPECT_EQ(forProxied.find("/Compute/"), std::string::npos) << forProxied;
  }
  global::DeviceType = saved;
}

}  // namespace
}  // namespace veltrane::component::base
