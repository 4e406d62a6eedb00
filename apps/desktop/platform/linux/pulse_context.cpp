#include "pulse_context.hpp"

#include <mutex>

namespace tolvera::platform::pulse {
namespace {

constexpr const char* kApplicationName = "Tolvera Translate";

template <class Info>
Endpoint endpoint_of(const Info& info) {
  Endpoint e;
  e.name = info.name != nullptr ? info.name : "";
  e.description = info.description != nullptr && info.description[0] != '\0' ? info.description
                                                                               : e.name;
  e.index = info.index;
  e.spec = info.sample_spec;
  e.map = info.channel_map;
  return e;
}

struct ListState {
  Context* owner = nullptr;
  std::vector<Endpoint> items;
  bool failed = false;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* st = static_cast<ListState*>(userdata);
  if (eol < 0) st->failed = true;
  if (eol == 0 && info != nullptr) {
    Endpoint e = endpoint_of(*info);
    e.monitor_source = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
    st->items.push_back(std::move(e));
  }
  if (eol != 0) st->owner->signal();
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* st = static_cast<ListState*>(userdata);
  if (eol < 0) st->failed = true;
  if (eol == 0 && info != nullptr) {
    Endpoint e = endpoint_of(*info);
    e.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    st->items.push_back(std::move(e));
  }
  if (eol != 0) st->owner->signal();
}

}  // namespace

std::shared_ptr<Context> Context::shared() {
  static std::mutex mutex;
  static std::shared_ptr<Context> instance;
  std::lock_guard lock(mutex);
  if (!instance) instance = std::shared_ptr<Context>(new Context());
  return instance;
}

Context::Context() {
  mainloop_ = pa_threaded_mainloop_new();
  if (mainloop_ == nullptr) return;
  pa_threaded_mainloop_set_name(mainloop_, "audio-pulse");
  started_ = pa_threaded_mainloop_start(mainloop_) == 0;
}

Context::~Context() {
  if (mainloop_ == nullptr) return;
  if (started_) {
    pa_threaded_mainloop_lock(mainloop_);
    drop_context();
    pa_threaded_mainloop_unlock(mainloop_);
    pa_threaded_mainloop_stop(mainloop_);
  }
  pa_threaded_mainloop_free(mainloop_);
}

bool Context::in_loop_thread() const {
  return mainloop_ != nullptr && pa_threaded_mainloop_in_thread(mainloop_) != 0;
}

void Context::signal() { pa_threaded_mainloop_signal(mainloop_, 0); }

void Context::drop_context() {
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  // Whoever waits on it wakes and notices.
  if (started_) signal();
}

std::string Context::last_error() {
  if (context_ == nullptr) return "not connected to the sound server";
  return pa_strerror(pa_context_errno(context_));
}

std::expected<pa_context*, std::string> Context::ready() {
  if (!started_) return std::unexpected(std::string("the audio event thread did not start"));
  if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  // Waiting needs the loop thread to run; callbacks on it must not ask for a connection.
  if (in_loop_thread()) {
    return std::unexpected(std::string("the sound server is not connected"));
  }
  if (context_ != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) drop_context();
  if (context_ == nullptr) {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), kApplicationName);
    if (context_ == nullptr) return std::unexpected(std::string("cannot create a sound context"));
    ++generation_;
    pa_context_set_state_callback(
        context_, [](pa_context*, void* self) { static_cast<Context*>(self)->signal(); }, this);
    // Never start a sound server as a side effect: use the one the session runs.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      std::string text = last_error();
      drop_context();
      return std::unexpected("cannot connect to the sound server: " + text);
    }
  }
  pa_context* c = context_;
  wait_until(
      [this, c] {
        // Another waiter that gave up has freed it: never look at it again.
        if (context_ != c) return true;
        auto st = pa_context_get_state(c);
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
      },
      kTimeout);
  // Another waiter may have replaced a failed context meanwhile.
  if (context_ != c) return ready();
  if (pa_context_get_state(c) == PA_CONTEXT_READY) return c;
  std::string text = PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) ? "timed out" : last_error();
  drop_context();
  return std::unexpected("cannot connect to the sound server: " + text);
}

