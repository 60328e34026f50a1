#include "subscription/subscription.h"

#include <algorithm>

namespace veltrane::subscription {

JSON_RECORD_DEFINE(Subscription)
JSON_RECORD_DEFINE(Subscriptions)

std::string Subscription::String() const {
  component::base::Base common;
  common.Self = Self;
  common.ID = ID;
  common.IndicatorLED = IndicatorLED;
  common.PowerState = PowerState;
  common.Status = Status;
  common.Reboot = Reboot;
  common.Name = Name;
  return common.String();
}

SubscriptionPtr Subscriptions::GetSubscription(const std::optional<std::string>& id) const {
  if (!id) return nullptr;
  for (const auto& [key, s] : SubscriptionMap)
    if (s && s->ID == *id) return s;
  return nullptr;
}

void Subscriptions::PublicOnly() {
  SubscriptionMap.clear();
  HiddenMap.clear();
}

bool Subscriptions::Less(std::size_t i, std::size_t j) const {
  return Members[i]->ID.value_or("") < Members[j]->ID.value_or("");
}

void Subscriptions::Sort() {
  std::stable_sort(Members.begin(), Members.end(), [](const SubscriptionPtr& a, const SubscriptionPtr& b) {
    return a->ID.value_or("") < b->ID.value_or("");
  });
}

std::string Subscriptions::String() const { return Bases ? Bases->String() : "{}"; }

}  // namespace veltrane::subscription
