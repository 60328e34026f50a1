// The Subscriptions collection until this package serves it: its link and the
// links-only form of a device document.
#pragma once

#include "component/base/pending.h"

namespace veltrane::subscription {

using Subscriptions = component::base::PendingCollection;

}  // namespace veltrane::subscription
