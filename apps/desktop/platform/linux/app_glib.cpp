// The framework's Linux backend on the GLib main loop. Windows, web views and the tray join
// in a later stage; until then the application runs without windows and the facilities other
// than single-instance enforcement are registered but idle.
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>

#include "platform/app_framework.hpp"
#include "platform/log.hpp"
#include "single_instance.hpp"

namespace tolvera::platform {
namespace {

constexpr std::string_view kLogTarget = "tolvera_platform::app";

class GlibApplication;

class GlibApp final : public App {
 public:
  GlibApp(GlibApplication& owner, std::shared_ptr<StateRegistry> states,
          std::shared_ptr<Services> services)
      : App(std::move(services)), owner_(owner), states_(std::move(states)) {}

  std::expected<void, std::string> emit(std::string_view event, std::string_view) override {
    if (!is_valid_event_name(event)) return std::unexpected(std::string("invalid event name"));
    // No page and no native listener exists yet; the event reaches nobody.
    return {};
  }
  std::expected<void, std::string> emit_to(std::string_view, std::string_view event,
                                           std::string_view) override {
    if (!is_valid_event_name(event)) return std::unexpected(std::string("invalid event name"));
    return {};
  }
  std::expected<void, std::string> run_on_main_thread(std::function<void()> job) override;
  void exit(int code) override;

 protected:
  const StateRegistry* states() const override { return states_.get(); }

 private:
  GlibApplication& owner_;
  std::shared_ptr<StateRegistry> states_;
};

class GlibApplication final : public Application {
 public:
  GlibApplication(AppBuilder builder, AppContext context,
                  std::unique_ptr<linux_backend::InstanceListener> listener)
      : builder_(std::move(builder)),
        context_(std::move(context)),
        listener_(std::move(listener)),
        app_(*this, builder_.states(), builder_.services()) {
    main_context_ = g_main_context_default();
    loop_ = g_main_loop_new(main_context_, FALSE);
  }

  ~GlibApplication() override {
    if (listen_source_ != 0) g_source_remove(listen_source_);
    g_main_loop_unref(loop_);
  }

  App& handle() override { return app_; }

  std::expected<int, std::string> run(RunEventHandler on_run_event) override {
    on_run_event_ = std::move(on_run_event);
    if (builder_.setup_hook()) {
      auto done = builder_.setup_hook()(app_);
      if (!done) {
        close_queue();
        return std::unexpected(done.error());
      }
    }
    if (listener_) listen_source_ = g_unix_fd_add(listener_->fd(), G_IO_IN, &on_accept, this);
    dispatch_run_event(RunEventKind::Ready, std::nullopt);
    g_main_loop_run(loop_);
    if (listen_source_ != 0) g_source_remove(listen_source_);
    listen_source_ = 0;
    if (listener_) listener_->stop_listening();
    close_queue();
    return exit_code_;
  }

  std::expected<void, std::string> post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string("the event loop has ended"));
    jobs_.push_back(std::move(job));
    if (!wake_pending_) {
      wake_pending_ = true;
      GSource* source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(source, &drain, this, nullptr);
      g_source_attach(source, main_context_);
      g_source_unref(source);
    }
    return {};
  }

  // Runs on the main thread.
  void request_exit(std::optional<int> code) {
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

  void close_queue() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(jobs_);
    }
  }

  // Runs every job queued so far, in order; jobs queued meanwhile wait for the next round so
  // the loop still serves its other sources.
  static gboolean drain(gpointer data) {
    auto* self = static_cast<GlibApplication*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex_);
      batch.swap(self->jobs_);
      self->wake_pending_ = false;
    }
    for (auto& job : batch) {
      if (self->exiting_) break;
      job();
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean on_accept(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<GlibApplication*>(data);
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) break;
      linux_backend::serve_instance_connection(client, [self](linux_backend::InstanceMessage m) {
        if (self->exiting_) return;
        if (const auto& handler = self->builder_.second_instance_handler())
          handler(self->app_, std::move(m.args), std::move(m.cwd));
      });
    }
    return G_SOURCE_CONTINUE;
  }

  AppBuilder builder_;
  AppContext context_;
  std::unique_ptr<linux_backend::InstanceListener> listener_;
  GlibApp app_;
  GMainContext* main_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint listen_source_ = 0;
  RunEventHandler on_run_event_;
  int exit_code_ = 0;
  bool exiting_ = false;

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool wake_pending_ = false;
  bool closed_ = false;
};

std::expected<void, std::string> GlibApp::run_on_main_thread(std::function<void()> job) {
  return owner_.post(std::move(job));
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
        log::warn(kLogTarget, "single instance: the running instance did not answer: {}",
                  claim->error);
        std::exit(1);
      } else {
        listener = std::move(claim->listener);
      }
    }
  }
  return std::make_unique<GlibApplication>(std::move(builder), std::move(context),
                                           std::move(listener));
}

}  // namespace tolvera::platform
