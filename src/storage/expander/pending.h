// The Expanders collection until this package serves it: its link and the
// links-only form of a device document.
#pragma once

#include "component/base/pending.h"

namespace veltrane::storage::expander {

using Expanders = component::base::PendingCollection;

}  // namespace veltrane::storage::expander
