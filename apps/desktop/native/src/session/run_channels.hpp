#pragma once
// The run plumbing the sessions consume: the stop signal, the bounded frame channel and the
// unbounded mailboxes of engine events and session controls. Interim shapes: the engine's
// run helpers and the capture side's bounded channel replace them when those branches land.
//
// Thread contract: senders and receivers may live on any thread; each receiver has one
// consumer. A waker is called (from the sender's thread, without a lock held) after every
// change a receiver may care about; it must only schedule work, never block.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tolvera {

enum class Recv { Item, Empty, Closed };

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> items;
  size_t capacity = 0;  // 0: unbounded
  size_t senders = 1;
  bool receiver_alive = true;
  std::function<void()> waker;
  std::condition_variable_any cv;

  void wake(std::unique_lock<std::mutex>& lock) {
    auto waker_copy = waker;
    lock.unlock();
    cv.notify_all();
    if (waker_copy) waker_copy();
  }
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Never waits: false when the receiver is gone or a bounded channel is full.
  bool send(T item) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    if (state_->capacity != 0 && state_->items.size() >= state_->capacity) return false;
    state_->items.push_back(std::move(item));
    state_->wake(lock);
    return true;
  }
  void reset() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    bool last = --state_->senders == 0;
    if (last) state_->wake(lock);
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ~ChannelReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
    state_->waker = nullptr;
  }

  // Moves the oldest item into `out`; Closed once empty and every sender is gone.
  Recv try_recv(T& out) {
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) {
      out = std::move(state_->items.front());
      state_->items.pop_front();
      return Recv::Item;
    }
    return state_->senders == 0 ? Recv::Closed : Recv::Empty;
  }
  // Blocks up to `timeout`; none on time-out or when closed and empty.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, timeout,
                        [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }
  size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(state_->mutex);
    state_->waker = std::move(waker);
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity 0: unbounded.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> channel_new(size_t capacity = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity;
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

// 20 ms of 16 kHz mono speech.
using Frame = std::vector<int16_t>;
using FrameSender = ChannelSender<Frame>;
using FrameReceiver = ChannelReceiver<Frame>;
inline constexpr size_t kFrameChannelCapacity = 500;
inline std::pair<FrameSender, FrameReceiver> frame_channel_new() {
  return channel_new<Frame>(kFrameChannelCapacity);
}

// ---- Stop signal: a watched flag with one sender ----

namespace detail {
struct StopState {
  std::mutex mutex;
  bool raised = false;
  bool sender_alive = true;
  uint64_t next_watch = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> watchers;

  void notify(std::unique_lock<std::mutex>& lock) {
    std::vector<std::function<void()>> calls;
    for (auto& w : watchers) calls.push_back(w.second);
    lock.unlock();
    for (auto& c : calls) c();
  }
};
}  // namespace detail

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept = default;
  ~StopSender() { drop(); }
  void raise() {
    std::unique_lock lock(state_->mutex);
    state_->raised = true;
    state_->notify(lock);
  }
  // A dropped sender counts as a stop for every receiver.
  void drop() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->sender_alive = false;
    state_->notify(lock);
    state_.reset();
  }

 private:
  std::shared_ptr<detail::StopState> state_;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  bool stop_requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->raised || !state_->sender_alive;
  }
  // Calls `callback` at every later change until the returned watch is destroyed.
  class Watch {
   public:
    Watch() = default;
    Watch(std::shared_ptr<detail::StopState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    Watch(Watch&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Watch& operator=(Watch&& o) noexcept {
      std::swap(state_, o.state_);
      std::swap(id_, o.id_);
      return *this;
    }
    ~Watch() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      std::erase_if(state_->watchers, [&](auto& w) { return w.first == id_; });
    }

   private:
    std::shared_ptr<detail::StopState> state_;
    uint64_t id_ = 0;
  };
  Watch watch(std::function<void()> callback) const {
    std::lock_guard lock(state_->mutex);
    uint64_t id = state_->next_watch++;
    state_->watchers.emplace_back(id, std::move(callback));
    return Watch(state_, id);
  }

 private:
  std::shared_ptr<detail::StopState> state_;
};

inline std::pair<StopSender, StopReceiver> stop_signal_new() {
  auto state = std::make_shared<detail::StopState>();
  return {StopSender(state), StopReceiver(state)};
}

}  // namespace tolvera
