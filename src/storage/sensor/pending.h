// The Sensors collection until this package serves it: its link and the
// links-only form of a device document.
#pragma once

#include "component/base/pending.h"

namespace veltrane::storage::sensor {

using Sensors = component::base::PendingCollection;

}  // namespace veltrane::storage::sensor
