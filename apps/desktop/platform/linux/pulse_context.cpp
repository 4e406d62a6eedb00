#include "pulse_context.hpp"

namespace tolvera::platform::pulse {
namespace {

constexpr const char* kApplicationName = "Tolvera Translate";
// What sound mixers show beside every stream of the application.
constexpr const char* kApplicationId = "com.tolvera.desktop";

template <class Info>
Endpoint endpoint_of(const Info& info) {
  Endpoint e;
  e.name = info.name != nullptr ? info.name : "";
  e.description =
      info.description != nullptr && info.description[0] != '\0' ? info.description : e.name;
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

std::shared_ptr<Context> Context::create(ContextOptions options, const char* thread_name) {
  return std::shared_ptr<Context>(new Context(std::move(options), thread_name));
}

Context::Context(ContextOptions options, const char* thread_name)
    : options_(std::move(options)), loop_(Loop::start(thread_name, options_.pace)) {}

Context::~Context() {
  if (loop_ == nullptr) return;
  if (!in_loop_thread()) {
    {
      PulseLock lock(*this);
      drop_context();
    }
    loop_.reset();
    return;
  }
  drop_context();
  // The loop cannot wait for itself to stop; with the context gone nothing on it refers to
  // this object any more, so it ends after this dispatch and frees itself.
  Loop::abandon(std::move(loop_));
}

bool Context::in_loop_thread() const {
  return loop_ != nullptr && loop_->in_thread();
}

void Context::signal() {
  loop_->signal();
}

void Context::drop_context() {
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  // Whoever waits on it wakes and notices.
  if (loop_ != nullptr) signal();
}

void Context::mark_unanswered() {
  if (!unanswered_since_) unanswered_since_ = SteadyClock::now();
}

std::string Context::last_error() {
  if (context_ == nullptr) return "not connected to the sound server";
  return pa_strerror(pa_context_errno(context_));
}

std::expected<pa_context*, std::string> Context::ready(Deadline deadline) {
  if (loop_ == nullptr) return std::unexpected(std::string("the audio event thread did not start"));
  if (unanswered_since_) {
    if (SteadyClock::now() - *unanswered_since_ < kRecheckAfter) {
      return std::unexpected(std::string("the sound server does not answer"));
    }
    // Time to ask again: a connection still waiting for its first answer starts afresh.
    unanswered_since_.reset();
    if (context_ != nullptr && pa_context_get_state(context_) != PA_CONTEXT_READY &&
        !in_loop_thread()) {
      drop_context();
    }
  }
  if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  // Waiting needs the loop thread to run; callbacks on it must not ask for a connection.
  if (in_loop_thread()) {
    return std::unexpected(std::string("the sound server is not connected"));
  }
  if (context_ != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) drop_context();
  if (context_ == nullptr) {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kApplicationName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, kApplicationId);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, kApplicationId);
    context_ = pa_context_new_with_proplist(loop_->api(), kApplicationName, props);
    pa_proplist_free(props);
    if (context_ == nullptr) return std::unexpected(std::string("cannot create a sound context"));
    ++generation_;
    pa_context_set_state_callback(
        context_,
        [](pa_context* c, void* userdata) {
          auto* self = static_cast<Context*>(userdata);
          const auto st = pa_context_get_state(c);
          // An answer, or a definite end: either way the server is no longer "silent".
          if (st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st)) self->unanswered_since_.reset();
          self->signal();
        },
        this);
    // Never start a sound server as a side effect: use the one the session runs.
    const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
    if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      std::string text = last_error();
      drop_context();
      return std::unexpected("cannot connect to the sound server: " + text);
    }
  }
  pa_context* c = context_;
  wait_until(
      [this, c] {
        // Another waiter has replaced it: never look at the old one again.
        if (context_ != c) return true;
        auto st = pa_context_get_state(c);
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
      },
      deadline);
  if (context_ != c) {
    if (SteadyClock::now() >= deadline) {
      return std::unexpected(std::string("cannot connect to the sound server: timed out"));
    }
    return ready(deadline);
  }
  const auto st = pa_context_get_state(c);
  if (st == PA_CONTEXT_READY) return c;
  if (PA_CONTEXT_IS_GOOD(st)) {
    // Still waiting for the server's first answer: keep the attempt (a slow server may yet
    // answer) and let the next callers fail at once.
    mark_unanswered();
    return std::unexpected(std::string("cannot connect to the sound server: timed out"));
  }
  std::string text = last_error();
  drop_context();
  return std::unexpected("cannot connect to the sound server: " + text);
}

