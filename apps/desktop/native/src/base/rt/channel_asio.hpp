#pragma once
// Awaiting a channel's values in the Asio runtime. Keep this header out of other headers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "base/rt/channel.hpp"

namespace tolvera::rt {

// Watches one receiver's channel on one executor. Its descriptor (a duplicate of the
// channel's, so closing it leaves the channel's own alone) is made once and every wait reuses
// it: waiting opens nothing, and once the first wait warmed Asio's handler memory it
// allocates nothing either. One wait at a time; use it where the receiver is used.
class ChannelWatch {
 public:
  // `on_change` is what arm() calls back, on the executor.
  template <class T>
  ChannelWatch(boost::asio::any_io_executor executor, Receiver<T>& receiver,
               std::function<void()> on_change = {})
      : ChannelWatch(std::move(executor), receiver.shared_core(), std::move(on_change)) {}
  ChannelWatch(boost::asio::any_io_executor executor, std::shared_ptr<detail::ChannelCore> core,
               std::function<void()> on_change);
  // Cancels a pending wait; its callback is not called.
  ~ChannelWatch();
  ChannelWatch(const ChannelWatch&) = delete;
  ChannelWatch& operator=(const ChannelWatch&) = delete;

  // Calls `on_change` once the channel may have changed (a value, the last sender gone) since
  // the receiver last looked. Does nothing while a wait is pending.
  void arm();
  bool armed() const noexcept;
  // Drops a pending wait without calling back.
  void disarm() noexcept;
  // Returns once the channel may have changed; not while armed.
  boost::asio::awaitable<void> wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The next value, or `closed` once every sender is gone and the queue is empty. Cancelling
// the awaiting coroutine loses no value.
template <class T>
boost::asio::awaitable<std::expected<T, RecvError>> async_receive(Receiver<T>& receiver,
                                                                  ChannelWatch& watch) {
  for (;;) {
    std::expected<T, RecvError> value = receiver.try_receive();
    if (value || value.error() == RecvError::closed) co_return value;
    co_await watch.wait();
  }
}

}  // namespace tolvera::rt
