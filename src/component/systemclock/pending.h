// The SystemClock document until this package serves it: its link and the
// links-only form of a device document.
#pragma once

#include "component/base/pending.h"

namespace veltrane::component::systemclock {

using SystemClock = component::base::PendingDocument;

}  // namespace veltrane::component::systemclock
