#pragma once
// Awaiting a stop signal from Asio code: `co_await async_wait_stop(rx, use_awaitable)`.
// The wait honours per-operation cancellation, so it can race another operation
// (`co_await (read() || async_wait_stop(rx, use_awaitable))`). Completes with no error once
// a stop is requested, with operation_aborted when cancelled first. Include from .cpp files
// only: Asio is heavy to compile.

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "base/rt/stop.hpp"
#include "base/sync.hpp"

namespace tolvera::rt {

namespace stop_detail {

template <class Handler>
struct WaitOp {
  using Executor = std::decay_t<decltype(boost::asio::prefer(
      boost::asio::get_associated_executor(std::declval<Handler&>(),
                                           boost::asio::system_executor()),
      boost::asio::execution::outstanding_work.tracked))>;

  explicit WaitOp(Handler h)
      : executor(boost::asio::prefer(
            boost::asio::get_associated_executor(h, boost::asio::system_executor()),
            boost::asio::execution::outstanding_work.tracked)),
        handler(std::move(h)) {}

  // Whoever flips `done` first (the stop or a cancellation) completes the handler, on its
  // executor and never inline, so no caller lock is held while the awaiting code resumes.
  void complete(boost::system::error_code ec) {
    if (done.exchange(true)) return;
    Handler h = std::move(*handler);
    handler.reset();
    Executor ex = std::move(executor);
    boost::asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }

  std::atomic<bool> done{false};
  Executor executor;
  std::optional<Handler> handler;
  Mutex mutex;
  StopWait wait TOLVERA_GUARDED_BY(mutex);
  bool cancelled TOLVERA_GUARDED_BY(mutex) = false;
};

}  // namespace stop_detail

template <class CompletionToken>
auto async_wait_stop(const StopReceiver& rx, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [](auto handler, const StopReceiver& rx) {
        using Handler = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<stop_detail::WaitOp<Handler>>(std::move(handler));
        if (slot.is_connected()) {
          std::weak_ptr<stop_detail::WaitOp<Handler>> weak = op;
          slot.assign([weak](boost::asio::cancellation_type) {
            auto op = weak.lock();
            if (!op) return;
            MutexLock lock(op->mutex);
            op->cancelled = true;
            const bool removed = op->wait.cancel();
            lock.unlock();
            if (removed) op->complete(boost::asio::error::operation_aborted);
          });
        }
        StopWait wait = rx.on_stop([op] { op->complete({}); });
        // A cancellation from another thread may have come before the wait was stored.
        MutexLock lock(op->mutex);
        if (!op->cancelled) {
          op->wait = std::move(wait);
          return;
        }
        const bool removed = wait.cancel();
        lock.unlock();
        if (removed) op->complete(boost::asio::error::operation_aborted);
      },
      token, rx);
}

}  // namespace tolvera::rt
