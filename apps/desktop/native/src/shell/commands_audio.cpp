#include "shell/commands_audio.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "audio/streams.hpp"
#include "base/json/record.hpp"
#include "engine/record.hpp"
#include "platform/linux/backends.hpp"
#include "platform/paths.hpp"
#include "platform/services.hpp"
#include "shell/commands.hpp"
#include "shell/device_warnings.hpp"
#include "shell/dispatcher.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
constexpr char kUnitSeparator = '\x1f';

CommandReply json_bool(bool value) {
  return CommandReply(value ? "true" : "false");
}

std::string json_array(const std::vector<std::string>& items) {
  return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<platform::SoundModules> cable_modules(platform::App& app) {
  if (auto state = app.try_state<CableModules>(); state && state->modules) return state->modules;
  return platform::make_pulse_sound_modules();
}

std::optional<std::filesystem::path> exe_dir() {
  if (auto exe = platform::executable_path()) return exe->parent_path();
  return std::nullopt;
}

// The body's blocking part with a cable system over the application's devices and folders.
template <class F>
auto with_cable_system(platform::App& app, F work) {
  auto modules = cable_modules(app);
  platform::Services& services = app.services();
  CableSystem system{*modules,
                     audio_devices(app),
                     {user_config_home(services.env()).value_or(std::filesystem::path())},
                     services.clock()};
  return work(system);
}

}  // namespace

std::string cable_failure_text(uint8_t kind) {
  return fmt::format("{}{}{}", cable_failure_reason(kind), kUnitSeparator,
                     cable_failure_code(kind));
}

std::string driver_failure_text(uint8_t kind) {
  return fmt::format("{}{}{}", driver_error_name(kind), kUnitSeparator, driver_error_code(kind));
}

std::expected<float, std::string> probe_input_blocking(AudioDevices audio, std::string_view spec,
                                                       platform::Clock& clock) {
  AudioDevicePtr device;
  if (!spec.empty()) {
    auto found = find_audio_device(audio, spec, AudioDirection::Input);
    if (!found) return std::unexpected(found.error());
    device = *found;
  } else {
    auto pick = follow_default_device(audio, AudioDirection::Input, true);
    if (!pick) return std::unexpected(pick.error());
    device = pick->device;
  }
  return open_level_probe(device, 600ms, clock);
}

void add_audio_commands(CommandBodies& bodies) {
  bodies["list_devices"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    return device_report_to_json_text(build_device_report(audio_devices(app)), 0);
  };
  bodies["vbcable_status"] = [](platform::App& app, const CommandArgs&) {
    return json_bool(vbcable_present(audio_devices(app)));
  };
  bodies["install_vbcable"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    const uint8_t result =
        with_cable_system(app, [](CableSystem& system) { return vbcable_install_run(system); });
    if (result == kCableOk) return CommandReply("true");
    return std::unexpected(cable_failure_text(result));
  };
  bodies["virtual_audio_status"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    return virtual_audio_status_blocking(audio_devices(app),
                                         audio_driver_bundle(app.services().env(), exe_dir()));
  };
  bodies["install_driver"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    if (auto slot = app.try_state<EngSlot>()) {
      if (auto record = slot->existing(); record && engine_is_running(*record))
        return std::unexpected(std::string("translation_on"));
    }
    return std::unexpected(driver_failure_text(install_driver_blocking()));
  };
  bodies["check_devices"] = [](platform::App& app, const CommandArgs& args) -> CommandReply {
    auto settings = json::read_record<Settings>(args.value("settings"));
    if (!settings) return std::unexpected(std::move(settings.error()));
    return json_array(check_devices_blocking(audio_devices(app), *settings));
  };
  bodies["probe_input"] = [](platform::App& app, const CommandArgs& args) -> CommandReply {
    auto level =
        probe_input_blocking(audio_devices(app), args.text("spec"), app.services().clock());
    if (!level) return std::unexpected(std::move(level.error()));
    return nlohmann::json(*level).dump();
  };
}

}  // namespace tolvera
