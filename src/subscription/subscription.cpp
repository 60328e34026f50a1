#include "subscription/subscription.h"

#include "component/base/members.h"

namespace veltrane::subscription {

JSON_RECORD_DEFINE(Subscription)
JSON_RECORD_DEFINE(Subscriptions)

std::string Subscription::String() const { return component::base::CommonString(*this); }

}  // namespace veltrane::subscription
