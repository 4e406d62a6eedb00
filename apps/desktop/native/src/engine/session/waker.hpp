#pragma once
// A wake-up for the one coroutine of a session on its strand: wake() there, remote() from any
// thread. A wake that comes before the wait is not lost.
//
// A remote wake-up may be kept (by a stop signal, a channel, blocking work) past the session
// and even past the runtime whose context the strand belongs to; it then does nothing. It
// reaches the strand through a gate that the waker closes as it goes, and the waker goes
// before its context does (it belongs to the coroutine the context runs or destroys), so no
// strand is touched, or copied, once its context may be gone.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "base/sync.hpp"

namespace tolvera {

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using TimePoint = boost::asio::steady_timer::time_point;

  explicit Waker(Strand strand)
      : strand_(strand), timer_(strand), gate_(std::make_shared<Gate>(strand)) {}
  ~Waker() {
    MutexLock lock(gate_->mutex);
    gate_->strand.reset();
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void wake() {
    pending_ = true;
    timer_.cancel();
  }
  std::function<void()> remote() {
    return [gate = gate_, weak = weak_from_this()] {
      MutexLock lock(gate->mutex);
      if (!gate->strand) return;
      boost::asio::post(*gate->strand, [weak] {
        if (auto w = weak.lock()) w->wake();
      });
    };
  }
  // Until a wake or `until`, whichever comes first.
  boost::asio::awaitable<void> wait_until(TimePoint until) {
    if (!pending_) {
      timer_.expires_at(until);
      (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    pending_ = false;
  }
  boost::asio::awaitable<void> wait() { return wait_until(TimePoint::max()); }

 private:
  struct Gate {
    explicit Gate(Strand s) : strand(std::move(s)) {}
    Mutex mutex;
    std::optional<Strand> strand TOLVERA_GUARDED_BY(mutex);  // none once the waker is gone
  };

  Strand strand_;
  boost::asio::steady_timer timer_;
  bool pending_ = false;
  std::shared_ptr<Gate> gate_;
};

}  // namespace tolvera
