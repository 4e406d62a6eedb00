// Stand-in for the platform runtime until the services bundle lands on this branch; remove
// when merging it.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/runtime_asio.hpp"

namespace tolvera::platform {
namespace {

class AsioTimers final : public Timers {
 public:
  explicit AsioTimers(boost::asio::io_context& io) : io_(io) {}
  Id after(Clock::Duration delay, std::function<void()> callback) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
    Id id;
    {
      std::lock_guard lock(mutex_);
      id = next_++;
      timers_[id] = timer;
    }
    timer->async_wait(
        [this, id, timer, cb = std::move(callback)](const boost::system::error_code& ec) {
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
  boost::asio::io_context& io_;
  std::mutex mutex_;
  Id next_ = 1;
  std::map<Id, std::shared_ptr<boost::asio::steady_timer>> timers_;
};

}  // namespace

struct Runtime::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
      boost::asio::make_work_guard(io)};
  std::vector<std::thread> workers;
  std::shared_ptr<Timers> timers;

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> blocking;
  size_t idle = 0;
  bool stopping = false;

  void blocking_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      cv.wait(lock, [this] { return stopping || !queue.empty(); });
      --idle;
      if (stopping) return;
      auto work = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }
};

Runtime::Runtime(std::shared_ptr<Timers> timers, size_t workers) : impl_(std::make_unique<Impl>()) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  impl_->timers = timers ? std::move(timers) : std::make_shared<AsioTimers>(impl_->io);
  for (size_t i = 0; i < workers; ++i) impl_->workers.emplace_back([this] { impl_->io.run(); });
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
  for (auto& t : impl_->blocking) t.join();
}

void Runtime::spawn(std::function<void()> task) {
  boost::asio::post(impl_->io, std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> work) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(work));
  if (impl_->idle >= impl_->queue.size()) {
    impl_->cv.notify_one();
    return;
  }
  impl_->blocking.emplace_back([this] { impl_->blocking_loop(); });
}

size_t Runtime::worker_count() const {
  return impl_->workers.size();
}

Timers& Runtime::timers() {
  return *impl_->timers;
}

boost::asio::io_context& io_context(Runtime& runtime) {
  return runtime.impl().io;
}

}  // namespace tolvera::platform
