#pragma once
// A wake-up for the one coroutine of a session on its strand: wake() there, remote() from any
// thread (a dropped waker ignores it). A wake that comes before the wait is not lost.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

namespace tolvera {

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using TimePoint = boost::asio::steady_timer::time_point;

  explicit Waker(Strand strand) : strand_(strand), timer_(strand) {}
  void wake() {
    pending_ = true;
    timer_.cancel();
  }
  std::function<void()> remote() {
    return [weak = weak_from_this(), strand = strand_] {
      boost::asio::post(strand, [weak] {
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
  Strand strand_;
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace tolvera
