#pragma once
// A kernel event counter that a reactor (Asio) can wait on as a readable descriptor: the
// wake-up path of channels whose senders must never block or lock. Descriptors are plain ints
// so no OS header leaks out; -1 means none could be had and callers fall back to polling.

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

}  // namespace tolvera::platform
