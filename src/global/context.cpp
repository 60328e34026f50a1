/*
 * Holds a borrowed pointer to the installed context; reading it before Install aborts.
 */
#include "global/context.h"

#include <cstdlib>

namespace veltrane::global {

namespace {

Context* installed = nullptr;

}  // namespace

Context& Ctx() {
  if (installed == nullptr) std::abort();
  return *installed;
}

void Install(Context* ctx) { installed = ctx; }

}  // namespace veltrane::global
