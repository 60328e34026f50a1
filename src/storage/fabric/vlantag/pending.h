// The VLANTags collection until this package serves it: its link and the
// links-only form of a device document.
#pragma once

#include "component/base/pending.h"

namespace veltrane::storage::fabric::vlantag {

using VLANTags = component::base::PendingCollection;

}  // namespace veltrane::storage::fabric::vlantag
