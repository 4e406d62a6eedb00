#pragma once
// An unbounded first-in first-out channel: any number of senders, one receiver. A send
// never waits and fails only once the receiver is gone; the receiver learns that the
// channel is closed when every sender is gone and the queue is empty. The receiver waits on
// a thread (recv) or registers a callback for the next message (on_ready), which is how an
// asynchronous task drains it without holding a thread.
//
// Thread contract: senders and the receiver may be used from any thread (the receiver from
// one at a time). Callbacks run with no lock held, on the sending thread, the thread that
// drops the last sender, or the registering thread when a message is waiting already.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/sync.hpp"

namespace tolvera::rt {

namespace unbounded_detail {

// First in, first out over one buffer that grows to the traffic's depth and then serves it
// without allocating (a deque takes and frees a block every few messages). A burst's large
// buffer is let go once the queue is empty again.
template <class T>
class Fifo {
 public:
  bool empty() const { return size_ == 0; }
  T& front() { return *slots_[head_]; }
  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    if (--size_ == 0 && slots_.size() > kKeptSlots) {
      std::vector<std::optional<T>>().swap(slots_);
      head_ = 0;
    }
  }
  void swap(Fifo& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(std::max<size_t>(8, 2 * slots_.size()));
    for (size_t i = 0; i < size_; ++i)
      bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
    slots_.swap(bigger);
    head_ = 0;
  }
  static constexpr size_t kKeptSlots = 256;
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// The receiver's registered callback: one made for a single wait, or one made once and
// shared, whose registration for each wait allocates nothing.
struct Waiter {
  std::function<void()> once;
  std::shared_ptr<const std::function<void()>> shared;
  explicit operator bool() const { return once || (shared && *shared); }
  void operator()() const {
    if (once)
      once();
    else if (shared && *shared)
      (*shared)();
  }
};

template <class T>
struct State {
  Mutex mutex;
  std::condition_variable ready;
  Fifo<T> queue TOLVERA_GUARDED_BY(mutex);
  size_t senders TOLVERA_GUARDED_BY(mutex) = 1;
  bool receiver_gone TOLVERA_GUARDED_BY(mutex) = false;
  Waiter waiter TOLVERA_GUARDED_BY(mutex);

  bool closed() const TOLVERA_REQUIRES(mutex) { return senders == 0; }
  // Hands the waiter out when there is something to report.
  Waiter take_waiter() TOLVERA_REQUIRES(mutex) {
    if (!waiter || (queue.empty() && !closed())) return {};
    return std::exchange(waiter, {});
  }
};

}  // namespace unbounded_detail

template <class T>
class UnboundedReceiver;

template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (state_) {
      MutexLock lock(state_->mutex);
      ++state_->senders;
    }
  }
  UnboundedSender& operator=(const UnboundedSender& other) {
    if (this != &other) *this = UnboundedSender(other);
    return *this;
  }
  UnboundedSender(UnboundedSender&& other) noexcept : state_(std::move(other.state_)) {}
  UnboundedSender& operator=(UnboundedSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedSender() { release(); }

  // False (and the message dropped) once the receiver is gone.
  bool send(T message) const { return !try_send(std::move(message)); }

  // The message back once the receiver is gone; none when it was queued.
  std::optional<T> try_send(T message) const {
    if (!state_) return std::optional<T>(std::move(message));
    unbounded_detail::Waiter waiter;
    {
      MutexLock lock(state_->mutex);
      if (state_->receiver_gone) return std::optional<T>(std::move(message));
      state_->queue.push_back(std::move(message));
      waiter = state_->take_waiter();
    }
    state_->ready.notify_one();
    if (waiter) waiter();
    return std::nullopt;
  }

  bool is_closed() const {
    if (!state_) return true;
    MutexLock lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<unbounded_detail::State<T>> state)
      : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    unbounded_detail::Waiter waiter;
    {
      MutexLock lock(state->mutex);
      --state->senders;
      waiter = state->take_waiter();
    }
    state->ready.notify_all();
    if (waiter) waiter();
  }
  std::shared_ptr<unbounded_detail::State<T>> state_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(UnboundedReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  ~UnboundedReceiver() { release(); }

  // The next message, waiting without a deadline; none once the channel is closed.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    MutexLock lock(state_->mutex);
    lock.wait(state_->ready, [&]() TOLVERA_REQUIRES(state_->mutex) {
      return !state_->queue.empty() || state_->closed();
    });
    return pop_locked();
  }
  // The next message when one is waiting.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    MutexLock lock(state_->mutex);
    return pop_locked();
  }
  // True when every sender is gone and nothing is left to read.
  bool is_closed() const {
    if (!state_) return true;
    MutexLock lock(state_->mutex);
    return state_->queue.empty() && state_->closed();
  }
  // Calls `callback` once as soon as a message is waiting or the channel is closed (at once
  // when that is so already). One callback at a time; a new one replaces the old.
  void on_ready(std::function<void()> callback) { arm({std::move(callback), nullptr}); }
  // The same with a callback made once for many waits: registering it allocates nothing.
  void on_ready(std::shared_ptr<const std::function<void()>> callback) {
    arm({{}, std::move(callback)});
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedReceiver(std::shared_ptr<unbounded_detail::State<T>> state)
      : state_(std::move(state)) {}
  void arm(unbounded_detail::Waiter callback) {
    if (!state_) {
      callback();
      return;
    }
    {
      MutexLock lock(state_->mutex);
      state_->waiter = std::move(callback);
      callback = state_->take_waiter();
    }
    if (callback) callback();
  }
  std::optional<T> pop_locked() TOLVERA_REQUIRES(state_->mutex) {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> message(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return message;
  }
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    unbounded_detail::Fifo<T> left;
    unbounded_detail::Waiter waiter;
    {
      MutexLock lock(state->mutex);
      state->receiver_gone = true;
      left.swap(state->queue);
      waiter = std::exchange(state->waiter, {});
    }
  }
  std::shared_ptr<unbounded_detail::State<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<unbounded_detail::State<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace tolvera::rt
