#pragma once
// The process's one connection to the sound server: a threaded main loop (thread
// "audio-pulse") and a context that is connected on first use and replaced by a fresh one
// when the server went away. Every call here expects the main-loop lock to be held
// (`PulseLock`) and must not run on the main-loop thread itself, except where noted.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvera::platform::pulse {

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
  std::string sink;    // empty when the server has none
  std::string source;
};

class Context {
 public:
  // The shared instance; its main loop starts on first use.
  static std::shared_ptr<Context> shared();

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  bool in_loop_thread() const;

  // The connected context, connecting (again) when there is none or the old one failed.
  std::expected<pa_context*, std::string> ready();

  // Waits (releasing the lock) until `done` holds or `timeout` passed; false on time-out.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Runs an operation to its end; false when it did not finish in time (it is cancelled).
  bool finish(pa_operation* op, std::chrono::milliseconds timeout);
  void signal();

  std::expected<ServerDefaults, std::string> defaults();
  std::expected<std::vector<Endpoint>, std::string> sinks();
  std::expected<std::vector<Endpoint>, std::string> sources();
  // Not found is an error with a text naming the endpoint.
  std::expected<Endpoint, std::string> sink(const std::string& name);
  std::expected<Endpoint, std::string> source(const std::string& name);

  // The last error of the context as text.
  std::string last_error();
  // Counts the connections made; server-side indexes are valid only within one.
  uint64_t generation() const { return generation_; }

  static constexpr std::chrono::milliseconds kTimeout{5000};

 private:
  Context();
  void drop_context();
  template <class T, class F>
  std::expected<T, std::string> retrying(F attempt);
  std::expected<ServerDefaults, std::string> defaults_once();
  std::expected<std::vector<Endpoint>, std::string> sinks_once();
  std::expected<std::vector<Endpoint>, std::string> sources_once();
  std::expected<Endpoint, std::string> sink_once(const std::string& name);
  std::expected<Endpoint, std::string> source_once(const std::string& name);

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  uint64_t generation_ = 0;
};

// Scoped main-loop lock. The main-loop thread runs every callback with the lock held and may
// not take it again, so there it takes nothing.
class PulseLock {
 public:
  explicit PulseLock(const Context& c)
      : loop_(c.in_loop_thread() ? nullptr : c.mainloop()) {
    if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
  }
  ~PulseLock() {
    if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
  }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace tolvera::platform::pulse
