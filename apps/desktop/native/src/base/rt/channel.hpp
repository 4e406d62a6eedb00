#pragma once
// A bounded channel from any number of senders to one receiver. Sending never blocks, locks
// or allocates, so a device callback may send; a full channel drops the value and counts it.
// The receiver takes values without waiting, waits on a thread (blocking), or awaits them in
// the Asio runtime (rt/channel_asio.hpp). When the receiver is dropped the channel is closed
// and sends answer `closed` without counting; when the last sender is dropped the receiver
// gets what is left and then `closed`.
//
// Thread contract: Sender may be copied and used from any thread. Receiver is used by one
// thread (or one coroutine) at a time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/event_counter.hpp"

namespace tolvera::rt {

enum class SendResult { sent, full, closed };
enum class RecvError { empty, closed, timeout };

namespace detail {

// Wakes a receiver suspended in the Asio runtime: one non-blocking write to an event
// descriptor. Without a descriptor (the system refused one) the receiver polls instead.
class AsyncWaker {
 public:
  AsyncWaker() noexcept;
  ~AsyncWaker();
  AsyncWaker(const AsyncWaker&) = delete;
  AsyncWaker& operator=(const AsyncWaker&) = delete;
  void signal() noexcept;
  void drain() noexcept;
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// A counting semaphore whose waiter sleeps on the count word at once: the standard one spins
// and yields first, which cost the capture thread more than its work. Release is lock-free
// and makes a system call only while the receiver sleeps.
class WakeSignal {
 public:
  void release() noexcept {
    tokens_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) platform::address_wake_one(tokens_);
  }
  bool try_acquire() noexcept {
    uint32_t count = tokens_.load(std::memory_order_relaxed);
    while (count != 0) {
      if (tokens_.compare_exchange_weak(count, count - 1, std::memory_order_acquire,
                                        std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  void acquire() noexcept {
    while (!try_acquire()) sleep(-1);
  }
  template <class Clock, class Duration>
  bool try_acquire_until(std::chrono::time_point<Clock, Duration> deadline) noexcept {
    for (;;) {
      if (try_acquire()) return true;
      const auto left = deadline - Clock::now();
      if (left <= decltype(left)::zero()) return false;
      sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    }
  }

 private:
  // Announced before the count is looked at, so a release either sees the sleeper or the
  // kernel sees the new count and does not sleep.
  void sleep(int64_t timeout_ns) noexcept {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (tokens_.load(std::memory_order_seq_cst) == 0)
      platform::address_wait(tokens_, 0, timeout_ns);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  std::atomic<uint32_t> tokens_{0};
  std::atomic<uint32_t> sleepers_{0};
};

// The state every channel shares whatever its value type.
struct ChannelCore {
  std::atomic<bool> receiver_closed{false};
  std::atomic<size_t> senders{1};
  std::atomic<uint64_t> dropped{0};
  std::atomic<bool> async_waiting{false};
  // Tokens only wake a blocked receiver; it always looks at the queue before waiting.
  WakeSignal ready;
  AsyncWaker waker;

  bool senders_gone() const noexcept { return senders.load(std::memory_order_acquire) == 0; }

  void wake() noexcept {
    ready.release();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (async_waiting.load(std::memory_order_relaxed) &&
        async_waiting.exchange(false, std::memory_order_acq_rel)) {
      waker.signal();
    }
  }
};

// Bounded multi-producer queue (Vyukov): each slot carries a sequence number that says
// whose turn it is, so producers claim slots with one compare-and-swap and never wait.
template <class T>
class ChannelState : public ChannelCore {
 public:
  // The ring has at least two slots: with one, a full slot's sequence number reads as free to
  // the next producer. The requested capacity stays the bound.
  explicit ChannelState(size_t capacity)
      : bound_(capacity == 0 ? 1 : capacity),
        capacity_(bound_ < 2 ? 2 : bound_),
        slots_(new Slot[capacity_]) {
    for (size_t i = 0; i < capacity_; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
  }
  ~ChannelState() {
    while (pop()) {
    }
  }

  size_t capacity() const noexcept { return bound_; }

  bool push(T&& value) noexcept {
    size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      if (bound_ != capacity_ && pos - head_.load(std::memory_order_acquire) >= bound_)
        return false;
      Slot& slot = slots_[pos % capacity_];
      size_t seq = slot.seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          ::new (static_cast<void*>(slot.storage)) T(std::move(value));
          slot.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // Single consumer.
  bool pop_into(T* out) noexcept {
    size_t pos = head_.load(std::memory_order_relaxed);
    Slot& slot = slots_[pos % capacity_];
    size_t seq = slot.seq.load(std::memory_order_acquire);
    if (seq != pos + 1) return false;
    T* value = std::launder(reinterpret_cast<T*>(slot.storage));
    if (out) *out = std::move(*value);
    value->~T();
    head_.store(pos + 1, std::memory_order_relaxed);
    slot.seq.store(pos + capacity_, std::memory_order_release);
    return true;
  }
  bool pop() noexcept { return pop_into(nullptr); }

  // Values waiting (a snapshot).
  size_t size() const noexcept {
    size_t tail = tail_.load(std::memory_order_acquire);
    size_t head = head_.load(std::memory_order_acquire);
    return tail > head ? tail - head : 0;
  }

 private:
  struct Slot {
    std::atomic<size_t> seq{0};
    alignas(T) unsigned char storage[sizeof(T)];
  };
  size_t bound_;
  size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) std::atomic<size_t> head_{0};
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // An unconnected sender: every send answers `closed`.
  Sender() = default;
  Sender(const Sender& other) noexcept : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Never blocks or allocates (moving T must not allocate either).
  SendResult try_send(T value) const noexcept {
    if (!state_ || state_->receiver_closed.load(std::memory_order_acquire)) {
      return SendResult::closed;
    }
    if (!state_->push(std::move(value))) {
      state_->dropped.fetch_add(1, std::memory_order_relaxed);
      return SendResult::full;
    }
    state_->wake();
    return SendResult::sent;
  }

  bool is_closed() const noexcept {
    return !state_ || state_->receiver_closed.load(std::memory_order_acquire);
  }
  // Values dropped because the channel was full, over the channel's life.
  uint64_t dropped() const noexcept {
    return state_ ? state_->dropped.load(std::memory_order_relaxed) : 0;
  }
  size_t capacity() const noexcept { return state_ ? state_->capacity() : 0; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (state_ && state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->wake();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  // An unconnected receiver: always `closed`.
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  std::expected<T, RecvError> try_receive() {
    if (!state_) return std::unexpected(RecvError::closed);
    if (std::expected<T, RecvError> value = take()) return value;
    // The last sender may have sent just before leaving: look once more after seeing it gone.
    if (state_->senders_gone()) {
      if (std::expected<T, RecvError> value = take()) return value;
      return std::unexpected(RecvError::closed);
    }
    return std::unexpected(RecvError::empty);
  }

  // Waits until a value comes or every sender is gone.
  std::expected<T, RecvError> receive() {
    for (;;) {
      std::expected<T, RecvError> value = try_receive();
      if (value || value.error() == RecvError::closed) return value;
      state_->ready.acquire();
    }
  }

  // As receive(), giving up with `timeout` after `wait`.
  template <class Rep, class Period>
  std::expected<T, RecvError> receive_for(std::chrono::duration<Rep, Period> wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      std::expected<T, RecvError> value = try_receive();
      if (value || value.error() == RecvError::closed) return value;
      if (!state_->ready.try_acquire_until(deadline)) {
        value = try_receive();
        if (value || value.error() == RecvError::closed) return value;
        return std::unexpected(RecvError::timeout);
      }
    }
  }

  // Closes the channel for the senders; values already queued can still be taken.
  void close() noexcept {
    if (state_) state_->receiver_closed.store(true, std::memory_order_release);
  }

  size_t size() const noexcept { return state_ ? state_->size() : 0; }
  uint64_t dropped() const noexcept {
    return state_ ? state_->dropped.load(std::memory_order_relaxed) : 0;
  }
  size_t capacity() const noexcept { return state_ ? state_->capacity() : 0; }

  detail::ChannelCore* core() noexcept { return state_.get(); }
  // The channel's state for a watcher that may outlive this receiver's use (no allocation).
  std::shared_ptr<detail::ChannelCore> shared_core() const noexcept { return state_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::expected<T, RecvError> take() {
    // Popping moves into an engaged expected, so T needs a cheap default state.
    std::expected<T, RecvError> out{std::in_place};
    if (!state_->pop_into(&*out)) return std::unexpected(RecvError::empty);
    (void)state_->ready.try_acquire();
    return out;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least 1). Only the queue is allocated
// here; sending allocates nothing.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>,
                "values are moved inside the non-blocking send");
  static_assert(std::is_default_constructible_v<T>);
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tolvera::rt
