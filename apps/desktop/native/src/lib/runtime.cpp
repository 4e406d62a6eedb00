#include "lib/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "lib/runtime_asio.hpp"
#include "lib/thread.hpp"
#include "platform/app_framework.hpp"
#include "platform/log.hpp"

namespace tolvera::rt {
namespace {

constexpr std::string_view kTarget = "tolvera_translate_lib::lib::runtime";
constexpr size_t kMaxBlockingThreads = 64;
constexpr auto kBlockingIdle = std::chrono::seconds(10);

class Workers {
 public:
  Workers() : guard_(boost::asio::make_work_guard(io_)) {
    size_t n = std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < n; ++i) {
      auto t = spawn_named_thread("rt-worker", [this] { io_.run(); });
      if (t) {
        t->detach();
        ++count_;
      } else {
        log::error(kTarget, "runtime worker did not start: {}", t.error());
      }
    }
    if (count_ == 0) platform::fatal_error("the asynchronous runtime could not start a worker");
  }
  boost::asio::io_context& io() { return io_; }
  size_t count() const { return count_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  size_t count_ = 0;
};

// The workers live until the process ends; they are never joined.
Workers& workers() {
  static Workers* w = new Workers;
  return *w;
}

class BlockingPool {
 public:
  void submit(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(work));
    if (idle_ > 0) cv_.notify_one();
    // An idle thread counts until it wakes: only as many queued jobs as there are idle
    // threads are sure to be taken without a new one.
    if (queue_.size() <= idle_ || threads_ >= kMaxBlockingThreads) return;
    ++threads_;
    lock.unlock();
    auto t = spawn_named_thread("rt-blocking", [this] { loop(); });
    if (t) {
      t->detach();
    } else {
      lock.lock();
      --threads_;
      log::error(kTarget, "blocking pool thread did not start: {}", t.error());
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kBlockingIdle, [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool;
  return *pool;
}

class AsioTimers final : public Timers {
 public:
  Id after(platform::Clock::Duration delay, std::function<void()> callback) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(workers().io(), delay);
    Id id;
    {
      std::lock_guard lock(mutex_);
      id = next_++;
      timers_[id] = timer;
    }
    timer->async_wait(
        [this, id, timer, cb = std::move(callback)](const boost::system::error_code& ec) {
          // A handler already queued when cancel() ran still arrives without an error; the
          // entry that cancel() removed tells it not to call back.
          bool cancelled;
          {
            std::lock_guard lock(mutex_);
            cancelled = timers_.erase(id) == 0;
          }
          if (!ec && !cancelled) cb();
        });
    return id;
  }

  bool cancel(Id id) override {
    std::shared_ptr<boost::asio::steady_timer> timer;
    {
      std::lock_guard lock(mutex_);
      auto it = timers_.find(id);
      if (it == timers_.end()) return false;
      timer = it->second;
      timers_.erase(it);
    }
    timer->cancel();
    return true;
  }

 private:
  std::mutex mutex_;
  Id next_ = 1;
  std::map<Id, std::shared_ptr<boost::asio::steady_timer>> timers_;
};

}  // namespace

boost::asio::io_context& io_context() {
  return workers().io();
}

void spawn(std::function<void()> task) {
  boost::asio::post(workers().io(), std::move(task));
}

void spawn_blocking(std::function<void()> work) {
  blocking_pool().submit(std::move(work));
}

size_t worker_count() {
  return workers().count();
}

Timers& runtime_timers() {
  static AsioTimers* timers = new AsioTimers;
  return *timers;
}

struct Interval::State {
  std::mutex mutex;
  Timers* timers = nullptr;
  platform::Clock::Duration period{};
  std::function<bool()> tick;
  Timers::Id pending = 0;
  bool stopped = false;
};

namespace {

void arm(const std::shared_ptr<Interval::State>& state);

void fire(const std::weak_ptr<Interval::State>& weak) {
  auto state = weak.lock();
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopped) return;
    state->pending = 0;
  }
  // The tick runs without the lock so it may cancel its own interval.
  bool again = state->tick();
  if (again) arm(state);
}

void arm(const std::shared_ptr<Interval::State>& state) {
  std::lock_guard lock(state->mutex);
  if (state->stopped) return;
  std::weak_ptr<Interval::State> weak = state;
  state->pending = state->timers->after(state->period, [weak] { fire(weak); });
}

}  // namespace

Interval::Interval(Timers& timers, platform::Clock::Duration period, std::function<bool()> tick)
    : state_(std::make_shared<State>()) {
  state_->timers = &timers;
  state_->period = period;
  state_->tick = std::move(tick);
  arm(state_);
}

Interval::~Interval() {
  cancel();
}

void Interval::cancel() {
  Timers::Id pending = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    pending = state_->pending;
  }
  if (pending != 0) state_->timers->cancel(pending);
}

}  // namespace tolvera::rt