bool Context::wait_until(const std::function<bool()>& done, Deadline deadline) {
  if (done()) return true;
  // The loop thread cannot wait for itself.
  if (in_loop_thread()) return false;
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return false;
  struct Timer {
    bool fired = false;
    Loop* loop = nullptr;
  } timer{false, loop_.get()};
  pa_mainloop_api* api = loop_->api();
  timeval at{};
  pa_gettimeofday(&at);
  pa_timeval_add(&at, static_cast<pa_usec_t>(
                          std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
  pa_time_event* ev = api->time_new(
      api, &at,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* t = static_cast<Timer*>(userdata);
        t->fired = true;
        t->loop->signal();
      },
      &timer);
  // The answer is awaited: a paced loop takes it at once rather than at its next boundary.
  loop_->hold_pace();
  while (!done() && !timer.fired) loop_->wait();
  loop_->release_pace();
  api->time_free(ev);
  return done();
}

bool Context::finish(pa_operation* op, Deadline deadline) {
  if (op == nullptr) return false;
  bool ok =
      wait_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline);
  if (!ok) {
    pa_operation_cancel(op);
    if (!in_loop_thread()) mark_unanswered();
  }
  ok = ok && pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return ok;
}

template <class T, class F>
std::expected<T, std::string> Context::retrying(F attempt) {
  std::expected<T, std::string> r = attempt();
  // A connection that died since the last use fails its first request; ask once more on a
  // fresh one (within the same deadline).
  if (!r && context_ != nullptr && pa_context_get_state(context_) != PA_CONTEXT_READY &&
      !unanswered_since_ && !in_loop_thread()) {
    r = attempt();
  }
  return r;
}

std::expected<ServerDefaults, std::string> Context::defaults(Deadline deadline) {
  return retrying<ServerDefaults>([&] { return defaults_once(deadline); });
}

std::expected<std::vector<Endpoint>, std::string> Context::sinks(Deadline deadline) {
  return retrying<std::vector<Endpoint>>([&] { return list_once(true, deadline); });
}

std::expected<std::vector<Endpoint>, std::string> Context::sources(Deadline deadline) {
  return retrying<std::vector<Endpoint>>([&] { return list_once(false, deadline); });
}

std::expected<Endpoint, std::string> Context::sink(const std::string& name, Deadline deadline) {
  return retrying<Endpoint>([&] { return find_once(true, name, deadline); });
}

std::expected<Endpoint, std::string> Context::source(const std::string& name, Deadline deadline) {
  return retrying<Endpoint>([&] { return find_once(false, name, deadline); });
}

std::expected<ServerDefaults, std::string> Context::defaults_once(Deadline deadline) {
  auto c = ready(deadline);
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
  if (!finish(op, deadline)) {
    return std::unexpected("cannot read the sound server: " + last_error());
  }
  return st.out;
}

std::expected<std::vector<Endpoint>, std::string> Context::list_once(bool sinks,
                                                                     Deadline deadline) {
  auto c = ready(deadline);
  if (!c) return std::unexpected(c.error());
  ListState st{this, {}, false};
  pa_operation* op = sinks ? pa_context_get_sink_info_list(*c, on_sink, &st)
                           : pa_context_get_source_info_list(*c, on_source, &st);
  if (!finish(op, deadline) || st.failed) {
    return std::unexpected(
        std::string(sinks ? "cannot list the outputs: " : "cannot list the inputs: ") +
        last_error());
  }
  return std::move(st.items);
}

std::expected<Endpoint, std::string> Context::find_once(bool sink, const std::string& name,
                                                        Deadline deadline) {
  auto c = ready(deadline);
  if (!c) return std::unexpected(c.error());
  ListState st{this, {}, false};
  pa_operation* op = sink ? pa_context_get_sink_info_by_name(*c, name.c_str(), on_sink, &st)
                          : pa_context_get_source_info_by_name(*c, name.c_str(), on_source, &st);
  if (!finish(op, deadline) || st.items.empty()) {
    return std::unexpected((sink ? "output \"" : "input \"") + name +
                           "\" not available: " + last_error());
  }
  return std::move(st.items.front());
}

}  // namespace tolvera::platform::pulse
