#pragma once
// Counts heap allocations made by the calling thread while counting is on, to show that
// real-time paths allocate nothing. Linking this replaces the global operator new/delete, so
// only the programs that measure allocations link it.

#include <cstddef>

namespace tolvera::test {

void reset_allocation_count();
std::size_t allocation_count();

// Turns counting on or off for the calling thread (for a thread the test does not own, such
// as a runtime worker, reached through a task posted to it).
void count_thread_allocations(bool on);

// Counts the allocations of this thread while it lives.
class CountAllocations {
 public:
  CountAllocations();
  ~CountAllocations();
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;
};

}  // namespace tolvera::test
