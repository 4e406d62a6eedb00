// The framework's Linux backend on the GLib main loop, with GTK windows and WebKitGTK pages
// when the context configures windows (a context without windows runs headless). Global
// shortcuts are X11 key grabs on a connection of their own, read on the main loop.
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "desktop_facilities.hpp"
#include "global_shortcut_x11.hpp"
#include "main_thread.hpp"
#include "platform/app_framework.hpp"
#include "platform/first_frame.hpp"
#include "platform/linux/backends.hpp"
#include "platform/log.hpp"
#include "platform/sync.hpp"
#include "single_instance.hpp"
#include "webview_host.hpp"
#include "x11_glance.hpp"
#include "x11_io.hpp"

namespace tolvera::platform {
namespace {

constexpr std::string_view kLogTarget = "tolvera_platform::app";

class GlibApplication;

class GlibApp final : public App {
 public:
  GlibApp(GlibApplication& owner, std::shared_ptr<StateRegistry> states,
          std::shared_ptr<Services> services)
      : App(std::move(services)), owner_(owner), states_(std::move(states)) {}

  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override;
  std::expected<void, std::string> emit_latest(std::string_view event, std::string_view key,
                                               std::string_view payload_json) override;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           std::string_view payload_json) override;
  std::expected<void, std::string> run_on_main_thread(std::function<void()> job) override;
  void exit(int code) override;

  std::vector<std::string> window_labels() override;
  std::expected<void, std::string> create_window(WindowConfig config) override;
  std::expected<void, std::string> destroy_window(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<void, std::string> center_window(std::string_view label) override;
  std::expected<bool, std::string> window_visible(std::string_view label) override;
  std::expected<void, std::string> set_window_title(std::string_view label,
                                                    std::string_view title) override;
  std::expected<void, std::string> set_window_size(std::string_view label,
                                                   LogicalSize size) override;
  std::expected<void, std::string> set_window_position(std::string_view label,
                                                       PhysicalPosition position) override;
  std::expected<PhysicalPosition, std::string> window_outer_position(
      std::string_view label) override;
  std::expected<PhysicalSize, std::string> window_outer_size(std::string_view label) override;
  std::expected<PhysicalSize, std::string> window_inner_size(std::string_view label) override;
  std::expected<double, std::string> window_scale_factor(std::string_view label) override;
  std::expected<std::optional<Monitor>, std::string> current_monitor(
      std::string_view label) override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() override;
  std::expected<PhysicalPosition, std::string> window_inner_position(
      std::string_view label) override;
  std::expected<WindowFlags, std::string> window_flags(std::string_view label) override;
  std::expected<void, std::string> set_window_resizable(std::string_view label,
                                                        bool resizable) override;
  std::expected<void, std::string> set_window_min_size(std::string_view label,
                                                       std::optional<LogicalSize> size) override;
  std::expected<void, std::string> maximize_window(std::string_view label) override;
  std::expected<std::string, std::string> window_url(std::string_view label) override;
  std::expected<void, std::string> load_window_url(std::string_view label,
                                                   std::string_view url) override;
  std::expected<std::optional<Monitor>, std::string> monitor_at(PhysicalPosition point) override;
  std::expected<std::vector<Monitor>, std::string> monitors() override;
  std::expected<PhysicalPosition, std::string> cursor_position() override;
  std::expected<DesktopGlance, std::string> window_glance(
      const std::vector<std::string_view>& labels, bool cursor) override;
  std::optional<GlanceStamp> glance_stamp(const std::vector<std::string_view>& labels,
                                          bool cursor) override;
  bool glance_wait(std::chrono::milliseconds longest) override;
  void glance_wake() override;
  std::expected<void, std::string> set_input_region(
      std::string_view label, std::optional<std::vector<LogicalRect>> region) override;
  std::expected<CaptionBoardPlace, std::string> show_caption_board(std::string_view label,
                                                                   CaptionBoard board) override;
  std::expected<std::string, std::string> evaluate_script(std::string_view label,
                                                          std::string_view script) override;
  std::expected<Snapshot, std::string> snapshot(std::string_view label) override;
  std::expected<uint64_t, std::string> listen(std::string_view event,
                                              NativeListener listener) override;
  void unlisten(uint64_t id) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> write_clipboard_text(std::string_view text) override;
  std::expected<void, std::string> show_notification(std::string_view title,
                                                     std::string_view body) override;
  std::expected<void, std::string> register_deep_link_scheme(std::string_view scheme) override;
  std::expected<std::vector<std::string>, std::string> deep_link_start_urls() override;
  bool deep_link_handle_args(const std::vector<std::string>& args) override;
  std::expected<void, std::string> register_global_shortcut(std::string_view shortcut) override;

 protected:
  const StateRegistry* states() const override { return states_.get(); }

 private:
  GlibApplication& owner_;
  std::shared_ptr<StateRegistry> states_;
};

class GlibApplication final : public Application {
 public:
  GlibApplication(AppBuilder builder, AppContext context,
                  std::unique_ptr<linux_backend::InstanceListener> listener,
                  std::vector<std::string> args)
      : builder_(std::move(builder)),
        context_(std::move(context)),
        listener_(std::move(listener)),
        args_(std::move(args)),
        app_(*this, builder_.states(), builder_.services()) {
    main_context_ = g_main_context_default();
    loop_ = g_main_loop_new(main_context_, FALSE);
    linux_backend::mark_main_thread();
  }

