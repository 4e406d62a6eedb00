#pragma once
// A kernel event counter that a reactor (Asio) can wait on as a readable descriptor: the
// wake-up path of channels whose senders must never block or lock. Descriptors are plain ints
// so no OS header leaks out; -1 means none could be had and callers fall back to polling.

#include <atomic>
#include <cstdint>

namespace tolvera::platform {

// A new non-blocking counter, closed on exec; -1 on failure.
int event_counter_open() noexcept;
// Adds one; a counter at its limit is already readable, so that failure is ignored.
// Safe from real-time threads: one system call, no allocation, no lock.
void event_counter_signal(int fd) noexcept;
// Resets the counter to zero.
void event_counter_drain(int fd) noexcept;
// A second descriptor for the same counter (closed on exec); -1 on failure.
int descriptor_duplicate(int fd) noexcept;
void descriptor_close(int fd) noexcept;

// Sleeping on a 32-bit word until another thread changes it and wakes the address (a
// blocked channel receiver). No spinning before the sleep, no lock on the waking side.
// Returns at once when `word` no longer holds `expected`; may return early (a signal, a
// wake meant for an earlier value): callers look again. A negative `timeout_ns` waits
// without limit.
void address_wait(const std::atomic<uint32_t>& word, uint32_t expected,
                  int64_t timeout_ns) noexcept;
// Wakes one thread sleeping on `word`. Safe from real-time threads: one system call.
void address_wake_one(const std::atomic<uint32_t>& word) noexcept;

}  // namespace tolvera::platform
