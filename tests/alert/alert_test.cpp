/*
 * Checks that the alert and subscription collections sort members by ID, find them by exact ID and
 * leave their lookup map out of the JSON once PublicOnly has run. One template fills either
 * collection, since both pair a map with a member list.
 */
#include "alert/alert.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "device/device.h"
#include "subscription/subscription.h"

namespace veltrane {
namespace {

using nlohmann::json;

template <typename C, typename M>
void Fill(C& c, std::map<std::string, std::shared_ptr<M>>& map, std::vector<std::string> ids) {
  c.Bases = std::make_shared<component::base::Bases>();
  c.Bases->Self = "http://h/Compute/Devices/d/X/";
  for (const auto& id : ids) {
    auto m = std::make_shared<M>();
    m->ID = id;
    m->Name = "n" + id;
    // Map and list share one object per ID, so a change made through either is seen in both.
    map[id] = m;
    c.Members.push_back(m);
  }
}

TEST(AlertsAndSubscriptions, OrderLookupAndPublicForm) {
  alert::Alerts alerts;
  Fill(alerts, alerts.Named, {"B", "a", "A"});
  alerts.Sort();
  std::vector<std::string> ids;
  for (const auto& m : alerts.Members) ids.push_back(*m->ID);
  // Byte order puts upper case first: A is 65, B is 66 and a is 97, so a comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "a"}));
  ASSERT_TRUE(alerts.Find("a"));
  EXPECT_EQ(alerts.Find("a")->Name, "na");
  EXPECT_FALSE(alerts.Find("b"));
  EXPECT_FALSE(alerts.Find(std::nullopt));
  // Before PublicOnly the map is still written out.
  EXPECT_TRUE(json::parse(veltrane::json::Marshal(alerts)).contains("AlertMap"));
  alerts.PublicOnly();
  json doc = json::parse(veltrane::json::Marshal(alerts));
  EXPECT_EQ(doc, json::parse(R"({"Self":"http://h/Compute/Devices/d/X/","Members":[
      {"ID":"A","Name":"nA"},{"ID":"B","Name":"nB"},{"ID":"a","Name":"na"}]})"));

  subscription::Subscriptions subs;
  Fill(subs, subs.Named, {"s2", "S1"});
  subs.Sort();
  EXPECT_EQ(*subs.Members[0]->ID, "S1");
  EXPECT_EQ(subs.Find("s2")->Name, "ns2");
  subs.PublicOnly();
  EXPECT_FALSE(json::parse(veltrane::json::Marshal(subs)).contains("SubscriptionMap"));

  // Nothing sets them on a device document.
  json device = json::parse(veltrane::json::Marshal(device::Device{}));
  EXPECT_FALSE(device.contains("Alerts"));
  EXPECT_FALSE(device.contains("Subscriptions"));
  EXPECT_EQ(alert::alertTypeMap().at(5), "Fatal");
}

}  // namespace
}  // namespace veltrane