  ~GlibApplication() override {
    if (window_display_) linux_backend::forget_display(window_display_);
    close_queue();
    for (unsigned source : signal_sources_) g_source_remove(source);
    if (shortcut_source_ != 0) g_source_remove(shortcut_source_);
    acceptor_.reset();
    host_.reset();
    g_main_loop_unref(loop_);
  }

  // Opens the display when the context configures windows.
  std::expected<void, std::string> open_windows() {
    if (context_.windows.empty()) return {};
    linux_backend::HostHooks hooks;
    hooks.command = [this](CommandInvocation invocation, CommandResponder respond) {
      if (const auto& handler = builder_.command_handler()) {
        handler(app_, std::move(invocation), std::move(respond));
      } else {
        respond(std::unexpected("Command " + invocation.command + " not found"));
      }
    };
    hooks.window_event = [this](std::string_view label, WindowEvent& event) {
      for (const auto& handler : builder_.window_event_handlers()) handler(app_, label, event);
    };
    hooks.page_emit = [this](std::string_view event, std::string_view payload) {
      deliver_native(event, payload);
    };
    hooks.last_window_closed = [this] { request_exit(std::nullopt); };
    hooks.post = [this](std::function<void()> job) { return post(std::move(job)).has_value(); };
    hooks.watch = watch_;
    auto host = linux_backend::WindowHost::create(context_, std::move(hooks));
    if (!host) return std::unexpected(host.error());
    host_ = std::move(*host);
    // The X session ending takes the exit a quit takes (the run's goodbye, the call's volume
    // given back, the socket removed) instead of Xlib ending the process on the spot.
    window_display_ = linux_backend::window_display();
    if (window_display_) linux_backend::survive_display_loss(window_display_, &display_lost, this);
    return {};
  }

