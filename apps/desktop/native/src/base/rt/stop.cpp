#include "base/rt/stop.hpp"

#include <condition_variable>
#include <map>
#include <vector>

#include "base/sync.hpp"

namespace tolvera::rt {

struct StopState {
  mutable Mutex mutex;
  std::condition_variable receivers_cv;  // a stop was requested
  std::condition_variable sender_cv;     // the last receiver went away
  bool raised TOLVERA_GUARDED_BY(mutex) = false;
  bool sender_gone TOLVERA_GUARDED_BY(mutex) = false;
  uint64_t version TOLVERA_GUARDED_BY(mutex) = 0;
  size_t receivers TOLVERA_GUARDED_BY(mutex) = 1;  // a signal starts with one receiver
  uint64_t next_wait TOLVERA_GUARDED_BY(mutex) = 1;
  std::map<uint64_t, std::function<void()>> waiters TOLVERA_GUARDED_BY(mutex);

  bool requested() const TOLVERA_REQUIRES(mutex) { return raised || sender_gone; }

  using Callbacks = std::map<uint64_t, std::function<void()>>;

  // Called after the stop became requested; the caller runs the callbacks once unlocked.
  Callbacks fire() TOLVERA_REQUIRES(mutex) {
    receivers_cv.notify_all();
    auto callbacks = std::move(waiters);
    waiters.clear();
    return callbacks;
  }
};

void run_callbacks(StopState::Callbacks callbacks) {
  for (auto& [id, callback] : callbacks) callback();
}

// ---- Receiver ----

StopReceiver::StopReceiver(std::shared_ptr<StopState> state) : state_(std::move(state)) {}

StopReceiver::StopReceiver(const StopReceiver& other) : state_(other.state_) {
  if (state_) {
    MutexLock lock(state_->mutex);
    ++state_->receivers;
  }
}

StopReceiver& StopReceiver::operator=(const StopReceiver& other) {
  if (this != &other) *this = StopReceiver(other);
  return *this;
}

StopReceiver::StopReceiver(StopReceiver&& other) noexcept : state_(std::move(other.state_)) {}

StopReceiver& StopReceiver::operator=(StopReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

StopReceiver::~StopReceiver() {
  release();
}

void StopReceiver::release() {
  if (!state_) return;
  {
    MutexLock lock(state_->mutex);
    if (--state_->receivers == 0) state_->sender_cv.notify_all();
  }
  state_.reset();
}

// A moved-from receiver can no longer hear its sender, so it reads as stopped.
bool StopReceiver::stop_requested() const {
  if (!state_) return true;
  MutexLock lock(state_->mutex);
  return state_->requested();
}

bool StopReceiver::raised() const {
  if (!state_) return false;
  MutexLock lock(state_->mutex);
  return state_->raised;
}

uint64_t StopReceiver::version() const {
  if (!state_) return 0;
  MutexLock lock(state_->mutex);
  return state_->version;
}

void StopReceiver::wait() const {
  if (!state_) return;
  MutexLock lock(state_->mutex);
  lock.wait(state_->receivers_cv,
            [&]() TOLVERA_REQUIRES(state_->mutex) { return state_->requested(); });
}

bool StopReceiver::wait_for(std::chrono::steady_clock::duration limit) const {
  if (!state_) return true;
  MutexLock lock(state_->mutex);
  return lock.wait_for(state_->receivers_cv, limit,
                       [&]() TOLVERA_REQUIRES(state_->mutex) { return state_->requested(); });
}

StopWait StopReceiver::on_stop(std::function<void()> callback) const {
  if (state_) {
    MutexLock lock(state_->mutex);
    if (!state_->requested()) {
      const uint64_t id = state_->next_wait++;
      state_->waiters.emplace(id, std::move(callback));
      return StopWait(state_, id);
    }
  }
  callback();
  return {};
}

bool StopWait::cancel() {
  if (!state_) return false;
  std::shared_ptr<StopState> state = std::move(state_);
  std::function<void()> removed;  // destroyed after the lock is released
  MutexLock lock(state->mutex);
  auto it = state->waiters.find(id_);
  if (it == state->waiters.end()) return false;
  removed = std::move(it->second);
  state->waiters.erase(it);
  return true;
}

// ---- Sender ----

StopSender::StopSender(std::shared_ptr<StopState> state) : state_(std::move(state)) {}

StopSender::StopSender(StopSender&& other) noexcept : state_(std::move(other.state_)) {}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

StopSender::~StopSender() {
  release();
}

void StopSender::release() {
  if (!state_) return;
  std::shared_ptr<StopState> state = std::move(state_);
  MutexLock lock(state->mutex);
  const bool was_requested = state->requested();
  state->sender_gone = true;
  if (!was_requested) {
    auto callbacks = state->fire();
    lock.unlock();
    run_callbacks(std::move(callbacks));
  } else {
    state->receivers_cv.notify_all();
  }
}

bool StopSender::raise() {
  if (!state_) return false;
  MutexLock lock(state_->mutex);
  if (state_->receivers == 0) return false;
  const bool was_requested = state_->requested();
  state_->raised = true;
  ++state_->version;
  if (!was_requested) {
    auto callbacks = state_->fire();
    lock.unlock();
    run_callbacks(std::move(callbacks));
  } else {
    state_->receivers_cv.notify_all();
  }
  return true;
}

size_t StopSender::receiver_count() const {
  if (!state_) return 0;
  MutexLock lock(state_->mutex);
  return state_->receivers;
}

void StopSender::wait_receivers_gone() const {
  if (!state_) return;
  MutexLock lock(state_->mutex);
  lock.wait(state_->sender_cv,
            [&]() TOLVERA_REQUIRES(state_->mutex) { return state_->receivers == 0; });
}

std::pair<StopSender, StopReceiver> stop_signal_new() {
  auto state = std::make_shared<StopState>();
  return {StopSender(state), StopReceiver(state)};
}

}  // namespace tolvera::rt
