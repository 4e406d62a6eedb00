#pragma once
// One connection to the sound server: a main loop on its own named thread (Loop) and a
// context that is connected on first use and replaced by a fresh one when the server went
// away. The audio host keeps one for its device queries; every stream has one of its own, so
// that a stream's callbacks never wait for a query's lock or for another stream.
//
// Every call here expects the main-loop lock to be held (`PulseLock`) and must not run on
// the main-loop thread itself, except where noted. Waits end at the deadline the caller
// gives: one deadline per operation, covering connecting, the requests and a retry.
//
// A server that does not answer (it accepts the connection, then stays silent) is
// remembered: until kRecheckAfter has passed, further operations fail at once instead of
// each waiting out its own deadline. Any answer, or the connection failing, forgets it.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pulse_loop.hpp"

namespace tolvera::platform::pulse {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

struct ContextOptions {
  // A server address as libpulse takes it ("unix:/run/...", "tcp:host"); empty: the
  // session's own (PULSE_SERVER, the client configuration, the default socket).
  std::string server;
  // The longest one operation waits for the server.
  std::chrono::milliseconds timeout{5000};
  // Zero: the server's messages are handled as they come. Otherwise at most one batch a
  // period (pulse_loop.hpp), for a capture of a monitor.
  std::chrono::microseconds pace{0};
};

// One sink or source as the server describes it.
struct Endpoint {
  std::string name;         // the server's stable name
  std::string description;  // what the user sees
  uint32_t index = PA_INVALID_INDEX;
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::string monitor_source;  // sinks: the source that records what the sink plays
  bool is_monitor = false;     // sources: the monitor of a sink
};

struct ServerDefaults {
  std::string sink;  // empty when the server has none
  std::string source;
};

class Context {
 public:
  // Its main loop runs on a thread named `thread_name` (at most 15 bytes) from the start.
  static std::shared_ptr<Context> create(ContextOptions options, const char* thread_name);

  // Stops the main loop; not from its own thread.
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Loop* loop() const { return loop_.get(); }
  bool in_loop_thread() const;
  const ContextOptions& options() const { return options_; }
  // The deadline of an operation starting now. Any thread, no lock.
  Deadline deadline() const { return SteadyClock::now() + options_.timeout; }

  // The connected context, connecting (again) when there is none or the old one failed.
  std::expected<pa_context*, std::string> ready(Deadline deadline);

  // Waits (releasing the lock) until `done` holds or the deadline passed; false then.
  bool wait_until(const std::function<bool()>& done, Deadline deadline);
  // Runs an operation to its end; false when it did not finish in time (it is cancelled and
  // the server counts as not answering).
  bool finish(pa_operation* op, Deadline deadline);
  // Wakes the waiters. Any thread that holds the lock, the loop thread included.
  void signal();

  std::expected<ServerDefaults, std::string> defaults(Deadline deadline);
  std::expected<std::vector<Endpoint>, std::string> sinks(Deadline deadline);
  std::expected<std::vector<Endpoint>, std::string> sources(Deadline deadline);
  // Not found is an error with a text naming the endpoint.
  std::expected<Endpoint, std::string> sink(const std::string& name, Deadline deadline);
  std::expected<Endpoint, std::string> source(const std::string& name, Deadline deadline);

  // The last error of the context as text.
  std::string last_error();
  // Counts the connections made; server-side indexes are valid only within one.
  uint64_t generation() const { return generation_; }

  // How long a server that did not answer is taken as hung before it is asked again.
  static constexpr std::chrono::seconds kRecheckAfter{10};

 private:
  Context(ContextOptions options, const char* thread_name);
  void drop_context();
  void mark_unanswered();
  template <class T, class F>
  std::expected<T, std::string> retrying(F attempt);
  std::expected<ServerDefaults, std::string> defaults_once(Deadline deadline);
  std::expected<std::vector<Endpoint>, std::string> list_once(bool sinks, Deadline deadline);
  std::expected<Endpoint, std::string> find_once(bool sink, const std::string& name,
                                                 Deadline deadline);

  ContextOptions options_;
  std::unique_ptr<Loop> loop_;
  pa_context* context_ = nullptr;
  uint64_t generation_ = 0;
  std::optional<SteadyClock::time_point> unanswered_since_;
};

// Scoped main-loop lock. The main-loop thread runs every callback with the lock held and may
// not take it again, so there it takes nothing.
class PulseLock {
 public:
  explicit PulseLock(const Context& c) : loop_(c.in_loop_thread() ? nullptr : c.loop()) {
    if (loop_ != nullptr) loop_->lock();
  }
  ~PulseLock() {
    if (loop_ != nullptr) loop_->unlock();
  }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  Loop* loop_;
};

}  // namespace tolvera::platform::pulse