  linux_backend::WindowHost* host() { return host_.get(); }
  linux_backend::X11Watch& watch() { return *watch_; }
  const std::string& product_name() const { return context_.product_name; }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Runs `start` on the main thread and gives what it hands to its callback; off the main
  // thread the caller waits, on it the loop turns until the answer is there.
  template <class R>
  std::expected<R, std::string> call_on_main(
      std::function<void(linux_backend::WindowHost&,
                         std::function<void(std::expected<R, std::string>)>)>
          start) {
    struct Slot {
      Mutex mutex;
      std::condition_variable ready;
      std::optional<std::expected<R, std::string>> value TOLVERA_GUARDED_BY(mutex);
    };
    // The first answer counts. The last copy of the callback to go unanswered answers for
    // it: a job the loop dropped unrun, because it ended first, must not leave its caller
    // waiting for ever.
    struct Answer {
      std::shared_ptr<Slot> slot;
      explicit Answer(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
      Answer(const Answer&) = delete;
      Answer& operator=(const Answer&) = delete;
      ~Answer() { give(std::unexpected(std::string("the event loop has ended"))); }
      void give(std::expected<R, std::string> v) {
        MutexLock lock(slot->mutex);
        if (slot->value) return;
        slot->value = std::move(v);
        slot->ready.notify_all();
      }
    };
    auto slot = std::make_shared<Slot>();
    auto deliver = [answer = std::make_shared<Answer>(slot)](std::expected<R, std::string> v) {
      answer->give(std::move(v));
    };
    if (on_main_thread()) {
      if (!host_) return std::unexpected(std::string("no windows"));
      if (display_gone_.load()) return std::unexpected(std::string(kDisplayGone));
      start(*host_, std::move(deliver));
      while (true) {
        {
          MutexLock lock(slot->mutex);
          if (slot->value) return std::move(*slot->value);
        }
        g_main_context_iteration(main_context_, TRUE);
      }
    }
    auto posted = post([this, start, deliver = std::move(deliver)] {
      if (!host_) return deliver(std::unexpected(std::string("no windows")));
      if (display_gone_.load()) return deliver(std::unexpected(std::string(kDisplayGone)));
      start(*host_, deliver);
    });
    if (!posted) return std::unexpected(posted.error());
    MutexLock lock(slot->mutex);
    lock.wait(slot->ready, [&]() TOLVERA_REQUIRES(slot->mutex) { return slot->value.has_value(); });
    return std::move(*slot->value);
  }

  template <class F>
  auto on_main(F op) -> decltype(op(std::declval<linux_backend::WindowHost&>())) {
    using Result = decltype(op(std::declval<linux_backend::WindowHost&>()));
    using R = typename Result::value_type;
    return call_on_main<R>([op](linux_backend::WindowHost& host, auto done) { done(op(host)); });
  }

  // Main thread: native listeners of `event`, in the order they listened.
  void deliver_native(std::string_view event, std::string_view payload) {
    linux_backend::debug_require_main_thread();
    std::vector<NativeListener> targets;
    {
      MutexLock lock(listeners_mutex_);
      for (const auto& [id, entry] : listeners_)
        if (entry.first == event) targets.push_back(entry.second);
    }
    for (const auto& listener : targets) listener(payload);
  }

  std::expected<void, std::string> emit(std::optional<std::string> label, std::string_view event,
                                        std::string_view payload,
                                        std::optional<std::string> latest_key = std::nullopt) {
    if (!is_valid_event_name(event)) return std::unexpected(std::string("invalid event name"));
    return post([this, label = std::move(label), event = std::string(event),
                 payload = std::string(payload), latest_key = std::move(latest_key)] {
      if (host_)
        host_->emit(label ? std::optional<std::string_view>(*label) : std::nullopt, event, payload,
                    latest_key ? std::optional<std::string_view>(*latest_key) : std::nullopt);
      if (!label) deliver_native(event, payload);
    });
  }

  uint64_t add_listener(std::string event, NativeListener listener) {
    MutexLock lock(listeners_mutex_);
    uint64_t id = ++next_listener_;
    listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
    return id;
  }
  void remove_listener(uint64_t id) {
    MutexLock lock(listeners_mutex_);
    listeners_.erase(id);
  }

  App& handle() override { return app_; }

  // ---- Deep links ----
  bool has_deep_links() const { return builder_.has_facility(Facility::DeepLink); }
  const std::vector<std::string>& schemes() const { return context_.deep_link_schemes; }
  const std::vector<std::string>& start_args() const { return args_; }
  std::expected<void, std::string> register_scheme(std::string_view scheme) {
    auto place = default_scheme_handler_place();
    if (!place) return std::unexpected(std::string("no home folder for the desktop entry"));
    auto executable = program_path();
    if (!executable) return std::unexpected(std::string("the program's own path is unknown"));
    return register_scheme_handler(*place, context_.identifier, context_.product_name, *executable,
                                   scheme);
  }

  // ---- Global shortcuts ----
  bool has_shortcuts() const { return builder_.has_facility(Facility::GlobalShortcut); }
  // Any thread. The grabbing connection is opened at the first registration and watched on
  // the main loop from then on.
  std::expected<void, std::string> register_shortcut(std::string_view shortcut) {
    std::lock_guard lock(shortcut_mutex_);
    if (!shortcuts_) {
      auto grabber = linux_backend::X11ShortcutGrabber::connect();
      if (!grabber) return std::unexpected(grabber.error().text);
      shortcuts_ = std::move(*grabber);
      shortcut_source_ = g_unix_fd_add(
          shortcuts_->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
          [](gint, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<GlibApplication*>(data);
            if (self->read_shortcuts()) return G_SOURCE_CONTINUE;
            self->shortcut_source_ = 0;
            return G_SOURCE_REMOVE;
          },
          this);
    }
    auto grabbed = shortcuts_->grab(shortcut);
    if (!grabbed) return std::unexpected(grabbed.error().text);
    // The grab's round trips may have queued events the descriptor no longer announces.
    (void)post([this] {
      if (!read_shortcuts() && shortcut_source_ != 0) {
        g_source_remove(shortcut_source_);
        shortcut_source_ = 0;
      }
    });
    return {};
  }

  void show_loading_look(std::string_view label) override {
    if (!host_) return;
    for (const WindowConfig& window : context_.windows)
      if (window.label == label) host_->show_loading_look(window);
  }

  std::expected<int, std::string> run(RunEventHandler on_run_event) override {
    on_run_event_ = std::move(on_run_event);
    main_thread_ = std::this_thread::get_id();
    linux_backend::mark_main_thread();
    // The launcher's stand-in lasts no longer than it takes to make the windows, whatever
    // the program shows first.
    end_first_frame();
    if (host_) {
      for (const WindowConfig& window : context_.windows) {
        if (auto made = host_->create_window(window); !made) {
          close_queue();
          return std::unexpected("window " + window.label + ": " + made.error());
        }
      }
    }
    if (builder_.setup_hook()) {
      auto done = builder_.setup_hook()(app_);
      if (!done) {
        close_queue();
        return std::unexpected(done.error());
      }
    }
    if (listener_) {
      acceptor_ = std::make_unique<linux_backend::InstanceAcceptor>(
          listener_->fd(), [this](linux_backend::InstanceMessage m) {
            if (exiting_) return;
            if (const auto& handler = builder_.second_instance_handler())
              handler(app_, std::move(m.args), std::move(m.cwd));
          });
    }
    watch_termination_signals();
    dispatch_run_event(RunEventKind::Ready, std::nullopt);
    g_main_loop_run(loop_);
    acceptor_.reset();
    if (listener_) listener_->stop_listening();
    close_queue();
    host_.reset();
    return exit_code_;
  }

  std::expected<void, std::string> post(std::function<void()> job) {
    MutexLock lock(mutex_);
    if (closed_) return std::unexpected(std::string("the event loop has ended"));
    jobs_.push_back(std::move(job));
    if (!wake_source_) {
      GSource* source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(source, &drain, this, nullptr);
      g_source_attach(source, main_context_);
      // Kept until it runs or the queue closes: the context outlives this application, and
      // a wake left in it would run against a later one.
      wake_source_ = source;
    }
    return {};
  }

  // Runs on the main thread.
  void request_exit(std::optional<int> code) {
    linux_backend::debug_require_main_thread();
    if (exiting_) return;
    RunEvent event = dispatch_run_event(RunEventKind::ExitRequested, code);
    if (event.exit_prevented()) return;
    exiting_ = true;
    exit_code_ = code.value_or(0);
    dispatch_run_event(RunEventKind::Exit, exit_code_);
    g_main_loop_quit(loop_);
  }

 private:
  RunEvent dispatch_run_event(RunEventKind kind, std::optional<int> code) {
    RunEvent event(kind, code);
    if (on_run_event_) on_run_event_(app_, event);
    return event;
  }

  // Called inside Xlib, maybe more than once, on the thread that met the break (the main
  // thread, the only one using this display): the exit is left to the loop.
  static void display_lost(_XDisplay*, void* data) {
    auto* self = static_cast<GlibApplication*>(data);
    if (self->display_gone_.exchange(true)) return;
    (void)self->post([self] {
      log::warn(kLogTarget, "the X display closed the connection: quitting");
      self->request_exit(0);
    });
  }

  // SIGTERM and SIGINT ask for the exit a quit path asks for (code 0), so a run stopped by
  // the session or a terminal gives back what it holds and removes its files.
  void watch_termination_signals() {
    signal_sources_.push_back(g_unix_signal_add(
        SIGTERM,
        [](gpointer self) -> gboolean {
          log::info(kLogTarget, "SIGTERM received: quitting");
          static_cast<GlibApplication*>(self)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        this));
    signal_sources_.push_back(g_unix_signal_add(
        SIGINT,
        [](gpointer self) -> gboolean {
          log::info(kLogTarget, "SIGINT received: quitting");
          static_cast<GlibApplication*>(self)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        this));
  }

  // Main thread: hands every grabbed press to the builder's handler. False once the display
  // is gone, which ends the watch; the shortcut is lost for the run, the program goes on.
  bool read_shortcuts() {
    linux_backend::debug_require_main_thread();
    std::vector<linux_backend::ShortcutPress> presses = shortcuts_->take_presses();
    for (const auto& press : presses) {
      if (exiting_) break;
      if (const auto& handler = builder_.shortcut_handler())
        handler(app_, press.shortcut, press.pressed);
    }
    if (!shortcuts_->broken()) return true;
    if (shortcut_source_ != 0)
      log::warn(kLogTarget, "global shortcuts: the X display closed the connection");
    return false;
  }

  void close_queue() {
    std::deque<std::function<void()>> dropped;
    GSource* wake = nullptr;
    {
      MutexLock lock(mutex_);
      closed_ = true;
      dropped.swap(jobs_);
      wake = std::exchange(wake_source_, nullptr);
    }
    if (wake) {
      g_source_destroy(wake);
      g_source_unref(wake);
    }
  }

  // Runs every job queued so far, in order; jobs queued meanwhile wait for the next round so
  // the loop still serves its other sources.
  static gboolean drain(gpointer data) {
    auto* self = static_cast<GlibApplication*>(data);
    std::deque<std::function<void()>> batch;
    GSource* wake = nullptr;
    {
      MutexLock lock(self->mutex_);
      batch.swap(self->jobs_);
      wake = std::exchange(self->wake_source_, nullptr);
    }
    if (wake) g_source_unref(wake);
    for (auto& job : batch) {
      if (self->exiting_) break;
      job();
    }
    return G_SOURCE_REMOVE;
  }

  AppBuilder builder_;
  AppContext context_;
  std::unique_ptr<linux_backend::InstanceListener> listener_;
  std::vector<std::string> args_;
  std::vector<unsigned> signal_sources_;
  GlibApp app_;
  GMainContext* main_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::unique_ptr<linux_backend::InstanceAcceptor> acceptor_;
  RunEventHandler on_run_event_;
  int exit_code_ = 0;
  bool exiting_ = false;
  _XDisplay* window_display_ = nullptr;
  // Set inside Xlib as the connection breaks. Xlib crashes on any later request to that
  // display, so from then on no window operation reaches the host, the exit's included.
  std::atomic<bool> display_gone_{false};
  static constexpr std::string_view kDisplayGone = "the X display is gone";

  Mutex mutex_;
  std::deque<std::function<void()>> jobs_ TOLVERA_GUARDED_BY(mutex_);
  GSource* wake_source_ TOLVERA_GUARDED_BY(mutex_) = nullptr;  // a drain is due
  bool closed_ TOLVERA_GUARDED_BY(mutex_) = false;

  std::unique_ptr<linux_backend::WindowHost> host_;
  const std::shared_ptr<linux_backend::X11Watch> watch_ =
      std::make_shared<linux_backend::X11Watch>();
  std::mutex shortcut_mutex_;
  std::unique_ptr<linux_backend::X11ShortcutGrabber> shortcuts_;  // set once, under the lock
  unsigned shortcut_source_ = 0;
  std::thread::id main_thread_ = std::this_thread::get_id();
  Mutex listeners_mutex_;
  std::map<uint64_t, std::pair<std::string, NativeListener>> listeners_
      TOLVERA_GUARDED_BY(listeners_mutex_);
  uint64_t next_listener_ TOLVERA_GUARDED_BY(listeners_mutex_) = 0;
};

std::expected<void, std::string> GlibApp::run_on_main_thread(std::function<void()> job) {
  return owner_.post(std::move(job));
}

std::expected<void, std::string> GlibApp::emit(std::string_view event,
                                               std::string_view payload_json) {
  return owner_.emit(std::nullopt, event, payload_json);
}
std::expected<void, std::string> GlibApp::emit_latest(std::string_view event, std::string_view key,
                                                      std::string_view payload_json) {
  return owner_.emit(std::nullopt, event, payload_json, std::string(key));
}
std::expected<void, std::string> GlibApp::emit_to(std::string_view label, std::string_view event,
                                                  std::string_view payload_json) {
  return owner_.emit(std::string(label), event, payload_json);
}

std::vector<std::string> GlibApp::window_labels() {
  auto labels = owner_.on_main([](linux_backend::WindowHost& h) {
    return std::expected<std::vector<std::string>, std::string>(h.labels());
  });
  return labels ? *labels : std::vector<std::string>{};
}
std::expected<void, std::string> GlibApp::create_window(WindowConfig config) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.create_window(config); });
}
std::expected<void, std::string> GlibApp::destroy_window(std::string_view label) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.destroy_window(label); });
}
std::expected<void, std::string> GlibApp::show_window(std::string_view label) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.show(label); });
}
std::expected<void, std::string> GlibApp::hide_window(std::string_view label) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.hide(label); });
}
std::expected<void, std::string> GlibApp::focus_window(std::string_view label) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.focus(label); });
}
std::expected<void, std::string> GlibApp::center_window(std::string_view label) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.center(label); });
}
std::expected<bool, std::string> GlibApp::window_visible(std::string_view label) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.visible(label); });
}
std::expected<void, std::string> GlibApp::set_window_title(std::string_view label,
                                                           std::string_view title) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.set_title(label, title); });
}
std::expected<void, std::string> GlibApp::set_window_size(std::string_view label,
                                                          LogicalSize size) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.set_size(label, size); });
}
std::expected<void, std::string> GlibApp::set_window_position(std::string_view label,
                                                              PhysicalPosition position) {
  return owner_.on_main(
      [&](linux_backend::WindowHost& h) { return h.set_position(label, position); });
}
std::expected<PhysicalPosition, std::string> GlibApp::window_outer_position(
    std::string_view label) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.outer_position(label); });
}
std::expected<PhysicalSize, std::string> GlibApp::window_outer_size(std::string_view label) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.outer_size(label); });
}
std::expected<PhysicalSize, std::string> GlibApp::window_inner_size(std::string_view label) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.inner_size(label); });
}
std::expected<double, std::string> GlibApp::window_scale_factor(std::string_view label) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.scale_factor(label); });
}
std::expected<std::optional<Monitor>, std::string> GlibApp::current_monitor(
    std::string_view label) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.current_monitor(label); });
}
std::expected<std::optional<Monitor>, std::string> GlibApp::primary_monitor() {
  return owner_.on_main([](linux_backend::WindowHost& h) {
    return std::expected<std::optional<Monitor>, std::string>(h.primary_monitor());
  });
}
std::expected<PhysicalPosition, std::string> GlibApp::window_inner_position(
    std::string_view label) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.inner_position(label); });
}
std::expected<WindowFlags, std::string> GlibApp::window_flags(std::string_view label) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.flags(label); });
}
std::expected<void, std::string> GlibApp::set_window_resizable(std::string_view label,
                                                               bool resizable) {
  return owner_.on_main(
      [&](linux_backend::WindowHost& h) { return h.set_resizable(label, resizable); });
}
std::expected<void, std::string> GlibApp::set_window_min_size(std::string_view label,
                                                              std::optional<LogicalSize> size) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.set_min_size(label, size); });
}
std::expected<void, std::string> GlibApp::maximize_window(std::string_view label) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.maximize(label); });
}
std::expected<std::string, std::string> GlibApp::window_url(std::string_view label) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.url(label); });
}
std::expected<void, std::string> GlibApp::load_window_url(std::string_view label,
                                                          std::string_view url) {
  return owner_.on_main([&](linux_backend::WindowHost& h) { return h.load_url(label, url); });
}
std::expected<std::optional<Monitor>, std::string> GlibApp::monitor_at(PhysicalPosition point) {
  return owner_.on_main([&](linux_backend::WindowHost& h) {
    return std::expected<std::optional<Monitor>, std::string>(h.monitor_at(point));
  });
}
std::expected<std::vector<Monitor>, std::string> GlibApp::monitors() {
  return owner_.on_main([](linux_backend::WindowHost& h) {
    return std::expected<std::vector<Monitor>, std::string>(h.monitors());
  });
}
std::expected<PhysicalPosition, std::string> GlibApp::cursor_position() {
  return owner_.on_main([](linux_backend::WindowHost& h) { return h.cursor_position(); });
}
std::expected<DesktopGlance, std::string> GlibApp::window_glance(
    const std::vector<std::string_view>& labels, bool cursor) {
  return owner_.on_main([&](linux_backend::WindowHost& h) {
    return std::expected<DesktopGlance, std::string>(h.glance(labels, cursor));
  });
}
std::optional<GlanceStamp> GlibApp::glance_stamp(const std::vector<std::string_view>& labels,
                                                 bool cursor) {
  return owner_.watch().stamp(labels, cursor);
}
bool GlibApp::glance_wait(std::chrono::milliseconds longest) {
  owner_.watch().wait(longest);
  return true;
}
void GlibApp::glance_wake() {
  owner_.watch().wake();
}
std::expected<void, std::string> GlibApp::set_input_region(
    std::string_view label, std::optional<std::vector<LogicalRect>> region) {
  return owner_.on_main(
      [&](linux_backend::WindowHost& h) { return h.set_input_region(label, region); });
}
std::expected<CaptionBoardPlace, std::string> GlibApp::show_caption_board(std::string_view label,
                                                                          CaptionBoard board) {
  return owner_.on_main(
      [&](linux_backend::WindowHost& h) { return h.show_caption_board(label, std::move(board)); });
}
std::expected<std::string, std::string> GlibApp::evaluate_script(std::string_view label,
                                                                 std::string_view script) {
  return owner_.call_on_main<std::string>(
      [label = std::string(label), script = std::string(script)](
          linux_backend::WindowHost& h, auto done) { h.evaluate_script(label, script, done); });
}
std::expected<Snapshot, std::string> GlibApp::snapshot(std::string_view label) {
  return owner_.call_on_main<Snapshot>(
      [label = std::string(label)](linux_backend::WindowHost& h, auto done) {
        h.snapshot(label, done);
      });
}
std::expected<uint64_t, std::string> GlibApp::listen(std::string_view event,
                                                     NativeListener listener) {
  if (!is_valid_event_name(event)) return std::unexpected(std::string("invalid event name"));
  return owner_.add_listener(std::string(event), std::move(listener));
}
void GlibApp::unlisten(uint64_t id) {
  owner_.remove_listener(id);
}

