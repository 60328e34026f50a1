// The service context of a benchmark program: made and installed before
// the benchmarks run, kept until the program ends.
#include "global/context.h"

namespace veltrane::bench {
namespace {

global::Context benchContext;
[[maybe_unused]] const bool installed = (global::Install(&benchContext), true);

}  // namespace
}  // namespace veltrane::bench
