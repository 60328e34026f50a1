// The service context of the test program: made and installed before any
// test runs, kept until the program ends. Tests that point the service
// elsewhere change its members and put them back.
#include "global/context.h"

namespace veltrane::testing {
namespace {

global::Context testContext;
[[maybe_unused]] const bool installed = (global::Install(&testContext), true);

}  // namespace
}  // namespace veltrane::testing
