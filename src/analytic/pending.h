// The Analytics collection until this package serves it: its link and the
// links-only form of a device document.
#pragma once

#include "component/base/pending.h"

namespace veltrane::analytic {

using Analytics = component::base::PendingCollection;

}  // namespace veltrane::analytic
