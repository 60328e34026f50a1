// Allocations that fail on purpose: while a FailingAllocations lives, the
// calling thread's operator new succeeds `allowed` more times and then
// throws std::bad_alloc until the scope ends (other threads are untouched).
// The test binary's operator new is defined in
// tests/platform/json/outofmemory_test.cpp.
#pragma once

#include <cstddef>

namespace veltrane::testing {

// Allocations the calling thread still may make; negative: no bound.
long& AllocationsLeft();
// How many allocations the calling thread made (counted while no bound is
// set as well).
std::size_t& AllocationsMade();

class FailingAllocations {
 public:
  explicit FailingAllocations(long allowed) : saved_(AllocationsLeft()) { AllocationsLeft() = allowed; }
  ~FailingAllocations() { AllocationsLeft() = saved_; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

 private:
  long saved_;
};

}  // namespace veltrane::testing
