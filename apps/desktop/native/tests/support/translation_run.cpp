#include "support/translation_run.hpp"

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/devices.hpp"
#include "audio/virtual_cable.hpp"
#include "engine/pipeline.hpp"
#include "engine/stop.hpp"
#include "engine/supervisor/audio_thread.hpp"
#include "engine/supervisor/call_opener.hpp"
#include "platform/linux/backends.hpp"
#include "platform/runtime.hpp"
#include "settings/store.hpp"
#include "shell/app.hpp"

namespace tolvera::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TranslationRun::TranslationRun(Settings settings) {
  if (!daemon_.running()) {
    error_ = daemon_.error();
    return;
  }
  auto loaded = daemon_.pactl({"load-module", "module-null-sink", "sink_name=feed", "rate=48000",
                               "channels=1", "sink_properties=device.description=Feed"});
  auto remapped =
      loaded
          ? daemon_.pactl({"load-module", "module-remap-source", "master=feed.monitor",
                           "source_name=feedmic", "source_properties=device.description=Feed-Mic"})
          : loaded;
  auto chosen = remapped ? daemon_.pactl({"set-default-source", "feedmic"}) : remapped;
  if (!chosen) {
    error_ = "the feed microphone: " + chosen.error();
    return;
  }

  platform::ServiceParts parts = fake_.parts();
  parts.audio = platform::make_pulse_audio_host({daemon_.server()});
  parts.clock = platform::make_system_clock();
  parts.runtime = std::make_shared<platform::Runtime>();
  services_ = std::make_shared<platform::Services>(parts);
  application_.emplace(make_app_builder(services_));
  if (auto started = application_->start(); !started) {
    error_ = "the application: " + started.error();
    return;
  }
  platform::App& handle = application_->handle();
  handle.state<AudioSupervisorSlot>().start = audio_supervisor_start([&handle, this] {
    platform::Services& s = handle.services();
    return SupervisorEnv{
        .audio = audio_devices(handle),
        .clock = s.clock(),
        .processes = s.processes(),
        .callOpener = call_audio_opener(CallOpenerEnv{.audio = audio_devices(handle),
                                                      .sessions = s.audio_sessions(),
                                                      .clock = s.clock(),
                                                      .processes = &s.processes(),
                                                      .ownPid = s.processes().self_pid()}),
        .processing = webrtc_processing(),
        .probe = {},
        .remakeCable = [server = daemon_.server()] {
          return create_cable(*platform::make_pulse_sound_modules({.server = server}));
        }};
  });
  settings.serverUrl = server_.url();
  if (auto saved = settings_save(handle, settings); !saved) {
    error_ = "the settings could not be saved";
    return;
  }
  dispatcher_.emplace(
      DispatchExecutors{
          [this](std::function<void()> f) { services_->runtime().spawn(std::move(f)); },
          [this](std::function<void()> f) { services_->runtime().spawn_blocking(std::move(f)); }},
      builtin_command_bodies());
}

TranslationRun::~TranslationRun() {
  if (dispatcher_) stop();
}

std::shared_ptr<EngineRecord> TranslationRun::record() {
  return application_->handle().state<EngSlot>().get(application_->handle());
}

CommandReply TranslationRun::command(std::string name, std::string args) {
  auto answer = std::make_shared<std::promise<CommandReply>>();
  auto got = answer->get_future();
  const bool dispatched = dispatcher_->dispatch(
      application_->handle(), platform::CommandInvocation{"main", std::move(name), std::move(args)},
      [answer](std::expected<platform::CommandReply, std::string> r) {
        if (!r) return answer->set_value(std::unexpected(std::move(r.error())));
        auto* text = std::get_if<std::string>(&*r);
        answer->set_value(text ? CommandReply(std::move(*text)) : std::unexpected("raw bytes"));
      });
  if (!dispatched) return std::unexpected("not dispatched");
  if (got.wait_for(60s) != std::future_status::ready) return std::unexpected("no answer");
  return got.get();
}

std::string TranslationRun::wait_status(std::string_view wanted, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  std::string status;
  do {
    if (auto state = command("get_state")) {
      auto parsed = nlohmann::json::parse(*state, nullptr, false);
      if (parsed.is_object() && parsed["status"].is_string()) status = parsed["status"];
    }
    if (status == wanted) break;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < until);
  return status;
}

std::string TranslationRun::wait_published_status(std::string_view wanted,
                                                  std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  std::string status;
  do {
    auto states = application_->handle().events_named("vq://state");
    if (!states.empty()) {
      auto parsed = nlohmann::json::parse(states.back().payload_json, nullptr, false);
      if (parsed.is_object() && parsed["status"].is_string()) status = parsed["status"];
    }
    if (status == wanted) break;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < until);
  return status;
}

std::string TranslationRun::stop() {
  engine_stop(*record());
  // Answering the goodbye ends a session at once instead of at its time limit.
  for (size_t i = 0; i < server_.connection_count(); ++i)
    if (auto conn = server_.wait_connection(i, 0ms)) conn->send_text(R"({"type":"bye"})");
  return wait_published_status("idle", 30s);
}

}  // namespace tolvera::test
