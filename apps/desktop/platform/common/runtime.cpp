#include "platform/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "platform/app_fatal.hpp"
#include "platform/log.hpp"
#include "platform/runtime_asio.hpp"
#include "platform/sync.hpp"
#include "platform/thread.hpp"

namespace tolvera::platform {
namespace {

constexpr std::string_view kLogTarget = "tolvera_translate_lib::lib::runtime";
constexpr size_t kMaxBlockingThreads = 64;
constexpr auto kBlockingIdle = std::chrono::seconds(10);

// Threads of the pool leave on their own after a while without work; the state they share
// is held by each of them, so the last one to leave may outlive the pool object.
struct PoolState {
  Mutex mutex;
  std::condition_variable cv;       // work arrived, or stopping
  std::condition_variable gone_cv;  // a thread left
  std::deque<std::function<void()>> queue TOLVERA_GUARDED_BY(mutex);
  size_t threads TOLVERA_GUARDED_BY(mutex) = 0;
  size_t idle TOLVERA_GUARDED_BY(mutex) = 0;
  bool stopping TOLVERA_GUARDED_BY(mutex) = false;
};

class BlockingPool {
 public:
  ~BlockingPool() { stop(); }

  // Drops queued work, waits for running work, and refuses work from then on.
  void stop() {
    MutexLock lock(state_->mutex);
    refuse(lock);
    // Work already running finishes first: it may still use the runtime.
    lock.wait(state_->gone_cv,
              [this]() TOLVERA_REQUIRES(state_->mutex) { return state_->threads == 0; });
  }

  // As stop(), but waits at most `limit`; false when work was still running then.
  bool stop_within(std::chrono::milliseconds limit) {
    MutexLock lock(state_->mutex);
    refuse(lock);
    return lock.wait_for(state_->gone_cv, limit,
                         [this]() TOLVERA_REQUIRES(state_->mutex) { return state_->threads == 0; });
  }

  void submit(std::function<void()> work) {
    auto& s = *state_;
    MutexLock lock(s.mutex);
    if (s.stopping) return;
    s.queue.push_back(std::move(work));
    if (s.idle > 0) s.cv.notify_one();
    // An idle thread counts until it wakes: only as many queued jobs as there are idle
    // threads are sure to be taken without a new one.
    if (s.queue.size() <= s.idle || s.threads >= kMaxBlockingThreads) return;
    ++s.threads;
    lock.unlock();
    auto t = spawn_named_thread("rt-blocking", [state = state_] { loop(*state); });
    if (t) {
      t->detach();
    } else {
      lock.lock();
      --s.threads;
      s.gone_cv.notify_all();
      log::error(kLogTarget, "blocking pool thread did not start: {}", t.error());
    }
  }

 private:
  void refuse(MutexLock&) TOLVERA_REQUIRES(state_->mutex) {
    state_->stopping = true;
    state_->queue.clear();
    state_->cv.notify_all();
  }

  static void loop(PoolState& s) {
    MutexLock lock(s.mutex);
    for (;;) {
      if (s.queue.empty()) {
        ++s.idle;
        bool woke = lock.wait_for(s.cv, kBlockingIdle, [&s]() TOLVERA_REQUIRES(s.mutex) {
          return !s.queue.empty() || s.stopping;
        });
        --s.idle;
        if (!woke || s.stopping) {
          --s.threads;
          s.gone_cv.notify_all();
          return;
        }
      }
      std::function<void()> work = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // captures go before the pool may end
      lock.lock();
    }
  }

  std::shared_ptr<PoolState> state_ = std::make_shared<PoolState>();
};

class AsioTimers final : public Timers {
 public:
  explicit AsioTimers(boost::asio::io_context& io) : io_(io) {}

  Id after(Clock::Duration delay, std::function<void()> callback) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
    Id id;
    {
      MutexLock lock(mutex_);
      id = next_++;
      timers_[id] = timer;
    }
    timer->async_wait(
        [this, id, timer, cb = std::move(callback)](const boost::system::error_code& ec) {
          // A handler already queued when cancel() ran still arrives without an error; the
          // entry that cancel() removed tells it not to call back.
          bool cancelled;
          {
            MutexLock lock(mutex_);
            cancelled = timers_.erase(id) == 0;
          }
          if (!ec && !cancelled) cb();
        });
    return id;
  }

  bool cancel(Id id) override {
    std::shared_ptr<boost::asio::steady_timer> timer;
    {
      MutexLock lock(mutex_);
      auto it = timers_.find(id);
      if (it == timers_.end()) return false;
      timer = it->second;
      timers_.erase(it);
    }
    timer->cancel();
    return true;
  }

  // With the workers stopped: forgets every timer (their handlers never run).
  void clear() {
    MutexLock lock(mutex_);
    timers_.clear();
  }

