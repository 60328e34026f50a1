// The Connections collection until this package serves it: its link and the
// links-only form of a device document.
#pragma once

#include "component/base/pending.h"

namespace veltrane::network::connection {

using Connections = component::base::PendingCollection;

}  // namespace veltrane::network::connection
