// The ZoneSets collection until this package serves it: its link and the
// links-only form of a device document.
#pragma once

#include "component/base/pending.h"

namespace veltrane::storage::zoneset {

using ZoneSets = component::base::PendingCollection;

}  // namespace veltrane::storage::zoneset
