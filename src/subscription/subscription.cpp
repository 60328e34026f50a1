#include "subscription/subscription.h"

#include "component/base/members.h"

namespace veltrane::subscription {

JSON_RECORD_DEFINE(Subscription)
JSON_RECORD_DEFINE(Subscriptions)

std::string Subscription::String() const { return component::base::CommonString(*this); }

SubscriptionPtr Subscriptions::GetSubscription(const std::optional<std::string>& id) const {
  return component::base::FindByID(SubscriptionMap, id);
}

void Subscriptions::PublicOnly() {
  SubscriptionMap.clear();
  HiddenMap.clear();
}

bool Subscriptions::Less(std::size_t i, std::size_t j) const {
  return Members[i]->ID.value_or("") < Members[j]->ID.value_or("");
}

void Subscriptions::Sort() { component::base::SortByID(Members); }

std::string Subscriptions::String() const { return Bases ? Bases->String() : "{}"; }

}  // namespace veltrane::subscription
