#include "shell/commands.hpp"

#include <nlohmann/json.hpp>

#include "base/json/record.hpp"
#include "engine/call_voice.hpp"
#include "engine/pipeline.hpp"
#include "engine/start.hpp"
#include "platform/runtime.hpp"
#include "platform/services.hpp"
#include "settings/record.hpp"
#include "shell/caption_window.hpp"
#include "shell/dispatcher.hpp"
#include "shell/tray_texts.hpp"
#include "shell/updater.hpp"

namespace tolvera {
namespace {

// The strict reader of a record argument, through the record's field list.
template <class T>
std::expected<void, std::string> check_record(const nlohmann::json& v) {
  auto read = json::read_record<T>(v);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

CommandReply status_reply(const EngineStatus& status) {
  return write_engine_status(status);
}

CommandReply status_or_error(std::expected<EngineStatus, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return status_reply(*result);
}

}  // namespace

CommandRecordReader command_record_reader(std::string_view record) {
  if (record == "SalaJoin") return &check_record<SalaJoin>;
  if (record == "RuntimeOverride") return &check_record<RuntimeOverride>;
  if (record == "Settings") return &check_record<Settings>;
  if (record == "AppNotification") return &check_record<AppNotification>;
  if (record == "HitRect")
    return [](const nlohmann::json& v) -> std::expected<void, std::string> {
      if (auto r = read_hit_rect(v); !r) return std::unexpected(std::move(r.error()));
      return {};
    };
  if (record == "TrayTexts") return &check_record<TrayTexts>;
  if (record == "CaptionTexts") return &check_record<CaptionTexts>;
  if (record == "PillPair") return &check_record<PillPair>;
  if (record == "PillLive") return &check_record<PillLive>;
  if (record == "PillSlot") return &check_record<PillSlot>;
  if (record == "PillTimer") return &check_record<PillTimer>;
  return nullptr;
}

CommandBodies builtin_command_bodies() {
  CommandBodies bodies;
  bodies["start_translation"] = [](platform::App& app, const CommandArgs&) {
    return status_or_error(start_translation_blocking(app));
  };
  bodies["stop_translation"] = [](platform::App& app, const CommandArgs&) {
    return status_reply(stop_translation_blocking(app));
  };
  bodies["get_state"] = [](platform::App& app, const CommandArgs&) {
    return status_reply(get_state_blocking(app));
  };
  bodies["start_sala"] = [](platform::App& app, const CommandArgs& args) -> CommandReply {
    auto join = json::read_record<SalaJoin>(args.value("join"));
    if (!join) return std::unexpected(std::move(join.error()));
    return status_or_error(start_sala_blocking(app, std::move(*join)));
  };
  bodies["set_sala_call_voice"] = [](platform::App& app, const CommandArgs& args) -> CommandReply {
    std::string voice = args.text("voice");
    if (voice != "translated" && voice != "original") return std::unexpected("invalid_call_voice");
    auto changed = call_voice_apply(*app.state<EngSlot>().get(app), voice == "original");
    if (!changed) return std::unexpected(std::move(changed.error().text));
    return CommandReply(*changed ? "true" : "false");
  };
  bodies["update_check"] = [](platform::App& app, const CommandArgs&) {
    return update_check_task(app);
  };
  bodies["update_install"] = [](platform::App& app, const CommandArgs&) {
    return update_install_task(app);
  };
  add_windows_commands(bodies);
  add_audio_commands(bodies);
  add_settings_commands(bodies);
  add_shell_commands(bodies);
  add_vault_commands(bodies);
  add_call_commands(bodies);
  add_sound_commands(bodies);
  add_camera_commands(bodies);
  add_calib_commands(bodies);
  add_mictest_commands(bodies);
  add_first_test_commands(bodies);
  return bodies;
}

void invoke_dispatcher(platform::App& app, platform::CommandInvocation invocation,
                       platform::CommandResponder respond) {
  platform::Runtime& runtime = app.services().runtime();
  static const auto bodies = std::make_shared<const CommandBodies>(builtin_command_bodies());
  // The runtime outlives every command it runs.
  const Dispatcher dispatcher(
      DispatchExecutors{
          [&runtime](std::function<void()> task) { runtime.spawn(std::move(task)); },
          [&runtime](std::function<void()> work) { runtime.spawn_blocking(std::move(work)); }},
      bodies);
  std::string name = invocation.command;
  if (!dispatcher.dispatch(app, std::move(invocation), respond))
    respond(std::unexpected("Command " + name + " not found"));
}

}  // namespace tolvera
