#include "alloc_counter/alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool t_counting = false;
std::atomic<std::size_t> g_allocations{0};

void* counted_alloc(std::size_t n) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) {
  return counted_alloc(n);
}
void* operator new[](std::size_t n) {
  return counted_alloc(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace tolvera::test {

void reset_allocation_count() {
  g_allocations.store(0);
}
std::size_t allocation_count() {
  return g_allocations.load();
}

void count_thread_allocations(bool on) {
  t_counting = on;
}

CountAllocations::CountAllocations() {
  t_counting = true;
}
CountAllocations::~CountAllocations() {
  t_counting = false;
}

}  // namespace tolvera::test
