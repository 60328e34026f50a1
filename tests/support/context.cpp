// The service context of the test program: made and installed before any
// test runs, kept until the program ends. Tests that point the service
// elsewhere change its members and put them back.
#include <malloc.h>

#include "global/context.h"

namespace veltrane::testing {
namespace {

global::Context testContext;
[[maybe_unused]] const bool installed = (global::Install(&testContext), true);
// The allocator as the service's main sets it (two arenas, large blocks
// mapped on their own), so that tests measuring memory see what the
// service would.
[[maybe_unused]] const bool allocator = (mallopt(M_ARENA_MAX, 2), mallopt(M_MMAP_THRESHOLD, 128 << 10), true);

}  // namespace
}  // namespace veltrane::testing