std::expected<void, std::string> GlibApp::open_url(std::string_view url) {
  return linux_backend::open_uri(url);
}
std::expected<void, std::string> GlibApp::write_clipboard_text(std::string_view text) {
  // GTK's clipboard needs the display, which only a context with windows opens.
  auto done = owner_.on_main(
      [text = std::string(text)](linux_backend::WindowHost&) -> std::expected<bool, std::string> {
        auto set = linux_backend::clipboard_set_text(text);
        if (!set) return std::unexpected(set.error());
        return true;
      });
  if (!done) return std::unexpected(done.error());
  return {};
}
std::expected<void, std::string> GlibApp::show_notification(std::string_view title,
                                                            std::string_view body) {
  auto shown = linux_backend::send_notification(
      {.app_name = owner_.product_name(), .title = std::string(title), .body = std::string(body)});
  if (!shown) return std::unexpected(shown.error());
  return {};
}
std::expected<void, std::string> GlibApp::register_deep_link_scheme(std::string_view scheme) {
  if (!owner_.has_deep_links()) return App::register_deep_link_scheme(scheme);
  return owner_.register_scheme(scheme);
}
std::expected<std::vector<std::string>, std::string> GlibApp::deep_link_start_urls() {
  if (!owner_.has_deep_links()) return App::deep_link_start_urls();
  return deep_links_at_start(owner_.start_args(), owner_.schemes());
}
bool GlibApp::deep_link_handle_args(const std::vector<std::string>& args) {
  if (!owner_.has_deep_links()) return false;
  if (auto link = deep_link_in_args(args, owner_.schemes())) {
    std::string payload = nlohmann::json::array({*link}).dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    GlibApplication* owner = &owner_;
    (void)owner_.post([owner, payload] { owner->deliver_native("deep-link://new-url", payload); });
  }
  return true;
}
std::expected<void, std::string> GlibApp::register_global_shortcut(std::string_view shortcut) {
  if (!owner_.has_shortcuts()) return App::register_global_shortcut(shortcut);
  return owner_.register_shortcut(shortcut);
}

