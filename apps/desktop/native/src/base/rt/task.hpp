#pragma once
// The join handle of an asynchronous task: whoever runs the task holds the TaskDone side and
// calls finish() when it ends (or simply drops it); waiters ask done() or register a
// callback. Waiting with a limit is the waiter's business, on its own timers.
//
// Thread contract: any thread. Callbacks run on the finishing thread (or at once on the
// registering thread when the task had ended), with no lock held.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/sync.hpp"

namespace tolvera::rt {

class TaskHandle;

namespace task_detail {
struct State {
  Mutex mutex;
  bool done TOLVERA_GUARDED_BY(mutex) = false;
  std::vector<std::function<void()>> waiters TOLVERA_GUARDED_BY(mutex);

  void finish() {
    std::vector<std::function<void()>> callbacks;
    {
      MutexLock lock(mutex);
      if (done) return;
      done = true;
      callbacks.swap(waiters);
    }
    for (auto& callback : callbacks) callback();
  }
};
}  // namespace task_detail

class TaskDone {
 public:
  TaskDone(TaskDone&&) noexcept = default;
  TaskDone& operator=(TaskDone&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  TaskDone(const TaskDone&) = delete;
  TaskDone& operator=(const TaskDone&) = delete;
  ~TaskDone() { finish(); }  // a task that vanished without saying so has ended too

  void finish() {
    if (auto state = std::move(state_)) state->finish();
  }

 private:
  friend std::pair<TaskHandle, TaskDone> task_handle_new();
  explicit TaskDone(std::shared_ptr<task_detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<task_detail::State> state_;
};

class TaskHandle {
 public:
  TaskHandle() = default;
  bool done() const {
    if (!state_) return true;
    MutexLock lock(state_->mutex);
    return state_->done;
  }
  void on_done(std::function<void()> callback) const {
    if (state_) {
      MutexLock lock(state_->mutex);
      if (!state_->done) {
        state_->waiters.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

 private:
  friend std::pair<TaskHandle, TaskDone> task_handle_new();
  explicit TaskHandle(std::shared_ptr<task_detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<task_detail::State> state_;
};

inline std::pair<TaskHandle, TaskDone> task_handle_new() {
  auto state = std::make_shared<task_detail::State>();
  return {TaskHandle(state), TaskDone(state)};
}

}  // namespace tolvera::rt