bool Context::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  // The loop thread cannot wait for itself.
  if (in_loop_thread()) return false;
  struct Timer {
    bool fired = false;
    pa_threaded_mainloop* loop = nullptr;
  } timer{false, mainloop_};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
  timeval deadline{};
  pa_gettimeofday(&deadline);
  pa_timeval_add(&deadline, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
  pa_time_event* ev = api->time_new(
      api, &deadline,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* t = static_cast<Timer*>(userdata);
        t->fired = true;
        pa_threaded_mainloop_signal(t->loop, 0);
      },
      &timer);
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(mainloop_);
  api->time_free(ev);
  return done();
}

bool Context::finish(pa_operation* op, std::chrono::milliseconds timeout) {
  if (op == nullptr) return false;
  bool ok = wait_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                       timeout);
  if (!ok) pa_operation_cancel(op);
  ok = ok && pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return ok;
}

template <class T, class F>
std::expected<T, std::string> Context::retrying(F attempt) {
  std::expected<T, std::string> r = attempt();
  // A connection that died since the last use fails its first request; ask once more on a
  // fresh one.
  if (!r && context_ != nullptr && pa_context_get_state(context_) != PA_CONTEXT_READY &&
      !in_loop_thread()) {
    r = attempt();
  }
  return r;
}

std::expected<ServerDefaults, std::string> Context::defaults() {
  return retrying<ServerDefaults>([this] { return defaults_once(); });
}

std::expected<std::vector<Endpoint>, std::string> Context::sinks() {
  return retrying<std::vector<Endpoint>>([this] { return sinks_once(); });
}

std::expected<std::vector<Endpoint>, std::string> Context::sources() {
  return retrying<std::vector<Endpoint>>([this] { return sources_once(); });
}

std::expected<Endpoint, std::string> Context::sink(const std::string& name) {
  return retrying<Endpoint>([this, &name] { return sink_once(name); });
}

std::expected<Endpoint, std::string> Context::source(const std::string& name) {
  return retrying<Endpoint>([this, &name] { return source_once(name); });
}

std::expected<ServerDefaults, std::string> Context::defaults_once() {
  auto c = ready();
  if (!c) return std::unexpected(c.error());
  struct State {
    Context* owner;
    ServerDefaults out;
  } st{this, {}};
  pa_operation* op = pa_context_get_server_info(
      *c,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* s = static_cast<State*>(userdata);
        if (info != nullptr) {
          if (info->default_sink_name != nullptr) s->out.sink = info->default_sink_name;
          if (info->default_source_name != nullptr) s->out.source = info->default_source_name;
        }
        s->owner->signal();
      },
      &st);
  if (!finish(op, kTimeout)) return std::unexpected("cannot read the sound server: " + last_error());
  return st.out;
}

std::expected<std::vector<Endpoint>, std::string> Context::sinks_once() {
  auto c = ready();
  if (!c) return std::unexpected(c.error());
  ListState st{this, {}, false};
  if (!finish(pa_context_get_sink_info_list(*c, on_sink, &st), kTimeout) || st.failed) {
    return std::unexpected("cannot list the outputs: " + last_error());
  }
  return std::move(st.items);
}

std::expected<std::vector<Endpoint>, std::string> Context::sources_once() {
  auto c = ready();
  if (!c) return std::unexpected(c.error());
  ListState st{this, {}, false};
  if (!finish(pa_context_get_source_info_list(*c, on_source, &st), kTimeout) || st.failed) {
    return std::unexpected("cannot list the inputs: " + last_error());
  }
  return std::move(st.items);
}

std::expected<Endpoint, std::string> Context::sink_once(const std::string& name) {
  auto c = ready();
  if (!c) return std::unexpected(c.error());
  ListState st{this, {}, false};
  bool done = finish(pa_context_get_sink_info_by_name(*c, name.c_str(), on_sink, &st), kTimeout);
  if (!done || st.items.empty()) {
    return std::unexpected("output \"" + name + "\" not available: " + last_error());
  }
  return std::move(st.items.front());
}

std::expected<Endpoint, std::string> Context::source_once(const std::string& name) {
  auto c = ready();
  if (!c) return std::unexpected(c.error());
  ListState st{this, {}, false};
  bool done = finish(pa_context_get_source_info_by_name(*c, name.c_str(), on_source, &st), kTimeout);
  if (!done || st.items.empty()) {
    return std::unexpected("input \"" + name + "\" not available: " + last_error());
  }
  return std::move(st.items.front());
}

}  // namespace tolvera::platform::pulse