void GlibApp::exit(int code) {
  GlibApplication* owner = &owner_;
  // Failure means the loop has already ended, which is what was asked.
  (void)owner_.post([owner, code] { owner->request_exit(code); });
}

std::string current_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

std::expected<std::unique_ptr<Application>, std::string> build_application(
    AppBuilder builder, AppContext context, std::vector<std::string> args) {
  std::unique_ptr<linux_backend::InstanceListener> listener;
  if (builder.has_facility(Facility::SingleInstance)) {
    std::optional<std::string> path = builder.single_instance_socket_path();
    if (!path) path = default_single_instance_socket(context.identifier);
    if (!path) {
      log::warn(kLogTarget, "single instance: no private folder for the socket; running unguarded");
    } else {
      auto claim = linux_backend::claim_single_instance(*path, {args, current_folder()});
      if (!claim) {
        log::warn(kLogTarget, "single instance: {}; running unguarded", claim.error());
      } else if (claim->role == linux_backend::InstanceRole::Secondary) {
        if (claim->delivered) std::exit(0);
        if (claim->failure == linux_backend::HandOverFailure::TooLarge) {
          log::warn(kLogTarget, "single instance: {}", claim->error);
        } else {
          log::warn(kLogTarget, "single instance: the running instance did not answer: {}",
                    claim->error);
        }
        std::exit(1);
      } else {
        listener = std::move(claim->listener);
      }
    }
  }
  auto application = std::make_unique<GlibApplication>(std::move(builder), std::move(context),
                                                       std::move(listener), std::move(args));
  if (auto opened = application->open_windows(); !opened) return std::unexpected(opened.error());
  return application;
}

}  // namespace tolvera::platform
