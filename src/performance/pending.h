// The Performance document until this package serves it: its link and the
// links-only form of a device document.
#pragma once

#include "component/base/pending.h"

namespace veltrane::performance {

using Performance = component::base::PendingDocument;

}  // namespace veltrane::performance
