#include "base/rt/channel.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/rt/channel_asio.hpp"
#include "platform/event_counter.hpp"

namespace tolvera::rt::detail {

AsyncWaker::AsyncWaker() noexcept : fd_(platform::event_counter_open()) {}

AsyncWaker::~AsyncWaker() {
  platform::descriptor_close(fd_);
}

void AsyncWaker::signal() noexcept {
  platform::event_counter_signal(fd_);
}

void AsyncWaker::drain() noexcept {
  platform::event_counter_drain(fd_);
}

}  // namespace tolvera::rt::detail

namespace tolvera::rt {

namespace asio = boost::asio;

struct ChannelWatch::State {
  State(asio::any_io_executor executor, std::shared_ptr<detail::ChannelCore> c,
        std::function<void()> f)
      : core(std::move(c)), on_change(std::move(f)), descriptor(executor), timer(executor) {
    int fd = platform::descriptor_duplicate(core->waker.fd());
    if (fd >= 0) {
      boost::system::error_code ec;
      descriptor.assign(fd, ec);
      if (ec) platform::descriptor_close(fd);
    }
  }

  // Announces the wait to the senders; true when there is no need to wait (a value or the
  // last sender's exit came between the receiver's look and the announcement).
  bool changed_already() noexcept {
    core->async_waiting.store(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool changed = false;
    if (core->ready.try_acquire()) {
      core->ready.release();
      changed = true;
    } else {
      changed = core->senders_gone();
    }
    if (changed) core->async_waiting.store(false, std::memory_order_relaxed);
    return changed;
  }
  void woken(bool by_descriptor) noexcept {
    if (by_descriptor) core->waker.drain();
    core->async_waiting.store(false, std::memory_order_relaxed);
  }

  std::shared_ptr<detail::ChannelCore> core;
  std::function<void()> on_change;
  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;  // polls when the system gave no descriptor
  uint64_t generation = 0;   // a pending wait of an older generation was dropped
  bool armed = false;
};

ChannelWatch::ChannelWatch(asio::any_io_executor executor,
                           std::shared_ptr<detail::ChannelCore> core,
                           std::function<void()> on_change)
    : state_(std::make_shared<State>(std::move(executor), std::move(core), std::move(on_change))) {}

ChannelWatch::~ChannelWatch() {
  disarm();
  state_->on_change = nullptr;
  boost::system::error_code ec;
  state_->descriptor.close(ec);
}

bool ChannelWatch::armed() const noexcept {
  return state_->armed;
}

void ChannelWatch::disarm() noexcept {
  if (!state_->armed) return;
  state_->armed = false;
  ++state_->generation;
  boost::system::error_code ec;
  state_->descriptor.cancel(ec);
  state_->timer.cancel();
}

void ChannelWatch::arm() {
  State& s = *state_;
  if (s.armed) return;
  s.armed = true;
  auto done = [state = state_, generation = s.generation](bool by_descriptor) {
    // A dropped wait must leave the flag of a newer one alone.
    if (generation != state->generation) return;
    state->armed = false;
    state->woken(by_descriptor);
    if (state->on_change) state->on_change();
  };
  if (s.changed_already()) {
    asio::post(s.descriptor.get_executor(), [done] { done(false); });
  } else if (s.descriptor.is_open()) {
    s.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                            [done](const boost::system::error_code& ec) {
                              if (!ec) done(true);
                            });
  } else {
    s.timer.expires_after(std::chrono::milliseconds(5));
    s.timer.async_wait([done](const boost::system::error_code& ec) {
      if (!ec) done(false);
    });
  }
}

asio::awaitable<void> ChannelWatch::wait() {
  auto state = state_;
  if (state->armed || state->changed_already()) co_return;
  if (state->descriptor.is_open()) {
    co_await state->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::use_awaitable);
    state->woken(true);
  } else {
    state->timer.expires_after(std::chrono::milliseconds(5));
    co_await state->timer.async_wait(asio::use_awaitable);
    state->woken(false);
  }
}

}  // namespace tolvera::rt
