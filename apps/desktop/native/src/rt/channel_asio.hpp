#pragma once
// Awaiting a channel's values in the Asio runtime. Keep this header out of other headers.

#include <boost/asio/awaitable.hpp>

#include "rt/channel.hpp"

namespace tolvera::rt {

namespace detail {
// Returns once the channel may have changed (a value, the last sender gone) since the
// receiver last looked. Resumes on the awaiting coroutine's executor.
boost::asio::awaitable<void> wait_for_change(ChannelCore& core);
}  // namespace detail

// The next value, or `closed` once every sender is gone and the queue is empty. Cancelling
// the awaiting coroutine loses no value.
template <class T>
boost::asio::awaitable<std::expected<T, RecvError>> async_receive(Receiver<T>& receiver) {
  for (;;) {
    std::expected<T, RecvError> value = receiver.try_receive();
    if (value || value.error() == RecvError::closed) co_return value;
    co_await detail::wait_for_change(*receiver.core());
  }
}

}  // namespace tolvera::rt
