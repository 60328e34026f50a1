// The Neighbors collection until this package serves it: its link and the
// links-only form of a device document.
#pragma once

#include "component/base/pending.h"

namespace veltrane::network::neighbor {

using Neighbors = component::base::PendingCollection;

}  // namespace veltrane::network::neighbor
