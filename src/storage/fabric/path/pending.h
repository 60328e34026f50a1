// The Paths collection until this package serves it: its link and the
// links-only form of a device document.
#pragma once

#include "component/base/pending.h"

namespace veltrane::storage::fabric::path {

using Paths = component::base::PendingCollection;

}  // namespace veltrane::storage::fabric::path
