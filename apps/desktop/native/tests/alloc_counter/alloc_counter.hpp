#pragma once
// Counts heap allocations made by the calling thread while counting is on, to show that
// real-time paths allocate nothing. Linking this replaces the global operator new/delete, so
// only the programs that measure allocations link it.

#include <cstddef>

namespace tolvera::test {

void reset_allocation_count();
std::size_t allocation_count();

// Counts the allocations of this thread while it lives.
class CountAllocations {
 public:
  CountAllocations();
  ~CountAllocations();
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;
};

}  // namespace tolvera::test
