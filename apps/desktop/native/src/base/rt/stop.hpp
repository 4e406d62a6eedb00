#pragma once
// The stop signal of a run (and of anything else that must be told to end): one sender, any
// number of receivers, a flag that only ever goes from false to true. A sender that goes
// away without raising counts as a stop request too, so a forgotten or torn-down owner can
// never leave a waiter (a session, a back-off, a capture thread) running forever.
//
// Receivers wait on a thread (wait, wait_for) or register a callback (on_stop); Asio code
// awaits it through rt/stop_asio.hpp. Thread contract: every member may be called from any
// thread; callbacks run on the thread that raises or drops the sender (or, when the stop was
// already requested, on the registering thread) with no lock held.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace tolvera::rt {

struct StopState;
class StopSender;

// A callback registered with StopReceiver::on_stop. Holding one does not count as a
// receiver.
class StopWait {
 public:
  StopWait() = default;
  // True when the callback was removed before it ran.
  bool cancel();

 private:
  friend class StopReceiver;
  StopWait(std::shared_ptr<StopState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<StopState> state_;
  uint64_t id_ = 0;
};

class StopReceiver {
 public:
  StopReceiver(const StopReceiver& other);
  StopReceiver& operator=(const StopReceiver& other);
  StopReceiver(StopReceiver&& other) noexcept;
  StopReceiver& operator=(StopReceiver&& other) noexcept;
  ~StopReceiver();

  // The sender raised the flag or is gone.
  bool stop_requested() const;
  // Only the flag, without counting a dropped sender.
  bool raised() const;
  // Advances once when the flag is raised.
  uint64_t version() const;

  // Blocks the calling thread until a stop is requested.
  void wait() const;
  // The same with a limit; true when a stop was requested. For threads that poll a device
  // anyway; rules that wait on purpose take their time from the injectable clock instead.
  bool wait_for(std::chrono::steady_clock::duration limit) const;

  // Calls `callback` once when a stop is requested: at once (before returning) when it was
  // requested already.
  StopWait on_stop(std::function<void()> callback) const;

 private:
  friend std::pair<StopSender, StopReceiver> stop_signal_new();
  explicit StopReceiver(std::shared_ptr<StopState> state);
  void release();
  std::shared_ptr<StopState> state_;
};

class StopSender {
 public:
  StopSender(StopSender&& other) noexcept;
  StopSender& operator=(StopSender&& other) noexcept;
  ~StopSender();  // counts as a stop request

  // Sets the flag and wakes every receiver. With no receiver left it changes nothing and
  // answers false.
  bool raise();
  size_t receiver_count() const;
  // Blocks until every receiver is gone.
  void wait_receivers_gone() const;

 private:
  friend std::pair<StopSender, StopReceiver> stop_signal_new();
  explicit StopSender(std::shared_ptr<StopState> state);
  void release();
  std::shared_ptr<StopState> state_;
};

// A new signal, not raised.
std::pair<StopSender, StopReceiver> stop_signal_new();

}  // namespace tolvera::rt