 private:
  boost::asio::io_context& io_;
  Mutex mutex_;
  Id next_ TOLVERA_GUARDED_BY(mutex_) = 1;
  std::map<Id, std::shared_ptr<boost::asio::steady_timer>> timers_ TOLVERA_GUARDED_BY(mutex_);
};

}  // namespace

struct Runtime::Impl {
  // Destroyed in reverse: the pool waits for running work, then the threads are joined
  // (by ~Runtime), then the contexts, and last the timers: a context destroys the handlers
  // it still holds, coroutine frames among them, whose locals cancel their timers on the way
  // out.
  std::shared_ptr<Timers> injected_timers;
  std::unique_ptr<AsioTimers> asio_timers;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
      boost::asio::make_work_guard(io);
  // The sessions' sockets and coroutines, on one thread of their own: a frame's hand-offs
  // (channel, strand, socket) then stay on one thread instead of waking idle workers in turn
  // (ten wake-ups a frame with a worker per processor), and nothing that blocks a worker
  // holds them up. Nothing run here may block.
  boost::asio::io_context net{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> net_guard =
      boost::asio::make_work_guard(net);
  std::vector<NamedThread> workers;
  NamedThread net_thread;
  BlockingPool pool;
};

namespace {

// Handlers still queued stay queued; a thread already joined is passed over.
void stop_threads(Runtime::Impl& impl) {
  impl.guard.reset();
  impl.net_guard.reset();
  impl.io.stop();
  impl.net.stop();
  for (auto& w : impl.workers) w.join();
  if (impl.net_thread.joinable()) impl.net_thread.join();
}

}  // namespace

Runtime::Runtime(std::shared_ptr<Timers> timers, size_t workers) : impl_(std::make_unique<Impl>()) {
  impl_->injected_timers = std::move(timers);
  impl_->asio_timers = std::make_unique<AsioTimers>(impl_->io);
  size_t n = workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < n; ++i) {
    auto t = spawn_named_thread("rt-worker", [io = &impl_->io] { io->run(); });
    if (t) {
      impl_->workers.push_back(std::move(*t));
    } else {
      log::error(kLogTarget, "runtime worker did not start: {}", t.error());
    }
  }
  if (impl_->workers.empty()) fatal_error("the asynchronous runtime could not start a worker");
  auto net = spawn_named_thread("rt-net", [io = &impl_->net] { io->run(); });
  if (!net) fatal_error("the asynchronous runtime could not start its network thread");
  impl_->net_thread = std::move(*net);
}

Runtime::~Runtime() {
  // Blocking work first: it may still post to the workers.
  impl_->pool.stop();
  stop_threads(*impl_);
  impl_->asio_timers->clear();
}

bool Runtime::shutdown(std::chrono::milliseconds blocking_limit) {
  const bool finished = impl_->pool.stop_within(blocking_limit);
  stop_threads(*impl_);
  return finished;
}

boost::asio::io_context& io_context(Runtime& runtime) {
  return runtime.impl().net;
}

void Runtime::spawn(std::function<void()> task) {
  boost::asio::post(impl_->io, std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> work) {
  impl_->pool.submit(std::move(work));
}

size_t Runtime::worker_count() const {
  return impl_->workers.size();
}

Timers& Runtime::timers() {
  if (impl_->injected_timers) return *impl_->injected_timers;
  return *impl_->asio_timers;
}

struct Interval::State {
  Mutex mutex;
  // Set before the state is shared, then only read.
  Timers* timers = nullptr;
  Clock::Duration period{};
  std::function<bool()> tick;
  Timers::Id pending TOLVERA_GUARDED_BY(mutex) = 0;
  bool stopped TOLVERA_GUARDED_BY(mutex) = false;
};

namespace {

void arm(const std::shared_ptr<Interval::State>& state);

void fire(const std::weak_ptr<Interval::State>& weak) {
  auto state = weak.lock();
  if (!state) return;
  {
    MutexLock lock(state->mutex);
    if (state->stopped) return;
    state->pending = 0;
  }
  // The tick runs without the lock so it may cancel its own interval.
  bool again = state->tick();
  if (again) arm(state);
}

void arm(const std::shared_ptr<Interval::State>& state) {
  MutexLock lock(state->mutex);
  if (state->stopped) return;
  std::weak_ptr<Interval::State> weak = state;
  state->pending = state->timers->after(state->period, [weak] { fire(weak); });
}

}  // namespace

Interval::Interval(Timers& timers, Clock::Duration period, std::function<bool()> tick)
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
    MutexLock lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    pending = state_->pending;
  }
  if (pending != 0) state_->timers->cancel(pending);
}

}  // namespace tolvera::platform
