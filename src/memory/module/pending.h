// The Modules collection until this package serves it: its link and the
// links-only form of a device document.
#pragma once

#include "component/base/pending.h"

namespace veltrane::memory::module {

using Modules = component::base::PendingCollection;

}  // namespace veltrane::memory::module
